#include "shared/remote/live.h"

#include <algorithm>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/net/websocket.h"
#include "base/runtime/select.h"
#include "base/runtime/task.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace remote::live {

namespace asio = boost::asio;
using net::Frame;
using net::FrameKind;
using net::WebSocket;

bool TopicSet::add(std::string topic, std::size_t most) {
  std::lock_guard lock(mu_);
  if (topics_.size() >= most && !topics_.contains(topic)) return false;
  topics_.insert(std::move(topic));
  return true;
}

void TopicSet::remove(const std::string& topic) {
  std::lock_guard lock(mu_);
  topics_.erase(topic);
}

std::vector<std::string> TopicSet::snapshot() const {
  std::lock_guard lock(mu_);
  return {topics_.begin(), topics_.end()};
}

std::string socket_address(std::string_view base_url) {
  std::string out(base_url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += "/v1/ws";
  if (auto at = out.find("https://"); at != std::string::npos) out.replace(at, 8, "wss://");
  if (auto at = out.find("http://"); at != std::string::npos) out.replace(at, 7, "ws://");
  return out;
}

namespace {

// Reads the gateway's frames into `frames` (one waiting at most, so a slow phone slows the reading) until the
// socket ends; then the queue ends.
asio::awaitable<void> read_frames(std::shared_ptr<WebSocket> socket, runtime::BoundedSender<Frame> frames) {
  for (;;) {
    Frame frame = co_await socket->async_read();
    bool last = frame.kind == FrameKind::close || frame.kind == FrameKind::error;
    if (last) co_return;
    if (!co_await frames.send(std::move(frame))) co_return;
  }
}

}  // namespace

asio::awaitable<Outcome> run_connection(std::string base_url, std::string token,
                                       remote::WriterSender& writer, runtime::WatchReceiver<bool>& stop,
                                       const TopicSet& topics, runtime::BoundedReceiver<json::Value>& changes) {
  auto opened = co_await net::async_connect(socket_address(base_url), runtime::timings().remote.socket);
  if (!opened) co_return Outcome::failed;
  std::shared_ptr<WebSocket> socket = std::move(*opened);

  json::Value authenticate = {{"source", "chat"}, {"token", std::move(token)}, {"type", "authenticate"}};
  if (!co_await socket->async_write(json::write(authenticate), false)) co_return Outcome::failed;
  for (const std::string& topic : topics.snapshot()) {
    json::Value subscribe = {{"topic", topic}, {"type", "subscribe"}};
    if (!co_await socket->async_write(json::write(subscribe), false)) co_return Outcome::failed;
  }

  auto [frames_tx, frames] = runtime::bounded_queue<Frame>(1);
  auto ex = co_await asio::this_coro::executor;
  runtime::TaskHandle<void> reader = runtime::spawn(ex, read_frames(socket, std::move(frames_tx)));
  for (;;) {
    auto stopped = stop.changed();
    auto change = changes.receive();
    auto frame = frames.receive();
    auto first = co_await runtime::select(std::move(stopped), std::move(change), std::move(frame));
    if (first.index() == 0) {
      co_await socket->async_close();  // the reader sees the socket end
      co_return Outcome::ended;
    }
    if (first.index() == 1) {
      std::optional<json::Value> value = std::get<1>(std::move(first));
      if (!value) co_return Outcome::ended;
      if (!co_await socket->async_write(json::write(*value), false)) co_return Outcome::failed;
      continue;
    }
    std::optional<Frame> got = std::get<2>(std::move(first));
    if (!got) co_return Outcome::ended;
    if (got->kind != FrameKind::text) continue;
    auto value = remote::parse_passed_on(got->data);
    got.reset();  // only the message's text waits for room in the writer queue
    if (!value) continue;
    remote::ToPhone push = remote::to_phone::Push{std::move(*value)};
    if (!co_await remote::tell(writer, std::move(push))) co_return Outcome::ended;
  }
}

asio::awaitable<void> run(std::shared_ptr<GatewayAccess> access, remote::WriterSender writer,
                         runtime::WatchReceiver<bool> stop, std::shared_ptr<TopicSet> topics,
                         runtime::BoundedReceiver<json::Value> changes) {
  // Read where they are used, never held across a wait: the timings in force can change while the bridge runs.
  runtime::Duration delay = runtime::timings().remote.live_first_retry;
  for (;;) {
    if (stop.get()) co_return;
    GatewayCredential credential = access->credential();
    if (!credential.token.empty()) {
      Outcome outcome = co_await run_connection(std::move(credential.base_url), std::move(credential.token), writer,
                                                stop, *topics, changes);
      if (outcome == Outcome::ended) delay = runtime::timings().remote.live_first_retry;
      if (stop.get()) co_return;  // the connection ended on the stop flag, which it has marked seen
    }
    auto stopped = stop.changed();
    auto waited = runtime::sleep(delay);
    auto first = co_await runtime::select(std::move(stopped), std::move(waited));
    if (first.index() == 0) co_return;
    delay = std::min<runtime::Duration>(delay * 2, runtime::timings().remote.live_max_retry);
  }
}

}  // namespace remote::live
