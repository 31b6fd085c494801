#include "base/json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sample {

// Shaped like the file reader's arguments: one required field, three defaulted ones.
struct Args {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::int64_t conversation = 0;
};

kit::Status read_into(const json::Value& v, Args& a) {
  json::Record r(v, "Args");
  r.required("path", a.path).optional("offset", a.offset).optional("limit", a.limit);
  r.optional("conversation", a.conversation);
  return r.finish();
}

// Shaped like a skill install: nested records, a sequence, fields that may be null.
struct Carried {
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> base64;
  std::string sha256;
};

kit::Status read_into(const json::Value& v, Carried& c) {
  json::Record r(v, "Carried");
  r.required("path", c.path).optional("text", c.text).optional("base64", c.base64).optional("sha256", c.sha256);
  return r.finish();
}

struct InstallRequest {
  std::string skill;
  std::int64_t version = 0;
  std::vector<Carried> files;
};

kit::Status read_into(const json::Value& v, InstallRequest& q) {
  json::Record r(v, "InstallRequest");
  r.required("skill", q.skill).required("version", q.version).optional("files", q.files);
  return r.finish();
}

// Shaped like the gateway record: narrow integers, both required.
struct Running {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

kit::Status read_into(const json::Value& v, Running& r) {
  json::Record rec(v, "Running");
  rec.required("port", r.port).required("pid", r.pid);
  return rec.finish();
}

// Shaped like a tool call: a raw value and an optional sequence.
struct Request {
  std::string tool;
  json::Value args;
  std::optional<std::vector<std::string>> words;
  bool resume = false;
};

kit::Status read_into(const json::Value& v, Request& q) {
  json::Record r(v, "Request");
  r.required("tool", q.tool).optional("args", q.args).optional("words", q.words).optional("resume", q.resume);
  return r.finish();
}

}  // namespace sample

namespace {

template <class T>
kit::Result<T> read_text(std::string_view text) {
  return json::parse_as<T>(text);
}

TEST(Record, ArgsTableWithExactTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `want`
    sample::Args want = {};
  } cases[] = {
      {R"({"path":"a.txt","offset":3,"conversation":-7,"other":[1,{"x":null}]})", "", {"a.txt", 3, 0, -7}},
      {R"({"conversation":9223372036854775807,"path":"p"})", "", {"p", 0, 0, INT64_MAX}},
      {R"(["a.txt"])", "", {"a.txt", 0, 0, 0}},
      {R"(["a.txt",1,2,3])", "", {"a.txt", 1, 2, 3}},
      {R"({"offset":18446744073709551615,"path":""})", "", {"", UINT64_MAX, 0, 0}},
      {R"(["a.txt",1,2,3,4])", "invalid length 5, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Args with 4 elements"},
      {R"({})", "missing field `path`"},
      {R"({"offset":1})", "missing field `path`"},
      {R"({"offset":"1"})", R"(invalid type: string "1", expected u64)"},  // a bad value outranks a missing one
      {R"({"path":"a","offset":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"path":"a","limit":2.5e0})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"path":"a","limit":1e20})", "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {R"({"path":"a","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","conversation":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"path":[]})", "invalid type: sequence, expected a string"},
      {R"({"path":{}})", "invalid type: map, expected a string"},
      {R"(["a","b"])", R"(invalid type: string "b", expected u64)"},
      {R"("x\"y")", R"(invalid type: string "x\"y", expected struct Args)"},
      {R"(null)", "invalid type: null, expected struct Args"},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a"} x)", "trailing characters at line 1 column 14"},
      // The record's own object is the first level: a field may nest 126 levels, not 127.
      {R"({"path":"a","other":)" + std::string(126, '[') + std::string(126, ']') + "}", "", {"a", 0, 0, 0}},
      {R"({"path":"a","other":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 147"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = read_text<sample::Args>(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error_text(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error_text();
    EXPECT_EQ(a->path, c.want.path);
    EXPECT_EQ(a->offset, c.want.offset);
    EXPECT_EQ(a->limit, c.want.limit);
    EXPECT_EQ(a->conversation, c.want.conversation);
  }
}

TEST(Record, NestedRecordsAndSequences) {
  auto q = read_text<sample::InstallRequest>(
      R"({"skill":"pdf","version":3,"files":[{"path":"a.py","text":null,"base64":"eA==","url":5},["b",null,null]]})");
  ASSERT_TRUE(q) << q.error_text();
  ASSERT_EQ(q->files.size(), 2u);
  EXPECT_EQ(q->files[0].path, "a.py");
  EXPECT_FALSE(q->files[0].text);
  EXPECT_EQ(q->files[0].base64, "eA==");
  EXPECT_EQ(q->files[1].path, "b");
  EXPECT_TRUE(read_text<sample::InstallRequest>(R"(["pdf",1])"));

  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"skill":"s","version":1,"files":null})", "invalid type: null, expected a sequence"},
      {R"({"skill":"s","version":1,"files":[{"path":"a","sha256":null}]})", "invalid type: null, expected a string"},
      {R"({"skill":"s","version":1,"files":["a"]})", R"(invalid type: string "a", expected struct Carried)"},
      {R"({"skill":"s","version":1,"files":[[]]})", "invalid length 0, expected struct Carried with 4 elements"},
      {R"(["s"])", "invalid length 1, expected struct InstallRequest with 3 elements"},
      {R"(["s",1,[],4])", "invalid length 4, expected fewer elements in array"},
      {R"({"skill":"s","version":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"({"skill":"s","version":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"skill":"s"})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = read_text<sample::InstallRequest>(c.text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error_text(), c.error);
  }
}

TEST(Record, NarrowIntegersKeepTheirExactRange) {
  auto r = read_text<sample::Running>(R"({"pid":4294967295,"port":65535,"extra":[1,{"a":null}]})");
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->pid, 4294967295u);
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[8080,4242]", ""},
      {"[8080]", "invalid length 1, expected struct Running with 2 elements"},
      {"[8080,4242,1]", "invalid length 3, expected fewer elements in array"},
      {R"({"port":70000,"pid":1})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":1,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"port":1,"pid":-4242})", "invalid value: integer `-4242`, expected u32"},
      {R"({"port":8080})", "missing field `pid`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_text<sample::Running>(c.text);
    EXPECT_EQ(got ? "" : got.error_text(), c.error);
  }
}

TEST(Record, RawValuesAndOptionalSequences) {
  auto q = read_text<sample::Request>(R"(["read_file",{"path":"a"},null,true])");
  ASSERT_TRUE(q) << q.error_text();
  EXPECT_EQ(q->args, json::Value({{"path", "a"}}));
  EXPECT_FALSE(q->words);
  EXPECT_TRUE(q->resume);

  auto absent = read_text<sample::Request>(R"({"tool":"t"})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->args.is_null());

  auto words = read_text<sample::Request>(R"({"tool":"t","words":["a b",""]})");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words->words, (std::vector<std::string>{"a b", ""}));

  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"tool":"t","words":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"tool":"t","words":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tool":"t","resume":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"tool":"t","resume":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = read_text<sample::Request>(c.text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error_text(), c.error);
  }
}

TEST(Describe, WordsTheValueFound) {
  struct Case {
    json::Value value;
    std::string text;
  } cases[] = {
      {json::Value("a\n\"\\\x01"), R"(string "a\n\"\\\u{1}")"},
      {json::Value("\x1f\x7f\t"), R"(string "\u{1f}\u{7f}\t")"},
      {json::Value(-3), "integer `-3`"},
      {json::Value(1.0), "floating point `1.0`"},
      {json::Value(-0.25), "floating point `-0.25`"},
      {json::Value(false), "boolean `false`"},
      {json::Value(nullptr), "null"},
      {json::Value::array(), "sequence"},
      {json::Value::object(), "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::describe(c.value), c.text);
  }
}

}  // namespace
