// Test support for code on the runtime: a fixture owning a small runtime, a way to run a
// coroutine to its end from the test body, and a bounded poll for conditions that other threads
// make true. Used only by tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/runtime/runtime.h"

namespace runtime::testing {

// Polls `pred` every millisecond until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RuntimeTest : public ::testing::Test {
 protected:
  Executor ex() { return runtime_.executor(); }
  // Runs `a` as a task and waits for it from the test thread.
  template <class T>
  T run(Awaitable<T> a) {
    return block_on(runtime_.executor(), std::move(a));
  }

  Runtime runtime_{4};
};

}  // namespace runtime::testing
