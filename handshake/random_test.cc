#include "handshake/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "handshake/identity.h"
#include "handshake/noise.h"
#include "base/kit/internal/random_source.h"

namespace handshake {
namespace {

ssize_t failing_source(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

TEST(Random, GivesTheKitSourcesBytes) {
  kit::internal::ScopedRandomSource fake([](void* buf, std::size_t len, unsigned) -> ssize_t {
    std::memset(buf, 0x5a, len);
    return static_cast<ssize_t>(len);
  });
  std::array<std::uint8_t, 40> out{};
  ASSERT_TRUE(fill_random(out));
  EXPECT_EQ(std::count(out.begin(), out.end(), 0x5a), 40);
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
