#include "shared/tools/browser/report.h"

#include <string>

#include <gtest/gtest.h>

namespace tools::browser {
namespace {

TEST(ReportTest, SnapshotCutOnACharacterBoundary) {
  const std::string two = "\xc3\xa9";  // é, two bytes
  struct Row {
    const char* name;
    std::string text;
    std::size_t kept;
    bool cut;
  };
  const Row rows[] = {
      {"exactly the limit", std::string(kSnapshotLimit, 'a'), kSnapshotLimit, false},
      {"one byte more", std::string(kSnapshotLimit + 1, 'a'), kSnapshotLimit, true},
      {"a two-byte character across the limit", std::string(kSnapshotLimit - 1, 'a') + two, kSnapshotLimit - 1, true},
      {"a two-byte character ending at the limit", std::string(kSnapshotLimit - 2, 'a') + two + "b", kSnapshotLimit,
       true},
      {"a four-byte character across the limit", std::string(kSnapshotLimit - 2, 'a') + "\xf0\x9f\x98\x80",
       kSnapshotLimit - 2, true},
      {"short", "- button \"Go\" [ref=e2]", 22, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value out = attach_snapshot(json::Value::object(), row.text);
    ASSERT_TRUE(out["snapshot"].is_string());
    const std::string& kept = out["snapshot"].get_ref<const std::string&>();
    EXPECT_EQ(kept.size(), row.kept);
    EXPECT_EQ(kept, row.text.substr(0, row.kept));
    EXPECT_EQ(out.contains("snapshot_complete"), row.cut);
    if (row.cut) {
      EXPECT_EQ(out["snapshot_complete"], false);
    }
  }
}

TEST(ReportTest, AttachSnapshotReplacesAndLeavesNonObjectsAlone) {
  json::Value out = attach_snapshot(json::Value{{"snapshot", "old"}, {"dropped", true}}, "new");
  EXPECT_EQ(out.dump(), R"({"dropped":true,"snapshot":"new"})");
  EXPECT_EQ(attach_snapshot(json::Value{{"a", 1}}, nullptr).dump(), R"({"a":1,"snapshot":""})");
  EXPECT_EQ(attach_snapshot(json::Value::array({1}), "x").dump(), "[1]");
  EXPECT_EQ(attach_snapshot(json::Value("text"), "x").dump(), R"("text")");
}

TEST(ReportTest, SnapshotOptions) {
  EXPECT_EQ(snapshot_options(std::nullopt, std::nullopt).dump(), R"({"mode":"ai"})");
  EXPECT_EQ(snapshot_options(0u, false).dump(), R"({"depth":0,"mode":"ai"})");
  EXPECT_EQ(snapshot_options(3u, true).dump(), R"({"boxes":true,"depth":3,"mode":"ai"})");
}

TEST(ReportTest, UnreadableMessage) {
  EXPECT_EQ(unreadable_message("  #missing \n"), "nothing on this page matches #missing");
  EXPECT_EQ(unreadable_message(" \t"), "this page could not be read");
}

TEST(ReportTest, QuotedForm) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"Hello", "\"Hello\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\r\nc", R"("a\tb\r\nc")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x07\x7f", R"("\u{7}\u{7f}")"},
      {"\xc2\x85|\xe2\x80\x8b", R"("\u{85}|\u{200b}")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(quoted_form(row.in), row.out);
  }
}

}  // namespace
}  // namespace tools::browser
