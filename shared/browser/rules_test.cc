#include "shared/browser/rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browser::rules {
namespace {

TEST(RulesTest, LevelFilter) {
  struct Case {
    const char* filter;
    std::vector<std::string> admitted;
  };
  const std::vector<std::string> lines{"debug", "info", "error", "warning", "verbose", "log", "Error"};
  const std::vector<Case> cases{
      {"info", {"info", "error", "warning", "verbose", "log", "Error"}},
      {"warning", {"error", "warning"}},
      {"error", {"error"}},
      {"debug", lines},
      {"Error", {"info", "error", "warning", "verbose", "log", "Error"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : lines)
      if (level_admits(c.filter, l)) got.push_back(l);
    EXPECT_EQ(got, c.admitted) << c.filter;
  }
}

TEST(RulesTest, ClickModifiers) {
  EXPECT_EQ(click_modifiers({"ControlOrMeta", "Shift"}), 10u);
  EXPECT_EQ(click_modifiers({"Control", "ControlOrMeta"}), 2u);
  EXPECT_EQ(click_modifiers({"control"}), 0u);
  EXPECT_EQ(click_modifiers({}), 0u);
  EXPECT_EQ(click_modifiers({"Alt", "Meta", "Super"}), 5u);
}

}  // namespace
}  // namespace browser::rules
