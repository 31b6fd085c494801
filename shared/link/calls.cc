#include "shared/link/calls.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/record.h"
#include "base/kit/text.h"
#include "shared/link/link.h"
#include "base/net/resolve.h"
#include "base/net/websocket.h"
#include "base/runtime/task.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace gateway_link {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::FrameKind;
using net::WebSocket;

namespace {

// Opens the stream socket for `ticket` and sends its `authenticate` text; nothing on any failure.
asio::awaitable<std::shared_ptr<WebSocket>> open_authenticated(std::string base, std::string token,
                                                              std::string ticket) {
  std::string url = websocket_base(base) + "/v1/link/stream?ticket=" + kit::percent_encode(ticket);
  // On the opening task's strand: the session's reads and writes then run in place, without a hand-off to
  // another thread and back for each. The connector has turned TCP no-delay on.
  auto connected =
      co_await net::async_connect(std::move(url), runtime::timings().link.socket, net::Placement::callers_strand);
  if (!connected) co_return nullptr;
  std::shared_ptr<WebSocket> socket = std::move(*connected);
  std::string text = LinkMessage{.type = "authenticate", .token = token}.encode();
  if (!co_await socket->async_write(std::move(text), false)) co_return nullptr;
  co_return socket;
}

// Closes a stream socket after its answer without keeping the session waiting for the gateway's Close.
asio::awaitable<void> close_later(std::shared_ptr<WebSocket> socket) { co_await socket->async_close(); }

// Connects to the first of `host`'s addresses that accepts; the error of the last attempt otherwise.
asio::awaitable<kit::Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  // An address text that reads as a numeric address is used as it is; the lookup's errors are the C library's.
  auto list = co_await net::async_resolve(host, std::to_string(port),
                                           {.configured_families = false, .c_library_wording = true});
  if (!list) co_return list.error();
  if (list->empty()) co_return kit::error("could not resolve to any address");
  std::string last;
  for (const auto& endpoint : *list) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    last = ec.message();
  }
  co_return kit::error(last);
}

// TCP to socket: each read goes out as one binary frame; the TCP peer's end as one empty frame.
asio::awaitable<void> tcp_to_socket(tcp::socket& tcp_socket, WebSocket& socket) {
  std::vector<char> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await tcp_socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (!co_await socket.async_write_bytes({reinterpret_cast<const std::uint8_t*>(buffer.data()), n}, true)) co_return;
      if (!ec) continue;
    }
    if (ec == asio::error::eof) (void)co_await socket.async_write(std::string(), true);
    co_return;
  }
}

// Socket to TCP: binary frames are written whole; an empty one shuts the TCP sending side down.
asio::awaitable<void> socket_to_tcp(WebSocket& socket, tcp::socket& tcp_socket) {
  boost::system::error_code ignored;
  for (;;) {
    net::Frame frame = co_await socket.async_read();
    if (frame.kind == FrameKind::close || frame.kind == FrameKind::error) break;
    if (frame.kind != FrameKind::binary) continue;
    if (frame.data.empty()) {
      tcp_socket.shutdown(tcp::socket::shutdown_send, ignored);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(tcp_socket, asio::buffer(frame.data), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
  }
  tcp_socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

kit::Result<tools::Request> read_call(std::string_view bytes) {
  // Only the request's own members are read strictly here; `args` goes to the tool as written, and the tool
  // reads it as its own record (a key given twice inside it is the tool's to report).
  std::vector<json::Part> parts;
  auto value = json::parse(bytes, json::ParseOptions{.depth_limit = 128, .duplicates_refused_to = 1, .parts = &parts});
  if (!value) return kit::error("the arguments could not be read: " + value.error_text());
  auto request = json::read_as<tools::Request>(*value);
  if (!request) return kit::error("the arguments could not be read: " + request.error_text());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool is_args = value->is_array() ? i == 1 : parts[i].key == "args";
    if (is_args) request->args = tools::Args::written(request->args.value(), parts[i].text);
  }
  return request;
}

void send_refused(runtime::QueueSender<std::string>& outgoing, std::string_view ticket, std::string_view reason) {
  std::string text = LinkMessage{.type = "refused", .ticket = std::string(ticket), .reason = std::string(reason)}
                         .encode();
  (void)outgoing.send(std::move(text));
}

asio::awaitable<void> serve_call(std::shared_ptr<tools::Context> tools, std::string base, std::string token,
                                std::string ticket, runtime::TaskGroup tasks) {
  std::shared_ptr<WebSocket> socket = co_await open_authenticated(std::move(base), std::move(token), std::move(ticket));
  if (!socket) co_return;
  std::string bytes;
  for (;;) {
    net::Frame frame = co_await socket->async_read();
    if (frame.kind == FrameKind::close || frame.kind == FrameKind::error) break;
    if (frame.kind != FrameKind::binary) continue;
    if (frame.data.empty()) break;
    if (bytes.size() + frame.data.size() > max_request_bytes) break;
    if (bytes.empty())
      bytes = std::move(frame.data);
    else
      bytes += frame.data;
  }
  tools::ToolOutcome outcome;
  auto request = read_call(bytes);
  bytes = std::string();
  if (!request) {
    outcome = tools::ToolOutcome::bad_arguments(request.error().text);
  } else if (request->call.empty()) {
    outcome = co_await tools::run_tool(tools, std::move(*request));
  } else {
    outcome = co_await tools->calls.get_or_run(std::move(*request), tools::runner(tools));
  }
  (void)co_await socket->async_write(outcome.wire_form(), true);
  tasks.spawn(close_later(std::move(socket)));
}

asio::awaitable<void> serve_open(std::shared_ptr<tools::Context> tools, std::string base, std::string token,
                                OpenRequest open, runtime::QueueSender<std::string> outgoing, runtime::TaskGroup tasks) {
  if (open.kind == "call") {
    outgoing.release();
    co_await serve_call(std::move(tools), std::move(base), std::move(token), std::move(open.ticket),
                        std::move(tasks));
    co_return;
  }
  auto connected = co_await runtime::timeout(runtime::timings().link.relay_connect, connect_tcp(open.host, open.port));
  if (!connected) {
    send_refused(outgoing, open.ticket, "it did not answer in time");
    co_return;
  }
  if (!*connected) {
    send_refused(outgoing, open.ticket, connected->error().text);
    co_return;
  }
  outgoing.release();
  tcp::socket tcp_socket = std::move(**connected);
  boost::system::error_code ignored;
  tcp_socket.set_option(tcp::no_delay(true), ignored);
  auto socket = co_await open_authenticated(std::move(base), std::move(token), std::move(open.ticket));
  if (!socket) co_return;  // the TCP stream closes as it goes
  using namespace asio::experimental::awaitable_operators;
  co_await (tcp_to_socket(tcp_socket, *socket) && socket_to_tcp(*socket, tcp_socket));
}

}  // namespace gateway_link
