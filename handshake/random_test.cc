#include "handshake/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "handshake/identity.h"
#include "handshake/noise.h"
#include "shared/kit/internal/random_source.h"

namespace handshake {
namespace {

ssize_t failing_source(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

TEST(Random, FillsFromTheSystemSource) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Random, AFailingSourceIsAnErrorNeverAPredictableValue) {
  kit::internal::ScopedRandomSource broken(&failing_source);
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
