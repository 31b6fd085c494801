// The live event bridge: while a phone has live events on, one bridge task keeps a websocket to the gateway's
// `/v1/ws`, signs in with the page's token, subscribes to the phone's topics, passes the phone's topic changes
// on, and hands every JSON message the gateway sends to the phone as a "push". It reconnects after 1 s when a
// connection ends and after growing waits (1, 2, 4 … 30 s) when one cannot be made; it reports nothing to
// anyone and ends only through its stop flag. Started by phone dispatch on `live` on, as a task of the session.
// Thread safety: TopicSet from any thread; run() is one task's body.
//
//   auto [stop, stopped] = runtime::watch(false);
//   auto topics = std::make_shared<remote::live::TopicSet>();
//   auto [changes, changes_rx] = runtime::bounded_queue<json::Value>(256);
//   tasks.spawn(remote::live::run(access, writer, stopped, topics, std::move(changes_rx)));
//   if (!changes.full() && topics->add("chats", 256)) changes.try_send({{"type", "subscribe"}, {"topic", "chats"}});
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "shared/remote/messages.h"
#include "shared/remote/state.h"
#include "shared/remote/writer.h"
#include "base/runtime/bounded_queue.h"
#include "base/runtime/queue.h"
#include "base/runtime/watch.h"

namespace remote::live {

// The topics a phone has turned on, in byte order; shared by dispatch (which changes it) and the bridge (which
// subscribes to all of them at each connection).
class TopicSet {
 public:
  // Adds `topic` unless it is new and the set holds `most` topics already: false then, and nothing changes.
  bool add(std::string topic, std::size_t most = SIZE_MAX);
  void remove(const std::string& topic);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;  // guards topics_
  std::set<std::string> topics_;
};

// The socket address for `base_url`: trailing "/" removed, "/v1/ws" appended, then the first "https://" made
// "wss://", else the first "http://" made "ws://".
std::string socket_address(std::string_view base_url);

enum class Outcome {
  ended,   // the socket was open and the connection came to an end
  failed,  // it could not be opened, or a write failed
};

// The bridge task: connects whenever a token is present, waits between attempts (timings().remote
// live_first_retry doubling up to live_max_retry; back to the first after a connection that ended), and ends when
// `stop` turns true or its sender is gone.
boost::asio::awaitable<void> run(std::shared_ptr<GatewayAccess> access, remote::WriterSender writer,
                                 runtime::WatchReceiver<bool> stop, std::shared_ptr<TopicSet> topics,
                                 runtime::BoundedReceiver<json::Value> changes);

// One connection: open, authenticate, subscribe to the topics, then serve the stop flag (a Close frame, ended),
// the change queue (each value one text frame; closed: ended) and the gateway's frames (JSON text as a "push";
// the socket's end: ended) until one of them ends it.
boost::asio::awaitable<Outcome> run_connection(std::string base_url, std::string token,
                                               remote::WriterSender& writer, runtime::WatchReceiver<bool>& stop,
                                               const TopicSet& topics, runtime::BoundedReceiver<json::Value>& changes);

}  // namespace remote::live
