#include "shared/remote/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace remote {
namespace {

TEST(ParseFromPhone, ReadsEveryKind) {
  struct Case {
    std::string text;
    FromPhone want;
  };
  const Case cases[] = {
      {R"({"t":"end","id":7})", from_phone::End{7}},
      {R"({"id":7,"t":"end"})", from_phone::End{7}},
      {R"({"t":"drop","id":3,"extra":[{"a":1}]})", from_phone::Drop{3}},
      {R"({"t":"request","id":1,"method":"GET","path":"/v1/meta","body":null})",
       from_phone::Request{1, "GET", "/v1/meta", std::nullopt}},
      {R"({"t":"request","id":1,"method":"GET","path":"/v1/meta"})",
       from_phone::Request{1, "GET", "/v1/meta", std::nullopt}},
      {R"({"t":"request","id":2,"method":"POST","path":"/p","body":{"b":1,"a":[2]}})",
       from_phone::Request{2, "POST", "/p", json::Value{{"a", {2}}, {"b", 1}}}},
      {R"({"t":"chunk","id":2,"data":"QQ=="})", from_phone::Chunk{2, "QQ=="}},
      {R"({"t":"live","on":true})", from_phone::Live{true}},
      {R"({"t":"topic","topic":"chats","on":false})", from_phone::Topic{"chats", false}},
      {" {\"t\":\"end\",\"id\":18446744073709551615}\r\n\t", from_phone::End{18446744073709551615ull}},
      // Inside a value, a name given twice keeps its later value.
      {R"({"t":"request","id":1,"method":"GET","path":"/","body":{"a":1,"a":2}})",
       from_phone::Request{1, "GET", "/", json::Value{{"a", 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_from_phone(c.text);
    ASSERT_TRUE(got) << got.error_text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseFromPhone, RefusesWhatIsNotExactlyOneMessage) {
  const char* cases[] = {
      R"({"t":"drop","id":3,"id":4})",         // a member twice
      R"({"t":"drop","t":"drop","id":3})",     // the tag twice
      R"({"t":"drop","x":1,"x":2,"id":3})",    // any member twice in the message
      R"({"t":"Drop","id":3})",                // wrong case
      R"({"t":"stop","id":3})",                // no such kind
      R"({"id":3})",                           // no tag
      R"({"t":1,"id":3})",                     // a tag that is not a string
      R"({"t":"live","on":1})",                // on must be a boolean
      R"({"t":"end","id":18446744073709551616})",  // out of range
      R"({"t":"end","id":-1})",
      R"({"t":"end","id":1.0})",
      R"({"t":"end","id":1e2})",
      R"({"t":"end","id":"1"})",
      R"({"t":"end","id":1}{"t":"end","id":2})",  // two objects
      R"({"t":"end","id":1} x)",
      R"({"t":"chunk","id":2})",  // data is required
      R"({"t":"request","id":2,"method":"GET"})",
      R"(["end",1])",
      "",
      "{\"t\":\"end\",\"id\":1,\"s\":\"\xff\"}",  // not UTF-8
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_from_phone(text));
  }
}

TEST(ParseFromPhone, NestsAtMost127Levels) {
  auto nested = [](int levels) {  // the message object is level 1
    std::string body = "1";
    for (int i = 1; i < levels; ++i) body = "[" + body + "]";
    return R"({"t":"request","id":1,"method":"GET","path":"/","body":)" + body + "}";
  };
  EXPECT_TRUE(parse_from_phone(nested(127)));
  EXPECT_FALSE(parse_from_phone(nested(128)));
}

// A message of as many values as it may hold is read; one value more and it is refused.
TEST(ParseFromPhone, HoldsAtMostItsLimitOfValues) {
  auto with_body_of = [](std::size_t values) {  // the message, `t`, `id`, `method`, `path` and the body's array
    std::string body = "[";
    for (std::size_t i = 0; i < values; ++i) body += i == 0 ? "{}" : ",{}";
    return R"({"t":"request","id":1,"method":"GET","path":"/","body":)" + body + "]}";
  };
  const std::size_t others = 6;
  EXPECT_TRUE(parse_from_phone(with_body_of(kMaxPhoneMessageValues - others)));
  EXPECT_FALSE(parse_from_phone(with_body_of(kMaxPhoneMessageValues - others + 1)));
}

TEST(ToPhoneJson, WritesTheFixedOrderCompactly) {
  struct Case {
    ToPhone message;
    std::string want;
  };
  const Case cases[] = {
      {to_phone::Pin{"01234"}, R"({"t":"pin","pin":"01234"})"},
      {to_phone::Paired{}, R"({"t":"paired"})"},
      {to_phone::Ready{}, R"({"t":"ready"})"},
      {to_phone::Refused{"no"}, R"({"t":"refused","reason":"no"})"},
      {to_phone::Reply{5, 204, std::nullopt}, R"({"t":"reply","id":5,"status":204})"},
      {to_phone::Reply{5, 200, json::Value{{"b", 1}, {"a", nullptr}}},
       R"({"t":"reply","id":5,"status":200,"body":{"a":null,"b":1}})"},
      {to_phone::Opened{4, 200, std::nullopt}, R"({"t":"opened","id":4,"status":200})"},
      {to_phone::Opened{4, 200, "r_1"}, R"({"t":"opened","id":4,"status":200,"run":"r_1"})"},
      {to_phone::Event{1, json::parse(R"({"b":[1.5,true],"a":"x"})").value()},
       R"({"t":"event","id":1,"data":{"a":"x","b":[1.5,true]}})"},
      {to_phone::Bytes{2, "AAEC"}, R"({"t":"bytes","id":2,"data":"AAEC"})"},
      {to_phone::Done{3, 200, std::nullopt}, R"({"t":"done","id":3,"status":200})"},
      {to_phone::Done{3, 200, "image/png"}, R"({"t":"done","id":3,"status":200,"content_type":"image/png"})"},
      {to_phone::Failed{18446744073709551615ull, "line\nand \"quote\""},
       R"({"t":"failed","id":18446744073709551615,"reason":"line\nand \"quote\""})"},
      {to_phone::Failed{1, std::string("\b\t\f\r\x01\x1f\x7f/\\\xe2\x82\xac", 13)},
       "{\"t\":\"failed\",\"id\":1,\"reason\":\"\\b\\t\\f\\r\\u0001\\u001f\x7f/\\\\\xe2\x82\xac\\u0000\"}"},
      {to_phone::Push{json::Value::array({1, 2})}, R"({"t":"push","message":[1,2]})"},
      {to_phone::Push{json::Value(0.1)}, R"({"t":"push","message":0.1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_phone_json(c.message), c.want);
    EXPECT_EQ(to_phone_json_size(c.message), c.want.size());
    // Written into the memory of an earlier, longer text, as the writer task does.
    EXPECT_EQ(to_phone_json(c.message, std::string(200, '#')), c.want);
  }
}

// An event's size is counted without writing its data; it is the size of its text whatever the data holds.
TEST(ToPhoneJson, AnEventsSizeIsItsTextsSize) {
  const std::string long_text(70000, 'x');
  const json::Value data[] = {
      nullptr,
      json::Value(long_text),
      json::Value(long_text + "\"\n\x01\xff"),
      {{"p", long_text}, {"a\"", {1e15, -0.0, 18446744073709551615ull, "\xe2\x82\xac"}}},
      json::Value::object(),
  };
  for (const json::Value& d : data) {
    const ToPhone event = to_phone::Event{18446744073709551615ull, d};
    const std::string text = to_phone_json(event);
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(to_phone_json_size(event), text.size());
  }
}

// A piece of a file likewise: counted without writing its data, the size of its text whatever the data holds.
TEST(ToPhoneJson, APiecesSizeIsItsTextsSize) {
  const std::string base64(61440, 'A');
  const std::string data[] = {"", base64, base64 + "\"\n\x01", base64 + "\xff\xe2\x82\xac"};
  for (const std::string& d : data) {
    const ToPhone piece = to_phone::Bytes{18446744073709551615ull, d};
    const std::string text = to_phone_json(piece);
    SCOPED_TRACE(text.substr(text.size() > 60 ? text.size() - 60 : 0));
    EXPECT_EQ(to_phone_json_size(piece), text.size());
  }
}

}  // namespace
}  // namespace remote
