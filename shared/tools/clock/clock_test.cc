#include "shared/tools/clock/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace {
using namespace std::chrono;

// Sets TZ for one test and puts back what was there.
class Zone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
  }
  void TearDown() override {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static void set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  bool had_ = false;
  std::string saved_;
};

sys_seconds at(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

TEST_F(Zone, LocalTimeCarriesTheOffsetInForce) {
  struct Case {
    const char* tz;
    sys_seconds when;
    const char* local;
    const char* utc;
    const char* weekday;
  } cases[] = {
      {"UTC", at(2026, 12, 15, 7, 23), "2026-12-15T07:23:00+00:00", "2026-12-15T07:23:00Z", "Tuesday"},
      // East of UTC just after local midnight: the weekday follows the local date.
      {"Asia/Tokyo", at(2026, 12, 14, 15, 30), "2026-12-15T00:30:00+09:00", "2026-12-14T15:30:00Z", "Tuesday"},
      {"Europe/Berlin", at(2026, 3, 29, 0, 30), "2026-03-29T01:30:00+01:00", "2026-03-29T00:30:00Z", "Sunday"},
      {"Europe/Berlin", at(2026, 3, 29, 1, 30), "2026-03-29T03:30:00+02:00", "2026-03-29T01:30:00Z", "Sunday"},
      {"America/St_Johns", at(2026, 1, 1, 12, 0), "2026-01-01T08:30:00-03:30", "2026-01-01T12:00:00Z", "Thursday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    set(c.tz);
    auto facts = tools::clock::time_facts(c.when + milliseconds(999), std::nullopt);
    EXPECT_EQ(json::write(facts), std::string(R"({"local":")") + c.local + R"(","utc":")" + c.utc +
                                      R"(","weekday":")" + c.weekday + R"("})");
  }
}

TEST_F(Zone, NameComesFromTz) {
  struct Case {
    const char* tz;
    std::optional<std::string> want;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/America/St_Johns", "America/St_Johns"},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    set(c.tz);
    EXPECT_EQ(tools::clock::zone_name(), c.want);
  }
}

TEST_F(Zone, AnswerIgnoresItsArguments) {
  set("Europe/Berlin");
  for (const json::Value& args : {json::Value(), json::Value::object(), json::Value(5)}) {
    auto out = tools::clock::current_time(args);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.content->at("zone"), "Europe/Berlin");
    EXPECT_EQ(out.content->size(), 4u);
  }
}

}  // namespace
