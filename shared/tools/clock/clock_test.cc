#include "shared/tools/clock/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/temp_dir.h"

namespace {
using namespace std::chrono;
namespace fs = std::filesystem;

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

TEST(ZoneName, TzWhenItNamesAZoneElseTheTimezoneFileElseTheLocaltimeLink) {
  tests::TempDir dir;
  const fs::path zoneinfo = dir.path() / "share" / "zoneinfo";
  for (const char* zone : {"Europe/Berlin", "Asia/Tokyo", "America/St_Johns", "UTC"}) {
    fs::create_directories((zoneinfo / zone).parent_path());
    std::ofstream(zoneinfo / zone) << "TZif2 and the rest";
  }
  std::ofstream(zoneinfo / "notes.txt") << "not a zone";
  const std::string berlin = (zoneinfo / "Europe/Berlin").string();
  fs::create_symlink(zoneinfo / "Europe/Berlin", dir.path() / "localtime-berlin");
  fs::create_symlink("../share/zoneinfo/Asia/Tokyo", dir.path() / "localtime-relative");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "localtime-elsewhere");

  struct Case {
    const char* name;
    std::optional<std::string> tz;
    std::optional<std::string> timezone_file;  // its text; none: there is no such file
    const char* localtime;                      // the link's name in the folder
    std::optional<std::string> want;
  } cases[] = {
      {"a zone", "Europe/Berlin", "Asia/Tokyo", "localtime-berlin", "Europe/Berlin"},
      {"a zone after a colon", ":Asia/Tokyo", std::nullopt, "localtime-berlin", "Asia/Tokyo"},
      {"the path of a zone file", berlin, std::nullopt, "localtime-relative", "Europe/Berlin"},
      {"the path after a colon", ":" + berlin, std::nullopt, "localtime-relative", "Europe/Berlin"},
      {"a zone with a POSIX name", "UTC", std::nullopt, "localtime-berlin", "UTC"},
      {"a POSIX rule", "UTC0", std::nullopt, "localtime-berlin", "Europe/Berlin"},
      {"a POSIX rule with changes", "CET-1CEST,M3.5.0,M10.5.0/3", "Asia/Tokyo\n", "localtime-berlin",
       "Asia/Tokyo"},
      {"a file outside the database", ":" + (dir.path() / "localtime-berlin").string(), "America/St_Johns",
       "localtime-berlin", "America/St_Johns"},
      {"a file that is not a zone", "notes.txt", std::nullopt, "localtime-relative", "Asia/Tokyo"},
      {"a name that leaves the database", "../zoneinfo/UTC", std::nullopt, "localtime-relative", "Asia/Tokyo"},
      {"an unknown name", "Mars/Olympus", std::nullopt, "localtime-berlin", "Europe/Berlin"},
      {"blank", "  ", std::nullopt, "localtime-berlin", "Europe/Berlin"},
      {"empty", "", std::nullopt, "localtime-berlin", "Europe/Berlin"},
      {"not set", std::nullopt, " Asia/Tokyo ", "localtime-berlin", "Asia/Tokyo"},
      {"an empty timezone file", std::nullopt, "", "localtime-berlin", "Europe/Berlin"},
      {"a blank timezone file", std::nullopt, " \n", "localtime-relative", "Asia/Tokyo"},
      {"a link outside the database", std::nullopt, std::nullopt, "localtime-elsewhere", std::nullopt},
      {"no link", std::nullopt, std::nullopt, "absent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "timezone");
    if (c.timezone_file) std::ofstream(dir.path() / "timezone") << *c.timezone_file;
    tools::clock::ZoneSources sources{c.tz, zoneinfo, dir.path() / "timezone", dir.path() / c.localtime};
    EXPECT_EQ(tools::clock::zone_name(sources), c.want);
  }
}

TEST_F(Zone, NameComesFromTzOfThisProcess) {
  set("Europe/Berlin");
  EXPECT_EQ(tools::clock::zone_name(), "Europe/Berlin");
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
