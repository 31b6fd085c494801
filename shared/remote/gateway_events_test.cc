#include "shared/remote/gateway_events.h"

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
      {"lone carriage returns end lines", "data: 1\r\rdata: 2\n\n", {j("1"), j("2")}},
      {"carriage returns only", "data: 1\r\r:c\rdata: 2\rdata: 3\r\r", {j("1")}},
      {"carriage returns only, one array", "data: [1,\rdata: 2]\r\rdata: \"x\"\r\r", {j("[1,2]"), j("\"x\"")}},
      {"carriage return then a pair", "x\n\ndata: 1\n\r\r\ndata: 2\n\n", {j("1"), j("2")}},
      {"a pair then a carriage return", "data: 1\r\n\rdata: 2\r\n\r\n", {j("1"), j("2")}},
      {"every kind of line end", "data: [1,\r\ndata: 2,\rdata: 3]\n\r\n\r\r\ndata: 4\r\r\n\n",
       {j("[1,2,3]"), j("4")}},
      {"carriage return before a split character", "data: \"\xc3\xa9\"\r\r\xe2\x82\xac", {json::Value("\xc3\xa9")}},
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
    PendingEvents pending;
    EXPECT_EQ(take_events(pending, c.stream), c.want);
  }
}

// The values of `stream` read in the pieces that the cuts (in ascending order) make.
Values read_in_pieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  PendingEvents pending;
  Values got;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    Values more = take_events(pending, std::string_view(stream).substr(from, to - from));
    got.insert(got.end(), more.begin(), more.end());
    from = to;
  }
  return got;
}

// The same events come out, each once, wherever the stream is cut in three (the middle piece may be empty; in
// two only for the long streams) or into single bytes.
TEST(TakeEvents, SameEventsWhateverTheSplit) {
  for (const Case& c : cases()) {
    const std::size_t n = c.stream.size();
    for (std::size_t first = 0; first <= n; ++first) {
      for (std::size_t second = n > 100 ? n : first; second <= n; ++second) {
        SCOPED_TRACE(c.name + ", cut at " + std::to_string(first) + " and " + std::to_string(second));
        ASSERT_EQ(read_in_pieces(c.stream, {first, second, n}), c.want);
      }
    }
    SCOPED_TRACE(c.name + ", byte by byte");
    std::vector<std::size_t> every_byte(n);
    for (std::size_t i = 0; i < n; ++i) every_byte[i] = i + 1;
    EXPECT_EQ(read_in_pieces(c.stream, every_byte), c.want);
  }
}

TEST(TakeEvents, GivesAnEventOnlyWhenItsBlankLineArrives) {
  PendingEvents pending;
  EXPECT_TRUE(take_events(pending, "data: {\"a\"").empty());
  EXPECT_TRUE(take_events(pending, ":1}\n").empty());
  EXPECT_EQ(take_events(pending, "\n"), Values{j(R"({"a":1})")});
  EXPECT_TRUE(pending.text.empty());
  // A carriage return at the end of one piece and the line feed that begins the next end one line.
  EXPECT_TRUE(take_events(pending, "data: [2,\r").empty());
  EXPECT_EQ(take_events(pending, "\ndata: 3]\r\n\r\n"), Values{j("[2,3]")});
  // A long text without a blank line gives nothing and is kept.
  std::string long_line = "data: \"" + std::string(100000, 'x');
  EXPECT_TRUE(take_events(pending, long_line).empty());
  EXPECT_EQ(pending.text, long_line);
}

// A stream that once carried a large event gives its memory back once the event has ended, keeping only what the
// next event has begun: the small events after it do not hold the large one's memory for the rest of the stream.
TEST(TakeEvents, GivesBackTheMemoryOfALargeEventOnceItEnds) {
  PendingEvents pending;
  const std::string large(1 << 20, 'x');
  EXPECT_TRUE(take_events(pending, "data: \"").empty());
  for (std::size_t at = 0; at < large.size(); at += 64 << 10)  // in pieces, as a body arrives
    EXPECT_TRUE(take_events(pending, std::string_view(large).substr(at, 64 << 10)).empty());
  EXPECT_GE(pending.text.capacity(), large.size());
  EXPECT_EQ(take_events(pending, "\"\n\ndata: [2"), Values{json::Value(large)});
  EXPECT_EQ(pending.text, "data: [2");
  EXPECT_LT(pending.text.capacity(), std::size_t{256} << 10);
}

}  // namespace
}  // namespace remote::gateway
