// Tool calls over stream sockets: the session that reads one call and runs it in the tools context the link
// was given (whose registry runs each call identifier once), and the opening of authenticated stream sockets and
// TCP relays for the gateway's `open` requests. Started by the link task, one task per `open` in the link's task
// group.
// Thread safety: everything here may run in many tasks at once; the registry locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/kit/result.h"
#include "base/runtime/mutex.h"
#include "base/runtime/queue.h"
#include "base/runtime/task_group.h"
#include "shared/tools/context.h"
#include "shared/tools/dispatch.h"
#include "shared/tools/registry.h"
#include "shared/tools/outcome.h"

namespace gateway_link {

// The gateway's `open` request, as the link task hands it on.
struct OpenRequest {
  std::string ticket = {};
  std::string kind = {};
  std::string host = {};
  std::uint16_t port = 0;
};

// The largest request a stream socket gathers.
inline constexpr std::size_t max_request_bytes = 4 * 1024 * 1024;
// The registry that runs each call identifier once lives in the tools context (shared/tools/registry.h).
using tools::CallRegistry;
using tools::max_finished_calls;
using tools::restart_text;

// Reads a call from the gathered bytes, refusing nesting of 128 levels or more; the error is
// "the arguments could not be read: " with the reader's text. Only the request's own members are checked
// for keys given twice: `args` reaches the tool as written, and the tool reports such a fault in it.
kit::Result<tools::Request> read_call(std::string_view bytes);

// Serves one `open`: a tool call for the kind "call", else a TCP relay to host:port (or a `refused` text
// on `outgoing` when that connection cannot be made within the link's relay_connect timing). Calls run in
// `tools`; tasks it starts run in `tasks`.
boost::asio::awaitable<void> serve_open(std::shared_ptr<tools::Context> tools, std::string base, std::string token,
                                        OpenRequest open, runtime::QueueSender<std::string> outgoing,
                                        runtime::TaskGroup tasks);

// The tool-call session for `ticket`: gathers the request, runs it in `tools`, answers one binary frame and
// closes (the closing handshake in a task of `tasks`, within the link's close timing).
boost::asio::awaitable<void> serve_call(std::shared_ptr<tools::Context> tools, std::string base, std::string token,
                                        std::string ticket, runtime::TaskGroup tasks);

// Puts a `refused` text for `ticket` on `outgoing`; dropped when the link connection has ended.
void send_refused(runtime::QueueSender<std::string>& outgoing, std::string_view ticket, std::string_view reason);

}  // namespace gateway_link
