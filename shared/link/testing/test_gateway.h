// Test fixture for the link: the stand-in gateway in this process, a runtime of its own, and a LinkState
// whose callbacks record the events the page would get.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/gateway/server.h"
#include "peers/gateway/testing/control.h"
#include "shared/link/link.h"
#include "base/runtime/threads.h"
#include "base/runtime/timings.h"
#include "shared/tools/context.h"

namespace gateway_link::testing {

// Polls `pred` until it holds, at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A silent stand-in with this credential and its scripting routes on.
inline standin::Config standin_config(const std::string& token) {
  standin::Config c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.options.silent = true;
  c.options.token = token;
  return standin::testing::with_control(std::move(c));
}

class GatewayTest : public ::testing::Test {
 protected:
  // `context`: what the gateway's tool calls run in (the standard tools without a data folder by default).
  explicit GatewayTest(std::shared_ptr<tools::Context> context = tools::make_context(std::nullopt))
      : server_(std::make_unique<standin::Server>(standin_config("credential-1"), false)) {
    server_->start_thread();
    state_ = std::make_shared<LinkState>(
        [this] { record("needs-token"); }, [this](bool up) { record(up ? "up" : "down"); }, runtime_.executor(),
        Connector{}, std::move(context));
  }
  // Lets every task end before the runtime stops, so that none is left suspended: the link task, then (with
  // the stand-in gone) the tasks still reading its sockets.
  ~GatewayTest() override {
    state_->shutdown(std::chrono::seconds(5));
    eventually([&] { return state_.use_count() == 1; }, std::chrono::seconds(5));
    server_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runtime_.shutdown();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::uint16_t port() const { return server_->port(); }
  standin::LinkHub& hub() { return server_->hub(); }

  void record(std::string event) {
    std::lock_guard lk(m_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  // Waits until `pred(events)` holds, at most `limit`.
  bool wait_events(const std::function<bool(const std::vector<std::string>&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool wait_for(const std::string& event, std::size_t times = 1) {
    return wait_events([&](const auto& e) {
      return static_cast<std::size_t>(std::count(e.begin(), e.end(), event)) >= times;
    });
  }
  // Starts the link with the stand-in's credential and waits until it is up.
  void link_up() {
    state_->start(base(), "credential-1");
    ASSERT_TRUE(wait_for("up"));
  }

  std::optional<runtime::ScopedTimings> timings_;  // kept until the link has stopped
  runtime::Runtime runtime_{4};
  std::unique_ptr<standin::Server> server_;
  std::shared_ptr<LinkState> state_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace gateway_link::testing
