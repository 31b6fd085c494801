#include "base/search/internal/literal.h"

#include <gtest/gtest.h>

namespace search::internal {
namespace {

TEST(SkipClass, StepsPastTheWholeClass) {
  const struct {
    const char* pattern;
    size_t after;  // where the scan stops
    bool closed;
  } cases[] = {
      {"[abc]x", 5, true},
      {"[]a]b", 4, true},          // a leading ']' is a member
      {"[^]a]b", 5, true},
      {"[a\\]b]c", 6, true},       // an escaped ']' is a member
      {"[[:alpha:]]z", 11, true},  // a POSIX class holds its own ']'
      {"[[:x]y", 5, true},         // "[:" with no ":]" is a plain '['
      {"[abc", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    size_t i = 0;
    EXPECT_EQ(skip_class(c.pattern, i), c.closed);
    EXPECT_EQ(i, c.after);
  }
}

TEST(RequiredLiteral, ReadsTheTopLevel) {
  const struct {
    const char* pattern;
    const char* needle;  // null: none
    bool fold;
  } cases[] = {
      {"inflateBackInit", "inflateBackInit", false},
      {"\\w+_deflate_\\w+", "_deflate_", false},
      {"abc?def", "def", false},     // an optional character leaves the run
      {"abcd?e", "abc", false},
      {"ab+cd", "ab", false},        // a repeated one ends it
      {"xy{0,3}zzz", "zzz", false},  // so does a repetition that may be empty
      {"xy{2}z", "xy", false},
      {"(ab|cd)efg", "efg", false},  // groups are passed over
      {"(?:x)?yz", "yz", false},
      {"a.b[cd]ee", "ee", false},
      {"foo\\.bar", "foo.bar", false},
      {"\\x41\\x{42}C", "ABC", false},
      {"caf\u00e9 au", "caf\u00e9 au", false},
      {"(?i)Sherlock Holmes", "herloc", true},  // k and s fold to signs outside ASCII
      {"(?i)caf\u00e9 latte", " latte", true},
      {"ab|cd", nullptr, false},     // alternatives at the top
      {"(?s)abc", nullptr, false},   // flags of the pattern's own
      {"a(?i)bc", nullptr, false},
      {"\\Qabc\\E", nullptr, false},
      {"a{,3}", nullptr, false},
      {"[0-9]{4}-[0-9]{2}", "-", false},
      {"\\d+", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto n = required_literal(c.pattern);
    if (!c.needle) {
      EXPECT_FALSE(n) << n->bytes;
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(n->bytes, c.needle);
    EXPECT_EQ(n->fold_ascii, c.fold);
  }
}

TEST(RarestByte, PrefersUncommonBytes) {
  EXPECT_EQ(rarest_byte({"the Q", false}), 4u);
  EXPECT_EQ(rarest_byte({"ez", false}), 1u);
}

}  // namespace
}  // namespace search::internal
