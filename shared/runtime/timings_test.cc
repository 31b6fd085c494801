#include "shared/runtime/timings.h"

#include <gtest/gtest.h>

namespace rt {
namespace {

using namespace std::chrono_literals;

TEST(Timings, DefaultsAreTheValuesTheProgramRunsWith) {
  const Timings& t = timings();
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
      {"link resolve", t.link.socket.resolve, 10s},
      {"link connect", t.link.socket.connect, 10s},
      {"link handshake", t.link.socket.handshake, 10s},
      {"link close", t.link.socket.close, 5s},
      {"devtools resolve", t.cdp.socket.resolve, 10s},
      {"devtools connect", t.cdp.socket.connect, 10s},
      {"devtools handshake", t.cdp.socket.handshake, 10s},
      {"devtools close", t.cdp.socket.close, 5s},
      {"remote resolve", t.remote.socket.resolve, 10s},
      {"remote connect", t.remote.socket.connect, 10s},
      {"remote handshake", t.remote.socket.handshake, 10s},
      {"remote close", t.remote.socket.close, 5s},
      {"frame watchdog", t.shell.frame_watchdog, 3s},
      {"devtools command", t.cdp.command, 60s},
      {"live watchdog", t.cdp.watchdog_pause, 30s},
      {"token wait", t.remote.token_wait, 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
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
}  // namespace rt
