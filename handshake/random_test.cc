#include "handshake/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "handshake/identity.h"
#include "handshake/internal/random_source.h"
#include "handshake/noise.h"

namespace handshake {
namespace {

ssize_t failing_source(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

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
}

TEST(Random, AFailingSourceIsAnErrorNeverAPredictableValue) {
  internal::ScopedRandomSource broken(&failing_source);
  std::uint8_t out[32] = {};
  auto s = fill_random(out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, HandshakeError::Randomness);
  EXPECT_EQ(describe_error(s.error()), "the system's randomness failed: " + std::string(std::strerror(ENOSYS)) + " (os error " +
                                         std::to_string(ENOSYS) + ")");

  auto seed = new_seed();
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().kind, HandshakeError::Randomness);

  // The ephemeral key of a handshake is drawn from the same source.
  Key s_priv{};
  auto hs = NoiseHandshake::start({NoiseRole::Initiator, {}, s_priv, std::nullopt});
  ASSERT_TRUE(hs);
  auto m1 = hs->write_message({});
  ASSERT_FALSE(m1);
  EXPECT_EQ(m1.error().kind, HandshakeError::Randomness);
}

}  // namespace
}  // namespace handshake
