#include "shared/tools/outcome.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using tools::ToolOutcome;

TEST(ToolOutcome, WireForms) {
  struct Case {
    ToolOutcome outcome;
    std::string wire;
  } cases[] = {
      {ToolOutcome::success(nullptr), R"({"ok":true,"content":null})"},
      {ToolOutcome::success(json::Value{{"files", 2}, {"installed", true}, {"already", false}}),
       R"({"ok":true,"content":{"already":false,"files":2,"installed":true}})"},
      {ToolOutcome::failed("the tool stopped before it finished"),
       R"({"ok":false,"kind":"failed","message":"the tool stopped before it finished"})"},
      {ToolOutcome{.ok = false,
                   .content = json::Value{{"skill_dir", "/d/.qel/skill/pdf/3"}},
                   .kind = tools::kind_skill_missing,
                   .message = "this computer does not have version 3 of pdf"},
       R"({"ok":false,"content":{"skill_dir":"/d/.qel/skill/pdf/3"},"kind":"skill_missing",)"
       R"("message":"this computer does not have version 3 of pdf"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(c.outcome.wire_form(), c.wire);
  }
}

TEST(ToolOutcome, MessageWithQuotesBackslashesAndLineFeedsStaysOneObject) {
  const std::string message = "he said \"no\"\nC:\\work\\a.txt";
  std::string wire = ToolOutcome::bad_arguments(message).wire_form();
  EXPECT_EQ(wire, R"({"ok":false,"kind":"bad_arguments","message":"he said \"no\"\nC:\\work\\a.txt"})");
  auto back = json::parse(wire);
  ASSERT_TRUE(back) << back.error_text();
  EXPECT_EQ((*back)["message"], message);
  EXPECT_EQ(back->size(), 3u);
}

TEST(ToolOutcome, ConstructorsAndCopies) {
  const std::string long_text(164, 'm');
  ToolOutcome stored = ToolOutcome::failed(long_text);
  EXPECT_FALSE(stored.ok);
  EXPECT_FALSE(stored.content);
  EXPECT_EQ(stored.kind, "failed");
  EXPECT_EQ(stored.message, long_text);  // kept whole
  ToolOutcome copy = stored;
  EXPECT_EQ(copy, stored);
  EXPECT_EQ(ToolOutcome::bad_arguments("x").kind, tools::kind_bad_arguments);
  EXPECT_NE(ToolOutcome::bad_arguments("x"), ToolOutcome::failed("x"));
  EXPECT_NE(ToolOutcome::success(1), ToolOutcome::success(2));
}

}  // namespace
