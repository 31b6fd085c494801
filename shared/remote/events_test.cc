#include "shared/remote/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote::gateway {
namespace {

using Values = std::vector<json::Value>;

json::Value j(const char* text) { return json::parse(text).value(); }

struct Case {
  std::string name;
  std::string stream;
  Values want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one event", "data: {\"a\":1}\n\n", {j(R"({"a":1})")}},
      {"two events", "data: 1\n\ndata: 2\n\n", {j("1"), j("2")}},
      {"event field ignored", "event: x\ndata: {\"a\":1}\nid: 4\nretry: 9\n\n", {j(R"({"a":1})")}},
      {"two data lines, not one value", "data: 1\ndata: 2\n\n", {}},
      {"two data lines, one array", "data: [1,\ndata: 2]\n\n", {j("[1,2]")}},
      {"no space, one space, two spaces", "data:1\n\ndata: 2\n\ndata:  3\n\n", {j("1"), j("2"), j("3")}},
      {"a string and a bare word", "data: \"hello\"\n\ndata: hello\n\n", {j("\"hello\"")}},
      {"comment only", ":comment\n\n", {}},
      {"data with leading space is not data", " data: 1\n\nData: 2\n\n", {}},
      {"empty data", "data:\n\ndata: 5\n\n", {j("5")}},
      {"crlf pairs", "data: 1\r\n\r\ndata: 2\r\n\r\n", {j("1"), j("2")}},
      {"lone carriage return stays in the line", "data: 1\r\rdata: 2\n\n", {}},
      {"a name given twice keeps its last value", "data: {\"a\":1,\"a\":{\"b\":[{\"c\":1,\"c\":2}],\"b\":3}}\n\n",
       {j(R"({"a":{"b":3}})")}},
      {"a name given twice deep inside", "data: [{\"c\":1,\"c\":[{\"d\":true,\"d\":null}]}]\n\n",
       {j(R"([{"c":[{"d":null}]}])")}},
      {"more than two line feeds", "data: 1\n\n\n\ndata: 2\n\n", {j("1"), j("2")}},
      {"utf-8 of two, three and four bytes", "data: \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\n\n",
       {json::Value("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")}},
      {"invalid bytes become replacement characters", "data: \"a\xff\xe2\x82z\"\n\n",
       {json::Value("a\xef\xbf\xbd\xef\xbf\xbdz")}},
      {"no blank line at the end", "data: 1\n\ndata: 2\n", {j("1")}},
      {"nesting 127 deep, then 128", "data: " + std::string(127, '[') + std::string(127, ']') + "\n\ndata: " +
                                         std::string(128, '[') + std::string(128, ']') + "\n\n",
       {json::parse(std::string(127, '[') + std::string(127, ']')).value()}},
  };
  return all;
}

TEST(TakeEvents, WholeStreamInOnePiece) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string pending;
    EXPECT_EQ(take_events(pending, c.stream), c.want);
  }
}

// The same events come out, each once, wherever the stream is cut in two or into single bytes.
TEST(TakeEvents, SameEventsWhateverTheSplit) {
  for (const Case& c : cases()) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
      std::string pending;
      Values got = take_events(pending, c.stream.substr(0, cut));
      Values rest = take_events(pending, c.stream.substr(cut));
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, c.want);
    }
    SCOPED_TRACE(c.name + ", byte by byte");
    std::string pending;
    Values got;
    for (char byte : c.stream) {
      Values more = take_events(pending, std::string_view(&byte, 1));
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TakeEvents, GivesAnEventOnlyWhenItsBlankLineArrives) {
  std::string pending;
  EXPECT_TRUE(take_events(pending, "data: {\"a\"").empty());
  EXPECT_TRUE(take_events(pending, ":1}\n").empty());
  EXPECT_EQ(take_events(pending, "\n"), Values{j(R"({"a":1})")});
  EXPECT_TRUE(pending.empty());
  // A carriage return at the end of one piece joins the line feed that begins the next.
  EXPECT_TRUE(take_events(pending, "data: 2\r\n\r").empty());
  EXPECT_EQ(take_events(pending, "\n"), Values{j("2")});
  // A long text without a blank line gives nothing and is kept.
  std::string long_line = "data: \"" + std::string(100000, 'x');
  EXPECT_TRUE(take_events(pending, long_line).empty());
  EXPECT_EQ(pending, long_line);
}

}  // namespace
}  // namespace remote::gateway
