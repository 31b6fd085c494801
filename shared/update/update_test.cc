#include "shared/update/update.h"

#include <gtest/gtest.h>

#include "platform/backends/headless.h"

namespace {

TEST(HeldUpdate, TheLastDownloadWinsAndTakingEmptiesTheSlot) {
  EXPECT_EQ(update::take_held(), std::nullopt);
  ASSERT_TRUE(update::hold({{"1.0.0"}, "one"}));
  ASSERT_TRUE(update::hold({{"1.1.0"}, "two"}));
  auto held = update::take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->update.version, "1.1.0");
  EXPECT_EQ(held->package, "two");
  EXPECT_EQ(update::take_held(), std::nullopt);
}

TEST(AnnounceReady, EveryPageHearsTheVersion) {
  std::shared_ptr<platform::headless::Driver> driver;
  platform::Context context;
  context.config.identifier = "qel-orvane";
  platform::Builder builder;
  auto app = builder.build(context, platform::headless::make(driver));
  ASSERT_TRUE(app) << app.error_text();
  for (const char* label : {"main", "chat"}) {
    platform::WindowOptions options;
    options.label = label;
    options.url = "index.html";
    ASSERT_TRUE(app->create_window(options));
  }
  ASSERT_TRUE(update::announce_ready(*app, "2.0.0"));
  for (const char* label : {"main", "chat"}) {
    auto events = driver->events(label);
    ASSERT_EQ(events.size(), 1u) << label;
    EXPECT_EQ(events[0].event, "qel://update-ready");
    EXPECT_EQ(events[0].payload, (platform::Json{{"version", "2.0.0"}}));
  }
}

}  // namespace
