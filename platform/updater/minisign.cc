#include "platform/updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

#include "base/kit/text.h"

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of `text`, each without its line feed and a carriage return before it. A last line without a
// line feed is kept too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<std::size_t>(i)];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(n));
  return buf;
}

kit::Result<PublicKey> read_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() != 2) return kit::error("the public key file must have two lines");
  if (!lines[0].starts_with(kUntrusted)) return kit::error("the public key file must start with an untrusted comment");
  auto raw = kit::base64_decode(lines[1]);
  if (!raw) return kit::error("the public key line is not base64: " + raw.error_text());
  if (raw->size() != 42) return kit::error("the public key line must hold 42 bytes");
  if (raw->compare(0, 2, "Ed") != 0) return kit::error("the public key is not an Ed25519 key");
  PublicKey key;
  for (std::size_t i = 0; i < 8; ++i) key.id[i] = static_cast<std::uint8_t>((*raw)[2 + i]);
  for (std::size_t i = 0; i < 32; ++i) key.key[i] = static_cast<std::uint8_t>((*raw)[10 + i]);
  return key;
}

kit::Result<PublicKey> read_public_key_base64(std::string_view text) {
  auto file = kit::base64_decode(text);
  if (!file) return kit::error("the public key is not base64: " + file.error_text());
  return read_public_key(*file);
}

kit::Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file) {
  auto damaged = [](std::string why) { return kit::error("the signature is not a minisign signature: " + why); };
  if (!sodium_ready()) return kit::error("the signature check could not start");
  auto lines = lines_of(signature_file);
  if (lines.size() != 4) return damaged("it must have four lines");
  if (!lines[0].starts_with(kUntrusted)) return damaged("it must start with an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return damaged("its third line must be the trusted comment");
  auto sig = kit::base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return damaged("the signature line must be the base64 of 74 bytes");
  auto global = kit::base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return damaged("the last line must be the base64 of 64 bytes");

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return damaged("the signature algorithm is unknown");
  std::array<std::uint8_t, 8> id{};
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>((*sig)[2 + i]);
  if (id != key.id) return kit::error("the package was signed by another key (key " + key_id_text(id) + ")");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int bad;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size(), key.key.data());
  }
  if (bad != 0) return kit::error("the signature does not match the package");

  // The trusted comment is signed together with the signature itself.
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return kit::error("the signature's trusted comment was changed");
  return std::string(comment);
}

}  // namespace minisign
