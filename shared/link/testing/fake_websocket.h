// An in-memory gateway for the link's tests: a Connector whose attempts fail at a chosen step, and
// websockets whose incoming messages the test puts in and whose written texts it reads back. No socket
// and no timer: each attempt fails or connects at once. Thread safety: every member from any thread.
//
//   testing::FakeGateway gateway;
//   gateway.fail_next(testing::FakeStep::connect);    // the first attempt cannot connect
//   auto state = std::make_shared<LinkState>(on_needs_token, on_state, executor, gateway.connector());
//   gateway.send(R"({"type":"linked"})");               // on the newest connection
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/link/link.h"
#include "base/net/websocket.h"
#include "base/runtime/queue.h"

namespace gateway_link::testing {

using net::Frame;
using net::FrameKind;
using net::WebSocket;

// Where an attempt fails: opening (resolve, connect, handshake, each as the connector's error), sending
// `authenticate` (write), the first read (read: an error frame), or the gateway closing at once (close).
enum class FakeStep { resolve, connect, handshake, write, read, close };

inline const char* step_name(FakeStep step) {
  switch (step) {
    case FakeStep::resolve: return "resolve";
    case FakeStep::connect: return "connect";
    case FakeStep::handshake: return "handshake";
    case FakeStep::write: return "write";
    case FakeStep::read: return "read";
    case FakeStep::close: return "close";
  }
  return "";
}

class FakeGateway {
 public:
  FakeGateway() : s_(std::make_shared<Shared>()) {}
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // The next attempt without a failure of its own fails at `step`; attempts past the list connect.
  void fail_next(FakeStep step) {
    std::lock_guard lk(s_->m);
    s_->failures.push_back(step);
  }
  Connector connector() const {
    return [s = s_](std::string url) { return connect(s, std::move(url)); };
  }
  // On the newest connection: a text message, a Close frame, or a read failure with `text`.
  void send(std::string text) { put(Frame{FrameKind::text, std::move(text)}); }
  void close() { put(Frame{FrameKind::close}); }
  void break_connection(std::string text) { put(Frame{FrameKind::error, std::move(text)}); }

  // The URL of every attempt, in order.
  std::vector<std::string> urls() const {
    std::lock_guard lk(s_->m);
    return s_->urls;
  }
  // The texts written on each connection made, in order.
  std::vector<std::vector<std::string>> written() const {
    std::lock_guard lk(s_->m);
    return s_->written;
  }

 private:
  struct Shared {
    mutable std::mutex m;
    std::deque<FakeStep> failures;
    std::vector<std::string> urls;
    std::vector<std::vector<std::string>> written;
    std::optional<runtime::QueueSender<Frame>> newest;  // the incoming side of the newest connection
  };

  class Socket final : public WebSocket {
   public:
    Socket(std::shared_ptr<Shared> s, std::size_t index, runtime::QueueReceiver<Frame> incoming,
           std::optional<FakeStep> failure)
        : s_(std::move(s)), index_(index), incoming_(std::move(incoming)), failure_(failure) {}
    boost::asio::awaitable<Frame> async_read() override {
      if (failure_ == FakeStep::read) co_return Frame{FrameKind::error, "the fake connection failed at read"};
      if (failure_ == FakeStep::close) co_return Frame{FrameKind::close};
      std::optional<Frame> next = co_await incoming_.receive();
      if (!next) co_return Frame{FrameKind::close};
      co_return std::move(*next);
    }
    boost::asio::awaitable<bool> async_write(std::string data, bool binary) override {
      if (failure_ == FakeStep::write) co_return false;
      std::lock_guard lk(s_->m);
      s_->written[index_].push_back(binary ? "binary:" + data : data);
      co_return true;
    }
    boost::asio::awaitable<void> async_close() override { co_return; }
    void no_delay() override {}

   private:
    std::shared_ptr<Shared> s_;
    std::size_t index_;
    runtime::QueueReceiver<Frame> incoming_;
    std::optional<FakeStep> failure_;
  };

  static boost::asio::awaitable<kit::Result<std::shared_ptr<WebSocket>>> connect(std::shared_ptr<Shared> s,
                                                                                 std::string url) {
    std::optional<FakeStep> failure;
    std::size_t index;
    auto [tx, rx] = runtime::unbounded_queue<Frame>();
    {
      std::lock_guard lk(s->m);
      s->urls.push_back(url);
      if (!s->failures.empty()) {
        failure = s->failures.front();
        s->failures.pop_front();
      }
      if (failure == FakeStep::resolve || failure == FakeStep::connect || failure == FakeStep::handshake)
        co_return kit::error(std::string("the fake gateway failed at ") + step_name(*failure));
      index = s->written.size();
      s->written.emplace_back();
      s->newest = std::move(tx);
    }
    co_return std::shared_ptr<WebSocket>(std::make_shared<Socket>(s, index, std::move(rx), failure));
  }

  void put(Frame frame) {
    std::lock_guard lk(s_->m);
    if (s_->newest) (void)s_->newest->send(std::move(frame));
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace gateway_link::testing
