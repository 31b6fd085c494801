#include "handshake/sealed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <numeric>

namespace handshake {
namespace {

// The sizes of the blocks larger than a page that this thread allocates while `armed`, and the bytes of every
// block it allocates meanwhile (freed ones included), so that a test can see how opening sizes its buffers and
// what it holds at most. Filled by the replaced operator new below.
struct LargeBlocks {
  static constexpr std::size_t kLargerThan = 4096;
  bool armed = false;
  std::size_t count = 0;
  std::size_t sizes[64] = {};
  std::size_t all_bytes = 0;

  std::vector<std::size_t> logged() const { return std::vector<std::size_t>(sizes, sizes + std::min<std::size_t>(count, 64)); }
};
thread_local LargeBlocks large_blocks;

}  // namespace
}  // namespace handshake

void* operator new(std::size_t n) {
  auto& log = handshake::large_blocks;
  if (log.armed) log.all_bytes += n;
  if (log.armed && n > handshake::LargeBlocks::kLargerThan) {
    if (log.count < 64) log.sizes[log.count] = n;
    ++log.count;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not take the free() of a block from operator new for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace handshake {
namespace {

// The transport states of a finished handshake: the computer's (responder) and the phone's (initiator).
struct Transports {
  NoiseTransport computer;
  NoiseTransport phone;
};

Transports handshake_pair() {
  Key si{}, sr{};
  si.fill(1);
  sr.fill(2);
  auto i = NoiseHandshake::start({NoiseRole::Initiator, {}, si, std::nullopt});
  auto r = NoiseHandshake::start({NoiseRole::Responder, {}, sr, std::nullopt});
  EXPECT_TRUE(r->read_message(*i->write_message({})));
  EXPECT_TRUE(i->read_message(*r->write_message({})));
  EXPECT_TRUE(r->read_message(*i->write_message({})));
  return Transports{*std::move(*r).into_transport(), *std::move(*i).into_transport()};
}

struct Ciphers {
  SessionCipher computer;
  SessionCipher phone;
};

Ciphers cipher_pair() {
  Transports t = handshake_pair();
  return Ciphers{SessionCipher(std::move(t.computer)), SessionCipher(std::move(t.phone))};
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Opens every frame in order; the message must complete exactly at the last one.
Bytes open_all(SessionCipher& c, const std::vector<Bytes>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto got = open(c, frames[i]);
    EXPECT_TRUE(got) << describe_error(got.error());
    if (!got) return {};
    if (i + 1 < frames.size()) {
      EXPECT_FALSE(got->has_value()) << "frame " << i;
    } else {
      EXPECT_TRUE(got->has_value());
      if (got->has_value()) return **got;
    }
  }
  return {};
}

TEST(Sealed, SplitsAndJoinsAtThePartSize) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frame_sizes;
  } cases[] = {
      {0, {17}},
      {1, {18}},
      {kMaxPartData, {65535}},
      {kMaxPartData + 1, {65535, 18}},
      {2 * kMaxPartData, {65535, 65535}},
      {3 * kMaxPartData + 100, {65535, 65535, 65535, 117}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("message of " + std::to_string(c.size) + " bytes");
    Ciphers p = cipher_pair();
    Bytes message = pattern(c.size);
    auto frames = seal(p.computer, message);
    ASSERT_TRUE(frames);
    std::vector<std::size_t> sizes;
    for (const auto& f : *frames) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.frame_sizes);
    EXPECT_EQ(p.computer.sent_count(), c.frame_sizes.size());
    EXPECT_EQ(open_all(p.phone, *frames), message);
    EXPECT_EQ(p.phone.received_count(), c.frame_sizes.size());
    // The other direction by the same rules.
    auto back = seal(p.phone, message);
    ASSERT_TRUE(back);
    EXPECT_EQ(open_all(p.computer, *back), message);
  }
}

TEST(Sealed, OpeningAllocatesOnlyTheMessageAtItsFullSize) {
  // A reassembly buffer grown as the parts arrive copies the data again at every growth, and fresh memory costs
  // a page fault per page at its first touch: opening large messages was several times slower than sealing them.
  // From the second message on, the only block of more than a page that opening takes is the message itself.
  for (std::size_t size : {kMaxPartData, 2 * kMaxPartData + 1, std::size_t{1} << 20, 32 * kMaxPartData}) {
    SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
    Ciphers p = cipher_pair();
    const Bytes message = pattern(size);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("message " + std::to_string(round));
      auto frames = seal(p.computer, message);
      ASSERT_TRUE(frames);
      std::optional<Bytes> opened;
      large_blocks = {};
      large_blocks.armed = true;
      for (const auto& f : *frames) {
        auto got = open(p.phone, f);
        if (!got) break;
        opened = std::move(*got);
      }
      large_blocks.armed = false;
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, message);
      EXPECT_EQ(opened->capacity(), size);
      if (round == 2) {
        EXPECT_EQ(large_blocks.logged(), std::vector<std::size_t>{size});
      }
    }
  }
}

// A sender that keeps its part buffers between messages seals the next message into them: from the second message
// on it takes no block of more than a page, and each message opens to exactly its bytes, whatever the earlier
// message left in the buffers.
TEST(Sealed, SealingIntoKeptPartsTakesNoFreshMemory) {
  Ciphers p = cipher_pair();
  std::vector<Bytes> parts;
  const std::size_t sizes[] = {3 * kMaxPartData + 100, 1, 0, 2 * kMaxPartData - 5, kMaxPartData, 2 * kMaxPartData};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE("message " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
    const Bytes message = pattern(sizes[i]);
    large_blocks = {};
    large_blocks.armed = true;
    auto count = seal_into(p.computer, message, parts);
    large_blocks.armed = false;
    ASSERT_TRUE(count) << describe_error(count.error());
    if (i > 0) {
      EXPECT_EQ(large_blocks.logged(), std::vector<std::size_t>{});
    }
    EXPECT_EQ(open_all(p.phone, std::vector<Bytes>(parts.begin(), parts.begin() + *count)), message);
  }
}

// Every frame opens with a flag byte, 1 while more frames follow and 0 on the last, then its part of the message.
TEST(Sealed, EachFrameIsAMoreFlagThenItsPartOfTheMessage) {
  Ciphers p = cipher_pair();
  Bytes message = pattern(kMaxPartData + 1);
  auto frames = seal(p.computer, message);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  auto first = p.phone.transport().decrypt((*frames)[0]);
  auto second = p.phone.transport().decrypt((*frames)[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_EQ((*second)[0], 0);
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[1], message.back());
}

TEST(Sealed, TheLargestMessagePassesAndOneByteMoreIsRefusedWithoutUsingANonce) {
  Ciphers p = cipher_pair();
  Bytes message = pattern(kMaxSealedMessage);
  auto frames = seal(p.computer, message);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 513u);
  EXPECT_EQ(frames->back().size(), 9216u + 1 + kNoiseTag);
  EXPECT_EQ(open_all(p.phone, *frames), message);

  std::uint64_t nonce = p.computer.transport().sending().nonce();
  std::uint64_t sent = p.computer.sent_count();
  message.push_back(0);
  auto refused = seal(p.computer, message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HandshakeError::TooLarge);
  EXPECT_EQ(describe_error(refused.error()), "a message larger than one sealed message can carry");
  EXPECT_EQ(p.computer.transport().sending().nonce(), nonce);
  EXPECT_EQ(p.computer.sent_count(), sent);
}

TEST(Sealed, ReassemblyLimitCountsEveryDataByte) {
  // More parts with 32 MiB of data in all, then a last part with no data: one complete message. The same with
  // one data byte more anywhere is too large.
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("extra bytes " + std::to_string(extra));
    Ciphers p = cipher_pair();
    std::size_t left = kMaxSealedMessage + extra;
    Bytes part(1 + kMaxPartData, 0x5a);
    std::optional<HandshakeError> failure;
    while (left > 0 && !failure) {
      std::size_t n = std::min(left, kMaxPartData);
      part.resize(1 + n);
      part[0] = 1;
      auto got = open(p.phone, *seal_part(p.computer, part));
      if (!got) {
        failure = got.error();
      } else {
        EXPECT_FALSE(got->has_value());
      }
      left -= n;
    }
    if (!failure) {
      auto got = open(p.phone, *seal_part(p.computer, Bytes{0}));
      if (!got) {
        failure = got.error();
      } else {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->size(), kMaxSealedMessage);
      }
    }
    EXPECT_EQ(failure.has_value(), extra == 1);
    if (failure) {
      EXPECT_EQ(failure->kind, HandshakeError::TooLarge);
    }
  }
}

TEST(Sealed, MorePartsThatCarryLittleAreRefusedOnceWhatTheyHoldWouldPassTheLimit) {
  // More parts are held until their message is complete. Each once took a buffer of the largest part size
  // whatever it carried, and only data bytes were counted: parts without data were never refused, and a few
  // megabytes of them made the receiver hold gigabytes. What opening allocates (freed blocks included, so at
  // least what it holds) stays within the limit until the parts are refused.
  for (std::size_t data : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE("more parts of " + std::to_string(data) + " data bytes");
    Ciphers p = cipher_pair();
    Bytes plaintext(1 + data, 0x5a);
    plaintext[0] = 1;
    std::optional<HandshakeError> failure;
    large_blocks = {};
    while (!failure && large_blocks.all_bytes <= kMaxSealedHeld) {
      auto frame = seal_part(p.computer, plaintext);
      ASSERT_TRUE(frame);
      large_blocks.armed = true;
      auto got = open(p.phone, *frame);
      large_blocks.armed = false;
      if (!got) failure = got.error();
    }
    ASSERT_TRUE(failure) << "not refused after " << p.phone.received_count() << " parts holding "
                         << large_blocks.all_bytes << " bytes";
    EXPECT_EQ(failure->kind, HandshakeError::TooLarge);
    EXPECT_LE(large_blocks.all_bytes, kMaxSealedHeld);
  }
}

TEST(Sealed, OpeningRefusesBadFramesWithThePartsErrors) {
  struct Case {
    const char* name;
    Bytes plaintext;   // sealed by the phone; empty optional use of `raw` below
    Bytes raw;         // sent as is when not empty
    HandshakeError expected;
  } cases[] = {
      {"frame of 15 bytes", {}, Bytes(15), HandshakeError::protocol("a sealed message of an impossible size")},
      {"frame of 65,536 bytes", {}, Bytes(65536), HandshakeError::protocol("a sealed message of an impossible size")},
      {"frame of 16 bytes that authenticates", {}, {}, HandshakeError::protocol("an empty part")},
      {"flag 2", {2, 'x'}, {}, HandshakeError::protocol("a part that says neither more nor last")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ciphers p = cipher_pair();
    Bytes frame = !c.raw.empty() ? c.raw : *seal_part(p.phone, c.plaintext);
    auto got = open(p.computer, frame);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
  }
  EXPECT_EQ(describe_error(HandshakeError::protocol("an empty part")),
            "a message that does not follow the protocol: an empty part");
}

TEST(Sealed, AFlippedByteFailsWithEncryption) {
  Ciphers p = cipher_pair();
  auto frames = seal(p.phone, pattern(100));
  ASSERT_TRUE(frames);
  (*frames)[0][50] ^= 0x80;
  auto got = open(p.computer, (*frames)[0]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HandshakeError::Encryption);
  EXPECT_EQ(describe_error(got.error()), "the encryption refused the message");
}

TEST(Sealed, BadFlagDiscardsTheEarlierMoreParts) {
  Ciphers p = cipher_pair();
  ASSERT_FALSE(open(p.computer, *seal_part(p.phone, Bytes{1, 'a', 'b'}))->has_value());
  ASSERT_FALSE(open(p.computer, *seal_part(p.phone, Bytes{2, 'c'})));
  auto next = open(p.computer, *seal_part(p.phone, Bytes{0, 'd'}));
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(**next, (Bytes{'d'}));
}

TEST(Sealed, AnEmptyPartLeavesTheReassemblyBufferAsItWas) {
  Ciphers p = cipher_pair();
  ASSERT_FALSE(open(p.computer, *seal_part(p.phone, Bytes{1, 'a'}))->has_value());
  auto empty = open(p.computer, *seal_part(p.phone, Bytes{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), HandshakeError::protocol("an empty part"));
  auto got = open(p.computer, *seal_part(p.phone, Bytes{0, 'b'}));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, (Bytes{'a', 'b'}));
}

TEST(Sealed, AMorePartRunsIntoTheNextMessage) {
  Ciphers p = cipher_pair();
  ASSERT_FALSE(open(p.computer, *seal_part(p.phone, Bytes{1, 'a'}))->has_value());
  auto frames = seal(p.phone, Bytes{'b', 'c'});
  auto got = open(p.computer, (*frames)[0]);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, (Bytes{'a', 'b', 'c'}));
}

TEST(Sealed, PartPlaintextOverTheLimitIsTooLarge) {
  Ciphers p = cipher_pair();
  auto got = seal_part(p.computer, Bytes(kMaxPartPlaintext + 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HandshakeError::TooLarge);
  EXPECT_TRUE(seal_part(p.computer, Bytes(kMaxPartPlaintext)));
}

TEST(Sealed, BothSidesRekeyAfterEveryTenThousandParts) {
  // Sealing: the 10,000th part goes under the old key and the 10,001st under the new one. A peer that never
  // rekeys reads the first 10,000 and fails on the next.
  Transports t = handshake_pair();
  SessionCipher computer(std::move(t.computer));
  NoiseTransport& plain_phone = t.phone;
  const Bytes message = {'m'};
  for (std::uint64_t i = 1; i <= kRekeyInterval; ++i) {
    auto frames = seal(computer, message);
    ASSERT_TRUE(frames);
    ASSERT_TRUE(plain_phone.decrypt((*frames)[0])) << "part " << i;
  }
  auto frames = seal(computer, message);
  ASSERT_TRUE(frames);
  auto late = plain_phone.decrypt((*frames)[0]);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HandshakeError::Encryption);

  // A peer that does rekey keeps reading through two rekeys, in both directions.
  Ciphers p = cipher_pair();
  for (std::uint64_t i = 1; i <= 2 * kRekeyInterval + 5; ++i) {
    auto a = seal(p.computer, message);
    auto got = open(p.phone, (*a)[0]);
    ASSERT_TRUE(got && got->has_value()) << "part " << i;
    auto b = seal(p.phone, message);
    auto back = open(p.computer, (*b)[0]);
    ASSERT_TRUE(back && back->has_value()) << "part " << i;
  }
  EXPECT_EQ(p.computer.sent_count(), 2 * kRekeyInterval + 5);
  EXPECT_EQ(p.computer.received_count(), 2 * kRekeyInterval + 5);

  // Opening: a sender that never rekeys is refused at its 10,001st part.
  Transports u = handshake_pair();
  SessionCipher receiver(std::move(u.computer));
  for (std::uint64_t i = 1; i <= kRekeyInterval; ++i) {
    auto part = u.phone.encrypt(Bytes{0, 'x'});
    ASSERT_TRUE(open(receiver, *part)) << "part " << i;
  }
  auto refused = open(receiver, *u.phone.encrypt(Bytes{0, 'x'}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_error(refused.error()), "the encryption refused the message");
}

TEST(Sealed, AUsedUpSendingNonceIsAnEncryptionError) {
  Ciphers p = cipher_pair();
  p.computer.transport().sending().set_nonce(~std::uint64_t{0});
  auto got = seal(p.computer, Bytes{'x'});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HandshakeError::Encryption);
}

}  // namespace
}  // namespace handshake
