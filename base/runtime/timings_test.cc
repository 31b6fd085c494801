#include "base/runtime/timings.h"

#include <gtest/gtest.h>

#include <memory>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// What a caller holds of the record stays valid after a test's record is put away (the gateway's stop holds its
// slice across a wait of up to 30 s); under AddressSanitizer a reference into the record would read freed memory.
TEST(Timings, WhatACallerHoldsOutlivesTheRecordItCameFrom) {
  auto scoped = std::make_unique<ScopedTimings>([](Timings& t) { t.gateway.stop_wait = 20ms; });
  const auto& held = timings().gateway;
  scoped.reset();
  EXPECT_EQ(held.stop_wait, 20ms);
  EXPECT_EQ(timings().gateway.stop_wait, 30s);
}

TEST(Timings, DefaultsAreTheValuesTheProgramRunsWith) {
  const Timings t = timings();
  struct Case {
    const char* name;
    Duration got, want;
  } cases[] = {
      {"minimum display", t.shell.min_display, 1500ms},
      {"first update check", t.update.first_check, 90s},
      {"update retry", t.update.retry, 6h},
      {"gateway pass pause", t.gateway.pass_pause, 300ms},
      {"gateway stop wait", t.gateway.stop_wait, 30s},
      {"link first retry", t.link.first_retry, 1s},
      {"link retry ceiling", t.link.max_retry, 30s},
      {"relay connect", t.link.relay_connect, 10s},
      {"frame watchdog", t.shell.frame_watchdog, 3s},
      {"devtools command", t.cdp.command, 60s},
      {"live watchdog", t.cdp.watchdog_pause, 30s},
      {"token wait", t.remote.token_wait, 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // Each module's websockets: every opening step within 10 s, the closing handshake within 5 s.
  struct Sockets {
    const char* name;
    const SocketTimings& got;
  } sockets[] = {{"link", t.link.socket}, {"devtools", t.cdp.socket}, {"remote", t.remote.socket}};
  for (const Sockets& s : sockets) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.got.resolve, 10s);
    EXPECT_EQ(s.got.connect, 10s);
    EXPECT_EQ(s.got.handshake, 10s);
    EXPECT_EQ(s.got.close, 5s);
  }
}

TEST(Timings, ScopedOverrideShrinksAndIsUndoneInOrder) {
  {
    ScopedTimings fast([](Timings& t) { t.update.first_check = 10ms; });
    EXPECT_EQ(timings().update.first_check, 10ms);
    EXPECT_EQ(timings().update.retry, 6h);  // the rest is left as it was
    {
      ScopedTimings faster([](Timings& t) { t.update.retry = 20ms; });
      EXPECT_EQ(timings().update.first_check, 10ms);
      EXPECT_EQ(timings().update.retry, 20ms);
    }
    EXPECT_EQ(timings().update.retry, 6h);
  }
  EXPECT_EQ(timings().update.first_check, 90s);
}

}  // namespace
}  // namespace runtime
