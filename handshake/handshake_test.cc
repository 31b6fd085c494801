#include "handshake/handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "handshake/sealed.h"
#include "base/json/json.h"
#include "base/kit/text.h"

namespace handshake {
namespace {

Identity identity_of(std::uint8_t fill) {
  Seed s{};
  s.fill(fill);
  return identity_from_seed(s);
}

std::string b64(ByteView bytes) { return kit::base64url_encode(bytes); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The phone's side, as a test drives it: the XX initiator with its own identity.
class TestPhone {
 public:
  explicit TestPhone(const Identity& id, ByteView prologue = prologue_bytes()) : id_(id) {
    hs_.emplace(*NoiseHandshake::start({NoiseRole::Initiator, prologue, id.noise_private(), std::nullopt}));
  }
  NoiseHandshake& noise() { return *hs_; }

  // A well-formed introduction signed over this phone's Noise key, as members to adjust.
  json::Value payload() const {
    return json::Value{{"v", 1},
                       {"identity", b64(id_.public_key())},
                       {"sig", b64(sign_noise_key(id_))},
                       {"name", "Test phone"},
                       {"platform", "android"}};
  }

 private:
  const Identity& id_;
  std::optional<NoiseHandshake> hs_;
};

// The computer's side: the responder with this module's introduction.
struct Computer {
  const Identity& id;
  std::string name = "desk";
  NoiseHandshake hs = *NoiseHandshake::start({NoiseRole::Responder, prologue_bytes(), id.noise_private(),
                                              std::nullopt});
  Bytes message2() {
    return *hs.write_message(introduction({kPairingVersion, b64(id.public_key()), b64(sign_noise_key(id)), name}));
  }
};

// Messages 1 and 2 between the two sides; message 3's frame is left to the test.
void first_two(TestPhone& phone, Computer& computer) {
  auto m1 = phone.noise().write_message({});
  ASSERT_TRUE(m1);
  auto p1 = computer.hs.read_message(*m1);
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->empty());
  auto p2 = phone.noise().read_message(computer.message2());
  ASSERT_TRUE(p2) << describe_error(p2.error());
}

Result<PhoneIntroduction> run_with_payload(const Identity& phone_id, const Identity& computer_id,
                                           const std::string& payload_text) {
  TestPhone phone(phone_id);
  Computer computer{computer_id};
  first_two(phone, computer);
  auto m3 = phone.noise().write_message(text_bytes(payload_text));
  EXPECT_TRUE(m3);
  return read_phone_payload(std::move(computer.hs), *m3);
}

TEST(Introduction, DesktopIntroductionIsCompactInItsOrder) {
  Bytes text = introduction({1, "AAA", "BBB", "desk \"one\"\\\n\x7f\xc3\xa9"});
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "{\"v\":1,\"identity\":\"AAA\",\"sig\":\"BBB\",\"name\":\"desk \\\"one\\\"\\\\\\n\x7f\xc3\xa9\"}");
}

TEST(Handshake, PhoneAndComputerFinishWithIntroductionsAndExchangeSealedMessages) {
  Identity phone_id = identity_of(1), computer_id = identity_of(2);
  TestPhone phone(phone_id);
  Computer computer{computer_id};
  auto m1 = phone.noise().write_message({});
  ASSERT_TRUE(m1);
  ASSERT_TRUE(computer.hs.read_message(*m1));
  auto p2 = phone.noise().read_message(computer.message2());
  ASSERT_TRUE(p2);

  // The phone checks the desktop's introduction against the key the handshake showed it.
  auto intro = json::parse(std::string_view(reinterpret_cast<const char*>(p2->data()), p2->size()));
  ASSERT_TRUE(intro);
  EXPECT_EQ((*intro)["v"], 1);
  EXPECT_EQ((*intro)["name"], "desk");
  auto identity = kit::base64url_decode((*intro)["identity"].get<std::string>());
  auto sig = kit::base64url_decode((*intro)["sig"].get<std::string>());
  ASSERT_TRUE(identity && sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(verify_key_signature(text_bytes(*identity), *phone.noise().remote_static(), text_bytes(*sig)));
  EXPECT_EQ(*phone.noise().remote_static(), computer_id.noise_public());

  json::Value payload = phone.payload();
  auto token = Key{};
  token.fill(0x77);
  payload["token"] = b64(token);
  payload["push"] = "push-id";
  auto m3 = phone.noise().write_message(text_bytes(json::write(payload)));
  ASSERT_TRUE(m3);
  auto got = read_phone_payload(std::move(computer.hs), *m3);
  ASSERT_TRUE(got) << describe_error(got.error());
  EXPECT_EQ(got->payload.identity, phone_id.public_key());
  EXPECT_EQ(got->payload.name, "Test phone");
  EXPECT_EQ(got->payload.platform, "android");
  EXPECT_EQ(got->payload.token, token);
  EXPECT_EQ(got->payload.push, "push-id");

  SessionCipher desk(std::move(got->transport));
  SessionCipher handset(*std::move(phone.noise()).into_transport());
  auto out = seal(desk, text_bytes("{\"t\":\"ready\"}"));
  ASSERT_TRUE(out);
  auto in = open(handset, out->front());
  ASSERT_TRUE(in && in->has_value());
  EXPECT_EQ(**in, text_bytes("{\"t\":\"ready\"}"));
  auto back = seal(handset, text_bytes("hello"));
  auto heard = open(desk, back->front());
  ASSERT_TRUE(heard && heard->has_value());
  EXPECT_EQ(**heard, text_bytes("hello"));
}

TEST(Handshake, AFlippedByteInAnyMessageFailsWithTheEncryptionError) {
  Identity phone_id = identity_of(1), computer_id = identity_of(2);
  for (int victim = 1; victim <= 3; ++victim) {
    for (std::size_t at : {0, 17, 33, 64, 90, 200}) {
      SCOPED_TRACE("message " + std::to_string(victim) + " byte " + std::to_string(at));
      TestPhone phone(phone_id);
      Computer computer{computer_id};
      std::optional<HandshakeError> failure;
      auto flip = [&](Bytes m, int which) {
        if (which == victim) m[at % m.size()] ^= 0x20;
        return m;
      };
      Bytes m1 = flip(*phone.noise().write_message({}), 1);
      if (auto r = computer.hs.read_message(m1); !r) failure = r.error();
      if (!failure) {
        auto m2 = computer.hs.write_message(
            introduction({1, b64(computer_id.public_key()), b64(sign_noise_key(computer_id)), "desk"}));
        if (!m2) {
          failure = m2.error();
        } else if (auto r = phone.noise().read_message(flip(*m2, 2)); !r) {
          failure = r.error();
        }
      }
      if (!failure) {
        Bytes m3 = flip(*phone.noise().write_message(text_bytes(json::write(phone.payload()))), 3);
        if (auto r = read_phone_payload(std::move(computer.hs), m3); !r) failure = r.error();
      }
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(describe_error(*failure), "the encryption refused the message");
    }
  }
}

TEST(Handshake, APrologueMismatchFailsWithTheEncryptionError) {
  Identity phone_id = identity_of(1), computer_id = identity_of(2);
  const Bytes other = text_bytes("QelPair/1.1");
  TestPhone phone(phone_id, other);
  Computer computer{computer_id};
  ASSERT_TRUE(computer.hs.read_message(*phone.noise().write_message({})));
  auto read = phone.noise().read_message(computer.message2());
  ASSERT_FALSE(read);
  EXPECT_EQ(describe_error(read.error()), "the encryption refused the message");
}

// A signature whose S has the group order added: the same point equation, a non-canonical encoding.
Signature with_l_added(Signature sig) {
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(t);
    carry = t >> 8;
  }
  return sig;
}

TEST(Handshake, WrongSignaturesAreUnsigned) {
  Identity phone_id = identity_of(1), computer_id = identity_of(2), stranger = identity_of(3);
  Key neutral{};
  neutral[0] = 1;
  Signature neutral_sig{};  // R the neutral point, S = 0: the equation holds for a small-order key
  neutral_sig[0] = 1;
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  } cases[] = {
      {"signed by another identity", [&](json::Value& p) { p["identity"] = b64(stranger.public_key()); }},
      {"signature over another Noise key",
       [&](json::Value& p) { p["sig"] = b64(sign_noise_key(stranger)); p["identity"] = b64(stranger.public_key()); }},
      {"signature without the signing context",
       [&](json::Value& p) {
         Bytes m(phone_id.noise_public().begin(), phone_id.noise_public().end());
         std::uint8_t sk[64], pk[32], sig[64];
         crypto_sign_seed_keypair(pk, sk, phone_id.seed().data());
         crypto_sign_detached(sig, nullptr, m.data(), m.size(), sk);
         p["sig"] = b64(ByteView(sig, 64));
       }},
      {"the relay-register signature over the same key",
       [&](json::Value& p) { p["sig"] = b64(sign_relay_challenge(phone_id, phone_id.noise_public())); }},
      {"S with L added", [&](json::Value& p) { p["sig"] = b64(with_l_added(sign_noise_key(phone_id))); }},
      {"identity of small order",
       [&](json::Value& p) { p["identity"] = b64(neutral); p["sig"] = b64(neutral_sig); }},
      {"bad signature and empty name",
       [&](json::Value& p) { p["identity"] = b64(stranger.public_key()); p["name"] = ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value payload = TestPhone(phone_id).payload();
    c.change(payload);
    auto got = run_with_payload(phone_id, computer_id, json::write(payload));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HandshakeError::Unsigned);
    EXPECT_EQ(describe_error(got.error()), "an identity that did not sign the key it presented");
  }
}

TEST(Handshake, PhonePayloadChecksRunInOrderWithTheirTexts) {
  Identity phone_id = identity_of(1), computer_id = identity_of(2);
  const std::string id = b64(phone_id.public_key());
  const std::string name100(100, 'n');
  std::string wide100;
  for (int i = 0; i < 100; ++i) wide100 += "\xc3\xa9";  // 100 characters, 200 bytes
  struct Case {
    const char* name;
    std::function<std::string(json::Value)> make;
    std::string expected;  // "" = accepted
  } cases[] = {
      {"the well-formed payload", [](json::Value p) { return json::write(p); }, ""},
      {"version 2", [](json::Value p) { p["v"] = 2; return json::write(p); },
       "the other side speaks version 2 of the pairing protocol, and this one speaks 1"},
      {"version 0", [](json::Value p) { p["v"] = 0; return json::write(p); },
       "the other side speaks version 0 of the pairing protocol, and this one speaks 1"},
      {"version 256", [](json::Value p) { p["v"] = 256; return json::write(p); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"version -1", [](json::Value p) { p["v"] = -1; return json::write(p); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"version 1.0", [](json::Value p) { std::string t = json::write(p); return t.replace(t.find("\"v\":1"), 5, "\"v\":1.0"); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"version as a string", [](json::Value p) { p["v"] = "1"; return json::write(p); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"not JSON", [](json::Value) { return std::string("hello"); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"an empty payload", [](json::Value) { return std::string(); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"trailing text", [](json::Value p) { return json::write(p) + " x"; },
       "a message that does not follow the protocol: the phone's introduction"},
      {"trailing white space", [](json::Value p) { return json::write(p) + " \r\n"; }, ""},
      {"a second name member", [](json::Value p) { std::string t = json::write(p); return t.insert(1, "\"name\":\"x\","); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"missing platform", [](json::Value p) { p.erase("platform"); return json::write(p); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"push as a number", [](json::Value p) { p["push"] = 5; return json::write(p); },
       "a message that does not follow the protocol: the phone's introduction"},
      {"unknown nested member skipped",
       [](json::Value p) { p["extra"] = json::Value::parse(R"({"a":[1,{"b":[null,true]}],"c":{}})"); return json::write(p); },
       ""},
      {"nesting of 127 levels", [](json::Value p) {
         std::string t = json::write(p);
         return t.insert(1, "\"deep\":" + std::string(126, '[') + std::string(126, ']') + ",");
       }, ""},
      {"nesting of 128 levels", [](json::Value p) {
         std::string t = json::write(p);
         return t.insert(1, "\"deep\":" + std::string(127, '[') + std::string(127, ']') + ",");
       }, "a message that does not follow the protocol: the phone's introduction"},
      {"identity with padding", [&](json::Value p) { p["identity"] = id + "="; return json::write(p); },
       "a message that does not follow the protocol: the phone's identity"},
      {"identity with a + of the standard alphabet", [&](json::Value p) { p["identity"] = "+" + id.substr(1); return json::write(p); },
       "a message that does not follow the protocol: the phone's identity"},
      {"identity with a / of the standard alphabet", [&](json::Value p) { p["identity"] = id.substr(0, 20) + "/" + id.substr(21); return json::write(p); },
       "a message that does not follow the protocol: the phone's identity"},
      {"identity of 31 bytes", [&](json::Value p) { p["identity"] = b64(ByteView(phone_id.public_key()).first(31)); return json::write(p); },
       "a message that does not follow the protocol: the phone's identity"},
      {"signature of 63 bytes",
       [&](json::Value p) { p["sig"] = b64(ByteView(sign_noise_key(phone_id)).first(63)); return json::write(p); },
       "a message that does not follow the protocol: the phone's signature"},
      {"bad token before empty platform",
       [](json::Value p) { p["token"] = "abc"; p["platform"] = ""; return json::write(p); },
       "a message that does not follow the protocol: the pairing token"},
      {"empty token", [](json::Value p) { p["token"] = ""; return json::write(p); },
       "a message that does not follow the protocol: the pairing token"},
      {"null token and null push", [](json::Value p) { p["token"] = nullptr; p["push"] = nullptr; return json::write(p); }, ""},
      {"empty platform", [](json::Value p) { p["platform"] = ""; return json::write(p); },
       "a message that does not follow the protocol: the phone's platform"},
      {"platform of 33 characters", [](json::Value p) { p["platform"] = std::string(33, 'p'); return json::write(p); },
       "a message that does not follow the protocol: the phone's platform"},
      {"platform of 32 characters", [](json::Value p) { p["platform"] = std::string(32, 'p'); return json::write(p); }, ""},
      {"name of 100 characters in 200 bytes", [&](json::Value p) { p["name"] = wide100; return json::write(p); }, ""},
      {"name of 100 characters", [&](json::Value p) { p["name"] = name100; return json::write(p); }, ""},
      {"name of 101 characters", [&](json::Value p) { p["name"] = name100 + "n"; return json::write(p); },
       "a message that does not follow the protocol: the phone's name"},
      {"empty name", [](json::Value p) { p["name"] = ""; return json::write(p); },
       "a message that does not follow the protocol: the phone's name"},
      {"name that is not UTF-8", [](json::Value p) { std::string t = json::write(p); return t.replace(t.find("Test"), 4, "T\xff" "st"); },
       "a message that does not follow the protocol: the phone's introduction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_with_payload(phone_id, computer_id, c.make(TestPhone(phone_id).payload()));
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << describe_error(got.error());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(describe_error(got.error()), c.expected);
    }
  }
}

TEST(Handshake, PayloadMayArriveAsAnArrayInFieldOrder) {
  Identity phone_id = identity_of(1), computer_id = identity_of(2);
  json::Value p = TestPhone(phone_id).payload();
  json::Value array = {p["v"], p["identity"], p["sig"], p["name"], p["platform"]};
  auto got = run_with_payload(phone_id, computer_id, json::write(array));
  ASSERT_TRUE(got) << describe_error(got.error());
  EXPECT_FALSE(got->payload.token.has_value());
}

TEST(Handshake, BoundedTextAndPairingToken) {
  EXPECT_TRUE(bounded_text("a", 1, "x"));
  EXPECT_EQ(bounded_text("ab", 1, "the thing").error(), HandshakeError::protocol("the thing"));
  EXPECT_FALSE(bounded_text("", 5, "x"));
  Key k{};
  k.fill(0xa5);
  EXPECT_EQ(*pairing_token(b64(k)), k);
  std::string text = b64(k);
  EXPECT_EQ(text.size(), 43u);
  // The last character carries two unused bits; they must be zero.
  std::string loose = text;
  loose.back() = 'B';  // value 1: an unused bit set
  EXPECT_EQ(pairing_token(loose).error(), HandshakeError::protocol("the pairing token"));
}

TEST(HandshakeError, EveryVariantHasItsText) {
  struct Case {
    HandshakeError e;
    const char* text;
  } cases[] = {
      {HandshakeError::version_error(7), "the other side speaks version 7 of the pairing protocol, and this one speaks 1"},
      {HandshakeError::protocol("an empty opening"), "a message that does not follow the protocol: an empty opening"},
      {HandshakeError::encryption("secret reason"), "the encryption refused the message"},
      {HandshakeError::of(HandshakeError::Unsigned), "an identity that did not sign the key it presented"},
      {HandshakeError::of(HandshakeError::WrongComputer), "this is not the computer that was scanned or paired"},
      {HandshakeError::of(HandshakeError::TooLarge), "a message larger than one sealed message can carry"},
      {HandshakeError::randomness("no entropy"), "the system's randomness failed: no entropy"},
      {HandshakeError::of(HandshakeError::NotAPairingCode), "not a pairing code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_error(c.e), c.text);
    EXPECT_EQ(c.e.as_error().text, c.text);
  }
}

}  // namespace
}  // namespace handshake
