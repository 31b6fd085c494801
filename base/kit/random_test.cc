#include "base/kit/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/kit/files.h"
#include "base/kit/internal/random_source.h"

namespace kit {
namespace {

ssize_t failing_source(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

ssize_t empty_source(void*, std::size_t, unsigned) { return 0; }

// Hands out at most 5 bytes per call and is interrupted every other call, as a real source may be.
ssize_t trickling_source(void* buf, std::size_t len, unsigned) {
  static int calls = 0;
  if (++calls % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  std::size_t n = std::min<std::size_t>(len, 5);
  std::memset(buf, 0xab, n);
  return static_cast<ssize_t>(n);
}

TEST(Random, FillsFromTheSystemSource) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Random, ShortReadsAndInterruptionsAreContinued) {
  internal::ScopedRandomSource fake(&trickling_source);
  std::uint8_t out[23] = {};
  ASSERT_TRUE(fill_random(out));
  for (auto b : out) EXPECT_EQ(b, 0xab);
  auto token = random_token(7);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "ababababababab");
}

TEST(Random, AFailingSourceIsAnErrorNeverASpinOrAPredictableValue) {
  struct Case {
    const char* name;
    internal::RandomSource source;
    std::string text;
  } cases[] = {
      {"failing", &failing_source, errno_text(ENOSYS)},
      {"empty", &empty_source, "the random source gave no bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ScopedRandomSource broken(c.source);
    std::uint8_t out[32] = {};
    auto s = fill_random(out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error_text(), c.text);
    auto token = random_token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error_text(), c.text);
  }
}

TEST(Random, TokensAreLowercaseHexOfTheAskedLength) {
  auto a = random_token(), b = random_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  auto longer = random_token(18);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 36u);
}

}  // namespace
}  // namespace kit
