#include "handshake/noise.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kit/text.h"

namespace handshake {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Bytes from_hex(const std::string& hex) {
  Bytes out;
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Key key_from_hex(const std::string& hex) {
  Bytes b = from_hex(hex);
  Key k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// The protocol name a vector stands for: `protocol_name`, or a `name` that is one, or its four parts.
std::string protocol_of(const Json& v) {
  if (v.contains("protocol_name")) return v["protocol_name"].get<std::string>();
  if (v.contains("name") && v["name"].get<std::string>().rfind("Noise_", 0) == 0) return v["name"];
  if (v.contains("pattern") && v.contains("dh") && v.contains("cipher") && v.contains("hash")) {
    return "Noise_" + v["pattern"].get<std::string>() + "_" + v["dh"].get<std::string>() + "_" +
           v["cipher"].get<std::string>() + "_" + v["hash"].get<std::string>();
  }
  return "(unnamed)";
}

// Why this build cannot run a vector, or "" when it can.
std::string unsupported(const Json& v) {
  std::string name = protocol_of(v);
  if (name != kNoiseProtocol) return name;
  for (const char* psk : {"init_psks", "resp_psks"}) {
    if (v.contains(psk) && !v[psk].empty()) return name + " with pre-shared keys";
  }
  for (const char* remote : {"init_remote_static", "resp_remote_static"}) {
    if (v.contains(remote) && !v[remote].is_null()) return name + " with a known remote static key";
  }
  if (v.value("fallback", false) || v.contains("fallback_pattern")) return name + " with fallback";
  return "";
}

// Runs one vector through an initiator and a responder: every ciphertext must come out byte for byte, every
// payload must be read back, handshake and transport messages alike.
void run_vector(const Json& v) {
  Bytes init_prologue = from_hex(v.value("init_prologue", ""));
  Bytes resp_prologue = from_hex(v.value("resp_prologue", ""));
  auto initiator = NoiseHandshake::start({NoiseRole::Initiator, init_prologue, key_from_hex(v["init_static"]),
                                          key_from_hex(v["init_ephemeral"])});
  auto responder = NoiseHandshake::start({NoiseRole::Responder, resp_prologue, key_from_hex(v["resp_static"]),
                                          key_from_hex(v["resp_ephemeral"])});
  ASSERT_TRUE(initiator);
  ASSERT_TRUE(responder);
  const Json& messages = v["messages"];
  ASSERT_GE(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("handshake message " + std::to_string(i));
    Bytes payload = from_hex(messages[i]["payload"]);
    Bytes expected = from_hex(messages[i]["ciphertext"]);
    NoiseHandshake& writer = i % 2 == 0 ? *initiator : *responder;
    NoiseHandshake& reader = i % 2 == 0 ? *responder : *initiator;
    auto wire = writer.write_message(payload);
    ASSERT_TRUE(wire) << describe_error(wire.error()) << " " << wire.error().detail;
    EXPECT_EQ(kit::hex_encode(*wire), kit::hex_encode(expected));
    auto read = reader.read_message(expected);
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_EQ(kit::hex_encode(*read), kit::hex_encode(payload));
  }
  ASSERT_TRUE(initiator->is_finished());
  ASSERT_TRUE(responder->is_finished());
  EXPECT_EQ(initiator->remote_static(), responder->local_static_public());
  EXPECT_EQ(responder->remote_static(), initiator->local_static_public());
  if (v.contains("handshake_hash")) {
    EXPECT_EQ(kit::hex_encode(initiator->handshake_hash()), v["handshake_hash"].get<std::string>());
    EXPECT_EQ(kit::hex_encode(responder->handshake_hash()), v["handshake_hash"].get<std::string>());
  }
  auto init_t = std::move(*initiator).into_transport();
  auto resp_t = std::move(*responder).into_transport();
  ASSERT_TRUE(init_t);
  ASSERT_TRUE(resp_t);
  for (std::size_t i = 3; i < messages.size(); ++i) {
    SCOPED_TRACE("transport message " + std::to_string(i));
    Bytes payload = from_hex(messages[i]["payload"]);
    Bytes expected = from_hex(messages[i]["ciphertext"]);
    NoiseTransport& writer = i % 2 == 0 ? *init_t : *resp_t;
    NoiseTransport& reader = i % 2 == 0 ? *resp_t : *init_t;
    auto wire = writer.encrypt(payload);
    ASSERT_TRUE(wire);
    EXPECT_EQ(kit::hex_encode(*wire), kit::hex_encode(expected));
    auto read = reader.decrypt(expected);
    ASSERT_TRUE(read);
    EXPECT_EQ(kit::hex_encode(*read), kit::hex_encode(payload));
  }
}

// The folder holding `noise/*.json`: QEL_TESTDATA from the environment, else the one the build was configured with.
fs::path testdata_folder() {
  const char* dir = std::getenv("QEL_TESTDATA");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(QEL_TESTDATA_DIR);
}

std::vector<fs::path> vector_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(testdata_folder() / "noise", ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (const char* extra = std::getenv("NOISE_VECTORS"); extra != nullptr && *extra != '\0') files.emplace_back(extra);
  return files;
}

TEST(NoiseVectors, ReproducesEveryPublishedVector) {
  auto files = vector_files();
  ASSERT_FALSE(files.empty()) << "no vector files: " << (testdata_folder() / "noise").string()
                               << " holds no *.json (QEL_TESTDATA names the folder above it)";
  int ran = 0, skipped = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file);
    ASSERT_TRUE(in) << "cannot open " << file;
    std::stringstream text;
    text << in.rdbuf();
    Json doc = Json::parse(text.str());
    const Json& vectors = doc.contains("vectors") ? doc["vectors"] : doc;
    ASSERT_TRUE(vectors.is_array());
    for (const auto& v : vectors) {
      if (std::string why = unsupported(v); !why.empty()) {
        ++skipped;
        std::printf("skipped, not supported here: %s\n", why.c_str());
        continue;
      }
      SCOPED_TRACE(protocol_of(v) + " #" + std::to_string(ran));
      run_vector(v);
      ++ran;
    }
  }
  std::printf("noise vectors: %d run, %d skipped\n", ran, skipped);
  EXPECT_GT(ran, 0);
}

// Two fresh sides that finish the handshake and talk both ways.
struct Pair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
};

Pair start_pair(ByteView init_prologue, ByteView resp_prologue) {
  Key si{}, sr{};
  si.fill(7);
  sr.fill(9);
  return Pair{*NoiseHandshake::start({NoiseRole::Initiator, init_prologue, si, std::nullopt}),
              *NoiseHandshake::start({NoiseRole::Responder, resp_prologue, sr, std::nullopt})};
}

const Bytes kTestPrologue = {'p', 'r', 'o'};

TEST(NoiseHandshake, FreshKeysFinishAndCarryTransportBothWays) {
  Pair p = start_pair(kTestPrologue, kTestPrologue);
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(p.responder.read_message(*m1));
  const Bytes hello = {'h', 'i'};
  auto m2 = p.responder.write_message(hello);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 32u + 48u + hello.size() + 16u);
  EXPECT_EQ(*p.initiator.read_message(*m2), hello);
  auto m3 = p.initiator.write_message({});
  ASSERT_TRUE(m3);
  ASSERT_TRUE(p.responder.read_message(*m3));
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
  auto a = std::move(p.initiator).into_transport();
  auto b = std::move(p.responder).into_transport();
  ASSERT_TRUE(a && b);
  const Bytes ping = {1, 2, 3};
  EXPECT_EQ(*b->decrypt(*a->encrypt(ping)), ping);
  EXPECT_EQ(*a->decrypt(*b->encrypt(ping)), ping);
}

TEST(NoiseHandshake, FlippedByteInAnyMessageFailsWithEncryption) {
  // A flipped byte of message 1 changes the hash that message 2 is bound to; messages 2 and 3 fail at once.
  for (int victim = 0; victim < 3; ++victim) {
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{40}, std::size_t{1000}}) {
      SCOPED_TRACE("message " + std::to_string(victim) + " byte " + std::to_string(at));
      Pair p = start_pair(kTestPrologue, kTestPrologue);
      NoiseHandshake* sides[2] = {&p.initiator, &p.responder};
      bool failed = false;
      for (int i = 0; i < 3 && !failed; ++i) {
        auto wire = sides[i % 2]->write_message(Bytes{'x'});
        ASSERT_TRUE(wire);
        if (i == victim) (*wire)[at % wire->size()] ^= 0x01;
        auto read = sides[1 - i % 2]->read_message(*wire);
        if (!read) {
          EXPECT_EQ(read.error().kind, HandshakeError::Encryption);
          failed = true;
        }
      }
      EXPECT_TRUE(failed);
    }
  }
}

TEST(NoiseHandshake, PrologueMismatchFailsAtMessageTwo) {
  const Bytes other = {'o', 't', 'h'};
  Pair p = start_pair(kTestPrologue, other);
  ASSERT_TRUE(p.responder.read_message(*p.initiator.write_message({})));
  auto m2 = p.responder.write_message({});
  ASSERT_TRUE(m2);
  auto read = p.initiator.read_message(*m2);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, HandshakeError::Encryption);
  EXPECT_EQ(describe_error(read.error()), "the encryption refused the message");
}

TEST(NoiseHandshake, OutOfTurnAndAfterFailureRefuse) {
  Pair p = start_pair(kTestPrologue, kTestPrologue);
  EXPECT_FALSE(p.responder.write_message({}));
  EXPECT_FALSE(p.initiator.read_message(Bytes(32)));
  Pair q = start_pair(kTestPrologue, kTestPrologue);
  EXPECT_FALSE(q.responder.read_message(Bytes(31)));  // too short for an ephemeral key
  EXPECT_FALSE(q.responder.read_message(*q.initiator.write_message({})));  // spent after the failure
  Pair r = start_pair(kTestPrologue, kTestPrologue);
  EXPECT_FALSE(std::move(r.initiator).into_transport());
}

TEST(NoiseHandshake, MessageOverTheNoiseLimitIsRefused) {
  Pair p = start_pair(kTestPrologue, kTestPrologue);
  EXPECT_TRUE(p.initiator.write_message(Bytes(kNoiseMaxMessage - 32)));
  Pair q = start_pair(kTestPrologue, kTestPrologue);
  EXPECT_FALSE(q.initiator.write_message(Bytes(kNoiseMaxMessage - 31)));
  Pair r = start_pair(kTestPrologue, kTestPrologue);
  EXPECT_FALSE(r.responder.read_message(Bytes(kNoiseMaxMessage + 1)));
}

TEST(CipherState, RekeyFollowsTheDefinitionAndKeepsTheNonce) {
  // The new key is ENCRYPT(k, 2^64 - 1, empty, 32 zero bytes) cut to 32 bytes: the ChaCha20 keystream block 1
  // under the nonce 00000000 ffffffffffffffff. The expected keys were computed outside this code base, by a plain
  // ChaCha20 written from RFC 8439 (checked against its block test vector) and by libsodium's AEAD.
  struct Case {
    const char* key;
    int rekeys;
    const char* expected;
  } cases[] = {
      {"0303030303030303030303030303030303030303030303030303030303030303", 1,
       "5d45ff131e405aa5ec17a15c32d1ee605bf7448f55aad6a61fa465e662d20a51"},
      {"0000000000000000000000000000000000000000000000000000000000000000", 1,
       "25ce5d37df19f3783185f2ffd5ab17fa3397c212f02d62fb1733e0b875b74c58"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1,
       "50835543a205b22c9323f2022bc4f67d838f90e61d5ccf33c4513e01f85b5042"},
      {"0303030303030303030303030303030303030303030303030303030303030303", 2,
       "22ecae29f4dee23bf9cc7fcb82eafeed2e7f073696ac7eabdde419dacec24328"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " rekeyed " + std::to_string(c.rekeys) + " times");
    CipherState a(key_from_hex(c.key));
    a.set_nonce(5);
    for (int i = 0; i < c.rekeys; ++i) ASSERT_TRUE(a.rekey());
    EXPECT_EQ(a.nonce(), 5u);
    // The rekeyed state encrypts exactly as a fresh state with the expected key, at the same nonce.
    CipherState expected(key_from_hex(c.expected)), old(key_from_hex(c.key));
    expected.set_nonce(5);
    old.set_nonce(5);
    const Bytes msg = {1, 2, 3};
    auto got = a.encrypt({}, msg);
    ASSERT_TRUE(got);
    EXPECT_EQ(kit::hex_encode(*got), kit::hex_encode(*expected.encrypt({}, msg)));
    EXPECT_NE(*got, *old.encrypt({}, msg));
  }
}

TEST(CipherState, ReservedNonceCannotEncryptOrDecrypt) {
  Key k{};
  CipherState c(k);
  c.set_nonce(~std::uint64_t{0});
  auto e = c.encrypt({}, Bytes{1});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, HandshakeError::Encryption);
  EXPECT_FALSE(c.decrypt({}, Bytes(17)));
}

}  // namespace
}  // namespace handshake
