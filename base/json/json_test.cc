#include "base/json/json.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/kit/text.h"

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Parse, StrictTableWithExactTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", ""},
      {" \t\r\n[1, 2]\n ", ""},
      {R"([{"k":1},{"k":2}])", ""},  // the same key in two objects
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"a":1}x)", "trailing characters at line 1 column 8"},
      {R"({"a":1} {"b":2})", "trailing characters at line 1 column 9"},
      {"1\f", "trailing characters at line 1 column 2"},  // form feed is not JSON whitespace
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"([{"x":{"k":1,"k":2}}])", "duplicate field `k` at line 1 column 16"},
      {nested(127), ""},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe2\x28\xa1\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},  // an encoded surrogate
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},  // cut inside a character
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error_text();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error_text(), c.error);
    }
  }
}

TEST(Parse, DepthLimitIsAnOption) {
  EXPECT_TRUE(json::parse(nested(2), {.depth_limit = 3}));
  auto deep = json::parse(R"({"a":[{}]})", {.depth_limit = 3});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error_text(), "recursion limit exceeded at line 1 column 7");
}

// Every value counts toward the values limit, the outermost and those inside arrays and objects (keys do not):
// reaching it is allowed, one more is refused where it begins.
TEST(Parse, ValuesLimitIsAnOption) {
  struct Case {
    const char* text;
    std::size_t limit;
    bool read;
  } cases[] = {
      {"[1,2]", 3, true}, {"[1,2]", 2, false}, {R"({"a":{},"b":[]})", 3, true}, {R"({"a":{},"b":[]})", 2, false},
      {"7", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.limit));
    auto value = json::parse(c.text, {.values_limit = c.limit});
    EXPECT_EQ(value.has_value(), c.read);
    if (!c.read) {
      EXPECT_NE(value.error_text().find("more values than one text may hold here"), std::string::npos);
    }
  }
}

TEST(Parse, LoneSurrogatesReplacedAsAnOption) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string text;
    std::string value;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {R"("a\ud800")", "a" + r, ""},
      {R"("Today only \ud83d")", "Today only " + r, ""},
      {R"("\udc00x")", r + "x", ""},
      {R"("\ud800\u0041")", r + "A", ""},
      {R"("\ud800\ud83d\udd25")", r + "\xf0\x9f\x94\xa5", ""},
      {R"("\ud83d\udd25")", "\xf0\x9f\x94\xa5", ""},
      {R"("\udd25\ud83d")", r + r, ""},
      {R"("\ud800\n")", r + "\n", ""},
      {R"("\ud800\u00")", "", "invalid escape at line 1 column 12"},
      {"\"\xed\xa0\x80\"", "", "invalid unicode code point at line 1 column 3"},  // encoded, not escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text, {.lone_surrogates_replaced = true});
    if (c.value.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error_text(), c.error);
    } else {
      ASSERT_TRUE(v) << v.error_text();
      EXPECT_EQ(v->get<std::string>(), c.value);
    }
  }
}

TEST(Parse, DuplicateKeysBelowALevelAndThePartsOfTheOutermostValue) {
  struct Case {
    std::string text;
    std::size_t refused_to;
    std::string error;  // empty: read
    std::string value;  // its written form
    std::vector<std::pair<std::string, std::string>> parts;
  } cases[] = {
      {R"({"a":1,"a":2})", json::kEveryLevel, "duplicate field `a` at line 1 column 10", "", {}},
      {R"({"a":1,"a":2})", 1, "duplicate field `a` at line 1 column 10", "", {}},
      {R"({"t":{"a":1,"a":2}})", json::kEveryLevel, "duplicate field `a` at line 1 column 15", "", {}},
      {R"({"t":{"a":1,"a":2}})", 2, "duplicate field `a` at line 1 column 15", "", {}},
      {R"({"t":{"a":1,"a":2} , "u" : [ {"b":0,"b":[]} ]})", 1, "", R"({"t":{"a":2},"u":[{"b":[]}]})",
       {{"t", R"({"a":1,"a":2})"}, {"u", R"([ {"b":0,"b":[]} ])"}}},
      {R"([ "x" , {"a":1,"a":"z"}, 3 ])", 1, "", R"(["x",{"a":"z"},3])",
       {{"", R"("x")"}, {"", R"({"a":1,"a":"z"})"}, {"", "3"}}},
      {R"("x")", 1, "", R"("x")", {}},
      // Refused nowhere: a key given twice keeps its later value at every depth.
      {R"({"a":1,"a":2})", 0, "", R"({"a":2})", {{"a", "1"}, {"a", "2"}}},
      {R"([{"x":{"k":1,"k":[{"m":true,"m":{"n":0,"n":null}}]}}])", 0, "", R"([{"x":{"k":[{"m":{"n":null}}]}}])",
       {{"", R"({"x":{"k":1,"k":[{"m":true,"m":{"n":0,"n":null}}]}})"}}},
      {R"({"a":{"b":{"c":{"d":1,"d":2}}}})", 0, "", R"({"a":{"b":{"c":{"d":2}}}})",
       {{"a", R"({"b":{"c":{"d":1,"d":2}}})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.refused_to));
    std::vector<json::Part> parts;
    auto v = json::parse(c.text, {.duplicates_refused_to = c.refused_to, .parts = &parts});
    if (!c.error.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error_text(), c.error);
      continue;
    }
    ASSERT_TRUE(v) << v.error_text();
    EXPECT_EQ(json::write(*v), c.value);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& part : parts) got.emplace_back(part.key, std::string(part.text));
    EXPECT_EQ(got, c.parts);
  }
}

// Long string values are kept cut as cut_with_ellipsis cuts them, with their places and full sizes; keys are kept
// whole, and the text after the cut is still read and checked.
TEST(Parse, LongStringValuesAreKeptCutAsAnOption) {
  const std::string e = "\xc3\xa9";        // é, two bytes
  const std::string grin = "\xf0\x9f\x98\x80";  // four bytes
  struct Case {
    std::string text;
    std::string decoded;  // the string value in it, uncut
    std::string pointer;  // where it stands
  } cases[] = {
      {R"("1234567")", "1234567", ""},  // one under the limit of 8
      {R"(["12345678"])", "12345678", "/0"},  // at it
      {R"({"a":"123456789"})", "123456789", "/a"},  // one over
      {R"({"a":[0,{"b/c~":"xxxxxxxxxxxxxxxxxxxx"}]})", std::string(20, 'x'), "/a/1/b~1c~0"},
      {"\"12345" + e + "yy\"", "12345" + e + "yy", ""},  // 9 bytes, the cut falls inside "é"
      {"\"1234" + e + "yy\"", "1234" + e + "yy", ""},    // 8 bytes with "é"
      {R"("1234567\ud83d\ude00")", "1234567" + grin, ""},  // an escaped pair read past the held bytes
      {"\"1234567" + grin + "\"", "1234567" + grin, ""},
      {R"("\n\n\n\n\n\n\n\n\n")", std::string(9, '\n'), ""},
      {"\"" + std::string(100000, 'r') + "\"", std::string(100000, 'r'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::vector<json::Cut> cuts;
    auto v = json::parse(c.text, {.string_bytes = 8, .cuts = &cuts});
    ASSERT_TRUE(v) << v.error_text();
    const std::string kept = kit::cut_with_ellipsis(c.decoded, 8);
    const json::Value& text = c.pointer.empty() ? *v : v->at(json::Value::json_pointer(c.pointer));
    EXPECT_EQ(text.get<std::string>(), kept);
    if (c.decoded.size() <= 8) {
      EXPECT_TRUE(cuts.empty());
    } else {
      ASSERT_EQ(cuts.size(), 1u);
      EXPECT_EQ(cuts[0].pointer, c.pointer);
      EXPECT_EQ(cuts[0].bytes, c.decoded.size());
      EXPECT_LE(kept.size(), 8u);
      EXPECT_TRUE(kept.ends_with("\u2026"));
    }
  }

  // Keys are whole, places come in text order, and the report is optional.
  std::vector<json::Cut> cuts;
  const std::string key(20, 'k');
  auto v = json::parse(R"({")" + key + R"(":"0123456789","s":"short","t":["0123456789"]})",
                       {.string_bytes = 8, .cuts = &cuts});
  ASSERT_TRUE(v) << v.error_text();
  EXPECT_EQ((*v)[key], "01234\u2026");
  EXPECT_EQ((*v)["s"], "short");
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].pointer, "/" + key);
  EXPECT_EQ(cuts[1].pointer, "/t/0");
  EXPECT_EQ(json::parse(R"(["0123456789"])", {.string_bytes = 8})->at(0), "01234\u2026");
  EXPECT_EQ(json::parse(R"(["0123456789"])", {.string_bytes = 2})->at(0), "");

  // What follows the cut is read as strictly as ever.
  const std::string run(20, 'r');
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"\"" + run + "\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {"\"" + run + "\\q\"", "invalid escape at line 1 column 23"},
      {"\"" + run + "\xc3\"", "invalid unicode code point at line 1 column 23"},
      {"\"" + run, "EOF while parsing a string at line 1 column 21"},
      {"[\"" + run + "\",]", "trailing comma at line 1 column 25"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    auto refused = json::parse(c.text, {.string_bytes = 8});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), c.error);
    auto whole = json::parse(c.text);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error_text(), c.error);
  }
}

TEST(Parse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    json::Value::value_t kind;
  } cases[] = {
      {"0", json::Value::value_t::number_unsigned},
      {"18446744073709551615", json::Value::value_t::number_unsigned},
      {"18446744073709551616", json::Value::value_t::number_float},
      {"-1", json::Value::value_t::number_integer},
      {"-9223372036854775808", json::Value::value_t::number_integer},
      {"-9223372036854775809", json::Value::value_t::number_float},
      {"1.0", json::Value::value_t::number_float},
      {"1e2", json::Value::value_t::number_float},
      {"1e-400", json::Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << v.error_text();
    EXPECT_EQ(v->type(), c.kind);
  }
  EXPECT_EQ(json::parse("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(json::parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(json::parse("1e-400")->get<double>(), 0.0);
  EXPECT_EQ(json::parse("-2.5E+1")->get<double>(), -25.0);
}

// Runs of plain characters are taken whole; what ends a run is still read and checked where it stands.
TEST(Parse, LongRunsOfPlainCharacters) {
  const std::string run(5000, 'r');
  auto v = json::parse("[\"" + run + "\\n" + run + "\xc3\xa9" + run + "\"]");
  ASSERT_TRUE(v) << v.error_text();
  EXPECT_EQ((*v)[0].get<std::string>(), run + "\n" + run + "\xc3\xa9" + run);
  auto bad = json::parse("\"" + run + "\x01\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error_text(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5002");
  auto open = json::parse("\"" + run);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error_text(), "EOF while parsing a string at line 1 column 5001");
}

TEST(Parse, StringsAreDecoded) {
  auto v = json::parse(R"("q\"b\\s\/n\n\u00e9\ud83d\ude00\t")");
  ASSERT_TRUE(v) << v.error_text();
  EXPECT_EQ(v->get<std::string>(), "q\"b\\s/n\n\xc3\xa9\xf0\x9f\x98\x80\t");
  EXPECT_EQ(json::parse("\"\xe2\x82\xac\xf0\x9f\x98\x80\"")->get<std::string>(), "\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Write, CompactWithKeysInByteOrder) {
  auto v = json::parse("{ \"z\": 1, \"\xc3\xa9\": [1.0, -2, null], \"a\": {\"y\": false, \"B\": \"t\"} }");
  ASSERT_TRUE(v) << v.error_text();
  EXPECT_EQ(json::write(*v), "{\"a\":{\"B\":\"t\",\"y\":false},\"z\":1,\"\xc3\xa9\":[1.0,-2,null]}");
}

TEST(Write, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff" "b", "a" + r + "b"},
      {"\xf0\x9f\x98" "b", r + "b"},              // a truncated sequence is one maximal subpart
      {"\xc0\x80", r + r},                        // overlong: each byte on its own
      {"\xed\xa0\x80", r + r + r},                // encoded surrogate
      {"\xe2\x82", r},
      {"ok \xc3\xa9", "ok \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json::write(json::Value(c.in)), "\"" + c.out + "\"");
  }
}

// write() copies long strings that need no escape itself and leaves the rest to the JSON library: the text is
// the library's compact text for every kind of value, and written_size() its size.
TEST(Write, TheLibrarysCompactTextAndItsSize) {
  const std::string plain(70000, 'p');
  const json::Value cases[] = {
      json::Value::object(),
      json::Value::array(),
      {{"p", plain}},
      {{"a\"b", "c\\d"}, {"\x01", "\x7f"}, {"\xc3\xa9", "\xe2\x82\xac"}, {"k\xff", "v\xc0\x80"}},
      {{"n", {1, -2, 3.5, 1e15, 1e300, 18446744073709551615ull, nullptr, true, false}}},
      {{"deep", {{{"x", {{"y", json::Value::array({json::Value::object(), "\t\n\r\b\f"})}}}}}}},
      json::Value(plain + "\"" + plain),
      json::Value(plain + "\xff"),
      json::Value("\xf0\x9f\x98\x80 \xed\xa0\x80"),
      json::Value(""),
      json::Value(0.1),
  };
  for (const json::Value& v : cases) {
    const std::string library = v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    SCOPED_TRACE(library.substr(0, 80));
    EXPECT_EQ(json::write(v), library);
    EXPECT_EQ(json::written_size(v), library.size());
  }
  json::ObjectWriter w;
  w.field("k\n", json::Value{{"p", plain}});
  w.field("s", plain);
  EXPECT_EQ(w.finish(), "{\"k\\n\":{\"p\":\"" + plain + "\"},\"s\":\"" + plain + "\"}");
}

// Strings are checked eight bytes at a time: every byte that must be escaped or repaired, at every place in and
// after a word, in a plain string, next to a valid two-byte character, and next to the largest byte that needs
// nothing, gives the library's text.
TEST(Write, EveryByteToEscapeOrRepairIsFoundWhereverItStands) {
  const std::string special[] = {std::string(1, '\0'), "\x1f", "\"", "\\", "\xff", "\xc3", "\x80"};
  const std::string neighbours[] = {"a", "\x7f", "\xc3\xa9", " "};
  for (const std::string& neighbour : neighbours) {
    for (const std::string& bad : special) {
      for (std::size_t at = 0; at <= 17; ++at) {
        std::string text;
        while (text.size() < 20) text += neighbour;
        text.insert(at, bad);
        const json::Value v(text);
        const std::string library = v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
        SCOPED_TRACE(library);
        EXPECT_EQ(json::write(v), library);
        EXPECT_EQ(json::written_size(v), library.size());
      }
    }
    std::string clean;
    while (clean.size() < 23) clean += neighbour;
    EXPECT_EQ(json::write(json::Value(clean)), "\"" + clean + "\"");
  }
}

TEST(Write, QuoteEscapesWhatJsonRequires) {
  EXPECT_EQ(json::quote("a\"b\\c\nd\x01/"), R"("a\"b\\c\nd\u0001/")");
  for (std::string_view text : {"", "plain", "a\"b\\c\nd\x01/", "\xff\xe2\x82\xac"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::quoted_size(text), json::quote(text).size());
  }
}

TEST(ObjectWriter, MembersInCallOrder) {
  json::ObjectWriter w;
  w.field("type", "refused");
  w.field("ticket", std::string("t\"1"));
  w.field("port", 8080);
  w.field("pid", std::uint32_t{4242});
  w.field("up", true);
  w.field("runs", json::Value{{"z", 1}, {"a", 2}});
  json::ObjectWriter inner;
  inner.field("x", -1);
  w.raw("inner", inner.finish());
  EXPECT_EQ(w.finish(),
            R"({"type":"refused","ticket":"t\"1","port":8080,"pid":4242,"up":true,"runs":{"a":2,"z":1},)"
            R"("inner":{"x":-1}})");
  EXPECT_EQ(w.finish(), "{}");  // the writer starts over after finish
  json::ObjectWriter reused(std::string(100, 'x'));  // a buffer's old text is dropped, its memory used
  reused.field("a", 1);
  EXPECT_EQ(reused.finish(), R"({"a":1})");
}

}  // namespace
