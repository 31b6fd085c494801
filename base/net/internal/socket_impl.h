// The websocket socket over one Beast stream type, and the pieces of async_connect that the plain and the TLS
// source files share; included by those two files only, so that only they compile Beast's websocket templates.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/net/internal/connect.h"
#include "base/net/resolve.h"
#include "base/net/websocket.h"
#include "base/runtime/task.h"

namespace net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

// The strand a new socket runs its operations on: a strand of its own on the runtime's I/O context, not nested in
// the caller's strand (the socket outlives the task that opened it and serves others). A strand over the bare I/O
// context executor fits inside each any_io_executor copy, so the copies share only the strand's std::shared_ptr.
// A strand over a type-erased executor is instead boxed in a block whose count Asio drops with a release decrement
// and an acquire fence; the thread sanitizer does not see such a fence, and the box's last copy often dies on a
// worker (the handler of the closing handshake's cancelled timer) after the socket's owner let the socket go on
// another thread, which it then reports as a race.
// With `callers_strand`, the caller's own strand when it runs on one (a task does), of the same bare kind.
inline asio::any_io_executor socket_strand(const asio::any_io_executor& caller, Placement placement) {
  if (placement == Placement::callers_strand && caller.target<asio::strand<asio::io_context::executor_type>>())
    return caller;
  return runtime::internal::new_strand(caller);
}

// The TLS half of async_connect, kept in its own source file.
asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> async_connect_tls(Target target, Limits limits,
                                                                          Placement placement);

// The websocket's opening and closing handshakes must end within `limit`; reads have no limit and no
// pings are sent.
template <class Stream>
void set_handshake_limit(ws::stream<Stream>& s, std::chrono::steady_clock::duration limit) {
  ws::stream_base::timeout t{};
  t.handshake_timeout = limit;
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
}

// Connects the lowest layer of `s` to the first of `endpoints` that accepts, within `limit`; the error text
// otherwise.
template <class Stream>
asio::awaitable<kit::Status> connect_within(Stream& s, const Endpoints& endpoints, runtime::Duration limit) {
  auto& tcp = beast::get_lowest_layer(s);
  tcp.expires_after(limit);
  boost::system::error_code ec = co_await connect_first(tcp, endpoints);
  tcp.expires_never();
  if (ec) co_return kit::error(ec.message());
  co_return kit::Status{};
}

// The size of a websocket's write buffer: the largest sealed part (65,535 bytes) goes out as one frame.
inline constexpr std::size_t kWriteBufferBytes = 65536;

template <class Stream>
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket<Stream>> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  // `limits` are the ones the socket is opened with; its close waits at most their `close`.
  template <class... Args>
  explicit Socket(Limits limits, Args&&... args) : limits_(limits), ws_(std::forward<Args>(args)...) {
    // A client masks what it sends in a buffer of this size and sends each buffer's worth as one frame: with
    // Beast's 4 KiB, a 64 KiB message went out in 16 frames and as many sends.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    // Called on the strand by the read that meets the peer's Close frame, before it answers and tears down.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) got_close_ = true;
    });
  }

  ws::stream<Stream>& stream() { return ws_; }

  asio::awaitable<Frame> async_read() override {
    auto self = this->shared_from_this();
    auto op = self->read_here();
    co_return co_await on_strand(std::move(op));
  }
  asio::awaitable<bool> async_write(std::string data, bool binary) override {
    auto self = this->shared_from_this();
    // `data` lives in this frame until the write ends.
    auto op = self->write_buffer_here(asio::buffer(data), binary);
    co_return co_await on_strand(std::move(op));
  }
  asio::awaitable<bool> async_write_bytes(std::span<const std::uint8_t> data, bool binary) override {
    auto self = this->shared_from_this();
    auto op = self->write_buffer_here(asio::buffer(data.data(), data.size()), binary);
    co_return co_await on_strand(std::move(op));
  }
  asio::awaitable<void> async_close() override {
    auto self = this->shared_from_this();
    auto op = self->close_here();
    co_await on_strand(std::move(op));
  }
  void no_delay() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  void send_buffer(int bytes) override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(bytes), ec);
  }
  void read_limit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
  asio::any_io_executor executor() override { return strand(); }

 private:
  // The stream's executor is a strand made for this socket at connection time.
  asio::any_io_executor strand() { return ws_.get_executor(); }

  // Runs `op` on the socket's strand and waits for it: in place when the calling coroutine's own executor is that
  // strand (a coroutine of another strand merely resumed inside one of the socket's handlers does not count),
  // otherwise by a coroutine spawned there. Cancelling a waiting coroutine of another strand cancels the socket's
  // pending operations from the strand. (Cancellation is not handed to co_spawn itself: with Boost 1.81 its
  // forwarding can reach the spawned coroutine's state after it has been freed.)
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    if (caller == strand()) co_return co_await std::move(op);
    auto self = this->shared_from_this();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    struct Clear {
      asio::cancellation_slot slot;
      ~Clear() {
        if (slot.is_connected()) slot.clear();
      }
    } clear{slot};
    if (slot.is_connected()) {
      slot.assign([self](asio::cancellation_type) {
        asio::post(self->strand(), [self] {
          boost::system::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
        });
      });
    }
    co_return co_await asio::co_spawn(strand(), std::move(op),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  asio::awaitable<Frame> read_here() {
    auto self = this->shared_from_this();  // alive while the operation runs
    std::string data;  // the message is read straight into the frame's text
    auto buffer = asio::dynamic_buffer(data);
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // A Close frame from the peer ends the connection cleanly, also when the teardown after it fails (a peer
    // that resets the connection instead of closing it in turn).
    if (ec == ws::error::closed || (ec && got_close_)) {
      const ws::close_reason& why = ws_.reason();
      std::string said = "None";
      if (why.code != ws::close_code::none) {
        said = std::to_string(static_cast<unsigned>(why.code));
        if (!why.reason.empty()) said += " " + std::string(why.reason.data(), why.reason.size());
      }
      co_return Frame{FrameKind::close, std::move(said)};
    }
    // Once the stream has failed (a write that met a reset, say), Beast ends every later operation with
    // "Operation canceled": a read then reports what failed the stream.
    if (ec == asio::error::operation_aborted && failure_) ec = failure_;
    if (ec && !failure_) failure_ = ec;
    if (ec) co_return Frame{FrameKind::error, ec.message(), ec == asio::error::eof};
    (void)n;
    Frame f{ws_.got_binary() ? FrameKind::binary : FrameKind::text, std::move(data)};
    co_return f;
  }
  // Writes `data`, which the caller keeps until this ends.
  asio::awaitable<bool> write_buffer_here(asio::const_buffer data, bool binary) {
    auto self = this->shared_from_this();
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec && !failure_) failure_ = ec;
    co_return !ec;
  }
  asio::awaitable<void> close_here() {
    auto self = this->shared_from_this();
    set_handshake_limit(ws_, limits_.close);
    auto [ec] = co_await ws_.async_close(ws::close_reason{}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  Limits limits_;
  ws::stream<Stream> ws_;
  bool got_close_ = false;  // the peer's Close frame has arrived; touched on the strand only
  boost::system::error_code failure_;  // the first error a read or write met; touched on the strand only
};

}  // namespace net::internal
