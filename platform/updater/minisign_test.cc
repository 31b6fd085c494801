#include "platform/updater/minisign.h"

#include <gtest/gtest.h>

#include "peers/updates/signing.h"
#include "platform/process/process.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/machine/machine.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using update_standin::KeyPair;

// The signature file with line `index` (0-based) replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < file.size();) {
    std::size_t end = file.find('\n', at);
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  lines[index] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, ChecksTheSignatureOfThePackageAndItsComment) {
  KeyPair keys = update_standin::make_key_pair();
  KeyPair other = update_standin::make_key_pair();
  auto key = minisign::read_public_key_base64(update_standin::public_key_config(keys));
  ASSERT_TRUE(key) << key.error_text();
  const std::string package = "#!/bin/sh\necho new\n";
  const std::string good = update_standin::sign(keys, package);
  std::string forged_line = update_standin::sign(other, package);
  forged_line = forged_line.substr(forged_line.find('\n') + 1);
  forged_line = forged_line.substr(0, forged_line.find('\n'));
  // Another key's signature line under this key's id: the id matches, the signature does not.
  auto raw = *kit::base64_decode(forged_line);
  for (std::size_t i = 0; i < 8; ++i) raw[2 + i] = static_cast<char>(keys.id[i]);

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"prehashed", package, good, nullptr},
      {"legacy", package, update_standin::sign(keys, package, false), nullptr},
      {"carriage returns", package, [&] {
         std::string crlf;
         for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), nullptr},
      {"empty package", "", update_standin::sign(keys, ""), nullptr},
      {"one byte changed", "#!/bin/sh\necho nEw\n", good, "the signature does not match the package"},
      {"one byte missing", package.substr(1), good, "the signature does not match the package"},
      {"another key", package, update_standin::sign(other, package), "the package was signed by another key (key "},
      {"another key under this id", package, with_line(good, 1, kit::base64_encode(raw)),
       "the signature does not match the package"},
      {"comment changed", package, with_line(good, 2, "trusted comment: timestamp:1\tfile:package"),
       "the signature's trusted comment was changed"},
      {"three lines", package, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "the signature is not a minisign signature: it must have four lines"},
      {"not base64", package, with_line(good, 1, "not base64!"), "the signature is not a minisign signature"},
      {"unknown algorithm", package, with_line(good, 1, kit::base64_encode("Xy" + raw.substr(2))),
       "the signature is not a minisign signature: the signature algorithm is unknown"},
      {"empty", package, "", "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = minisign::verify(*key, c.message, c.signature);
    if (!c.error) {
      EXPECT_TRUE(verified) << verified.error_text();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_TRUE(verified.error_text().starts_with(c.error)) << verified.error_text();
    }
  }
}

TEST(Minisign, ReadsThePublicKeyInTheConfigurationsForm) {
  KeyPair keys = update_standin::make_key_pair();
  std::string config = update_standin::public_key_config(keys);
  EXPECT_EQ(config.size(), 152u);
  auto key = minisign::read_public_key_base64(config);
  ASSERT_TRUE(key) << key.error_text();
  EXPECT_EQ(key->id, keys.id);
  EXPECT_EQ(key->key, keys.public_key);
  EXPECT_NE(update_standin::public_key_file(keys).find(minisign::key_id_text(keys.id)), std::string::npos);

  std::string file = update_standin::public_key_file(keys);
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  std::string raw = *kit::base64_decode(key_line);
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"not base64", "@@@@", "the public key is not base64"},
      {"one line", kit::base64_encode(key_line + "\n"), "the public key file must have two lines"},
      {"no comment", kit::base64_encode("comment\n" + key_line + "\n"), "the public key file must start with"},
      {"short key", kit::base64_encode("untrusted comment: k\n" + kit::base64_encode(raw.substr(1)) + "\n"),
       "the public key line must hold 42 bytes"},
      {"not Ed25519", kit::base64_encode("untrusted comment: k\n" + kit::base64_encode("RS" + raw.substr(2)) + "\n"),
       "the public key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = minisign::read_public_key_base64(c.text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error_text().starts_with(c.error)) << read.error_text();
  }
}

// Runs minisign with `args`; its exit code.
int run_minisign(const fs::path& program, std::vector<std::string> args) {
  auto child = proc::start(proc::Command{.program = program, .args = std::move(args)});
  if (!child) return -1;
  auto exit = child->wait(std::chrono::milliseconds(20000));
  return exit && *exit ? (*exit)->code : -1;
}

// Keys and signatures made by the minisign program read here, and ours read there.
TEST(Minisign, SpeaksTheSameFormatAsTheMinisignProgram) {
  auto program = machine::find_program("minisign");
  ASSERT_TRUE(program) << "minisign is not installed (scripts/setup installs it)";
  tests::TempDir dir;
  fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", package = dir.path() / "package";
  ASSERT_TRUE(kit::write_file(package, "the new executable"));
  ASSERT_EQ(run_minisign(*program, {"-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
  ASSERT_EQ(run_minisign(*program, {"-S", "-s", sec.string(), "-m", package.string(), "-t", "version 0.2.0"}), 0);
  auto pub_file = kit::read_file(pub);
  auto sig_file = kit::read_file(dir.path() / "package.minisig");
  ASSERT_TRUE(pub_file && sig_file);
  auto key = minisign::read_public_key_base64(kit::base64_encode(*pub_file));
  ASSERT_TRUE(key) << key.error_text();
  auto comment = minisign::verify(*key, "the new executable", *sig_file);
  ASSERT_TRUE(comment) << comment.error_text();
  EXPECT_EQ(*comment, "version 0.2.0");  // the trusted comment, as signed
  EXPECT_FALSE(minisign::verify(*key, "the new executable!", *sig_file));

  KeyPair ours = update_standin::make_key_pair();
  ASSERT_TRUE(kit::write_file(pub, update_standin::public_key_file(ours)));
  ASSERT_TRUE(kit::write_file(dir.path() / "package.minisig", update_standin::sign(ours, "the new executable")));
  EXPECT_EQ(run_minisign(*program, {"-V", "-q", "-p", pub.string(), "-m", package.string()}), 0);
  ASSERT_TRUE(kit::write_file(dir.path() / "package.minisig", update_standin::sign(ours, "the new executable", false)));
  EXPECT_EQ(run_minisign(*program, {"-V", "-q", "-l", "-p", pub.string(), "-m", package.string()}), 0);
  ASSERT_TRUE(kit::write_file(package, "another executable"));
  EXPECT_NE(run_minisign(*program, {"-V", "-q", "-p", pub.string(), "-m", package.string()}), 0);
}

}  // namespace
