#include "handshake/pairing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "base/kit/internal/random_source.h"

namespace handshake {
namespace {

// The 32-bit numbers the fake random source gives, little-endian, one per call.
std::deque<std::uint32_t> g_numbers;

ssize_t numbers_source(void* buf, std::size_t len, unsigned) {
  if (g_numbers.empty() || len != 4) {
    errno = EIO;
    return -1;
  }
  std::uint32_t n = g_numbers.front();
  g_numbers.pop_front();
  auto* out = static_cast<unsigned char*>(buf);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(n >> (8 * i));
  return 4;
}

TEST(DrawPin, FiveDigitsLeadingZerosKeptAndTheUnfairTopRedrawn) {
  kit::internal::ScopedRandomSource fake(numbers_source);
  struct Case {
    std::deque<std::uint32_t> numbers;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{{42}, "00042"},
                                         {{0}, "00000"},
                                         {{4294899999u}, "99999"},
                                         {{4294900000u, 0xFFFFFFFFu, 123456}, "23456"},
                                         {{9999}, "09999"}}) {
    g_numbers = c.numbers;
    auto pin = draw_pin();
    ASSERT_TRUE(pin) << pin.error().detail;
    EXPECT_EQ(*pin, c.code);
    EXPECT_TRUE(g_numbers.empty()) << c.code;
  }
}

TEST(DrawPin, AFailingGeneratorIsTheRandomnessError) {
  kit::internal::ScopedRandomSource fake(numbers_source);
  g_numbers.clear();
  auto pin = draw_pin();
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().kind, HandshakeError::Randomness);
  EXPECT_EQ(describe_error(pin.error()), "the system's randomness failed: " + std::string(std::strerror(EIO)) +
                                             " (os error " + std::to_string(EIO) + ")");
}

TEST(SameCode, OnlyTheSameBytesOfTheSameLength) {
  struct Case {
    const char* typed;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"04321", true}, {"4321", false}, {"043210", false}, {"04322", false}, {"14321", false}, {"", false}}) {
    EXPECT_EQ(same_code(c.typed, "04321"), c.same) << c.typed;
  }
}

TEST(SameToken, EveryByteCounts) {
  Key a{};
  Key b{};
  EXPECT_TRUE(same_token(a, b));
  for (std::size_t i : {0u, 17u, 31u}) {
    b = a;
    b[i] = 1;
    EXPECT_FALSE(same_token(a, b)) << i;
  }
}

}  // namespace
}  // namespace handshake
