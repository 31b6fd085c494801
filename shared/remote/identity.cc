#include "shared/remote/identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/kit/files.h"
#include "base/kit/text.h"

namespace remote {
namespace {

constexpr const char* kReadFailure = "this computer's pairing identity could not be read: ";

// The whole file; nothing when it does not exist; the read failure's text otherwise.
kit::Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return kit::error(kReadFailure + kit::errno_text(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return kit::error(kReadFailure + kit::errno_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

kit::Result<handshake::Identity> create(const std::filesystem::path& path) {
  auto seed = handshake::new_seed();
  if (!seed) return seed.error().as_error();
  handshake::Identity identity = handshake::identity_from_seed(*seed);
  std::string text = kit::base64url_encode(*seed);
  // The seed is the computer's secret: only this user may read it, from the moment the file exists.
  auto written = kit::write_atomically(path, text, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!written) return written.error();
  return identity;
}

}  // namespace

kit::Result<handshake::Identity> load_identity(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / kIdentityFile;
  auto read = read_whole(path);
  if (!read) return read.error();
  if (!read->has_value()) return create(path);
  std::string& text = **read;
  if (kit::utf8_lossy(text) != text) return kit::error(std::string(kReadFailure) + "stream did not contain valid UTF-8");
  auto seed = kit::base64url_decode(kit::trim(text));
  OPENSSL_cleanse(text.data(), text.size());
  if (!seed || seed->size() != handshake::Seed().size()) {
    return kit::error("this computer's pairing identity is damaged");
  }
  handshake::Seed bytes{};
  std::copy(seed->begin(), seed->end(), bytes.begin());
  OPENSSL_cleanse(seed->data(), seed->size());
  handshake::Identity identity = handshake::identity_from_seed(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return identity;
}

}  // namespace remote
