#include "shared/tools/browser/targets.h"

#include <string>

#include <gtest/gtest.h>

namespace tools::browser {
namespace {

TEST(TargetsTest, SelectorOf) {
  struct Row {
    std::string target;
    std::string literal;
  };
  const Row rows[] = {
      {"e12", R"("aria-ref=e12")"},
      {" \te7\n", R"("aria-ref=e7")"},
      {"e", R"("e")"},
      {"E12", R"("E12")"},
      {"e1a", R"("e1a")"},
      {"e\xd9\xa3", "\"e\xd9\xa3\""},  // an Arabic-Indic digit is not an ASCII one
      {"#save", R"("#save")"},
      {"text=\"Go\\\"", R"("text=\"Go\\\"")"},
      {"a\nb", R"("a\nb")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(selector_of(row.target), row.literal);
  }
}

TEST(TargetsTest, CheckAnswer) {
  const std::string nothing =
      "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control may "
      "only appear after something else.";
  EXPECT_EQ(nothing.size(), 139u);
  struct Row {
    kit::Result<json::Value> answer;
    std::string error;  // empty: the value comes back
  };
  const Row rows[] = {
      {kit::error("the page threw"), "the page threw"},
      {json::Value(nullptr), nothing},
      {json::Value{{"blocked", "visible"}}, "it cannot be used yet: it is not visible"},
      {json::Value{{"blocked", 5}}, ""},
      {json::Value{{"x", 1}}, ""},
      {json::Value(true), ""},
  };
  for (const Row& row : rows) {
    kit::Result<json::Value> out = check_answer(row.answer);
    if (row.error.empty()) {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, *row.answer);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error_text(), row.error);
    }
  }
}

}  // namespace
}  // namespace tools::browser
