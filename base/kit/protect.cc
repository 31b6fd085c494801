#include "base/kit/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "base/kit/files.h"
#include "base/kit/random.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

// A zero byte first: no text file, JSON or otherwise, starts like this.
constexpr std::string_view kHeader("\0QELPROT1", 9);
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The text of OpenSSL's error queue (which is emptied), after `what`.
std::string crypto_error(const char* what) {
  std::string text = what;
  unsigned long code = 0;
  bool first = true;
  char buf[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

fs::path key_path(const fs::path& data_folder) { return data_folder / kProtectionKeyFile; }

// The key in the key file; none (no error) when the file does not exist.
Result<std::optional<std::string>> load_key(const fs::path& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return error("the protection key " + file.string() + " could not be read: " + errno_text(errno));
  }
  Result<std::string> bytes = read_file(file);
  if (!bytes) return error("the protection key " + file.string() + " could not be read: " + bytes.error_text());
  if (bytes->size() != kKeySize)
    return error("the protection key " + file.string() + " is damaged (it should hold 32 bytes)");
  return std::optional<std::string>(std::move(*bytes));
}

// Writes a new random key beside the key file and links it into place, so that the file appears whole or not at
// all and a key made at the same moment elsewhere wins over ours rather than replacing it.
Result<std::string> make_key(const fs::path& data_folder) {
  fs::path file = key_path(data_folder);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = load_key(file);
    if (!existing) return existing.error();
    if (*existing) return std::move(**existing);

    std::array<std::uint8_t, kKeySize> drawn{};
    if (auto s = fill_random(drawn); !s) return error("the protection key could not be made: " + s.error_text());
    auto suffix = random_token(8);
    if (!suffix) return error("the protection key could not be made: " + suffix.error_text());
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    if (ec) return error("the protection key could not be made: " + errno_text(ec));
    fs::path temp = data_folder / ("." + std::string(kProtectionKeyFile) + "." + *suffix);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return error("the protection key could not be made: " + errno_text(errno));
    ssize_t n = ::write(fd, drawn.data(), drawn.size());
    int e = n == static_cast<ssize_t>(drawn.size()) ? 0 : (n < 0 ? errno : EIO);
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    ::close(fd);
    if (e == 0 && ::link(temp.c_str(), file.c_str()) != 0) e = errno;
    ::unlink(temp.c_str());
    if (e == 0) return std::string(reinterpret_cast<const char*>(drawn.data()), drawn.size());
    if (e != EEXIST) return error("the protection key could not be made: " + errno_text(e));
    // Someone else made it first: use theirs.
  }
  return error("the protection key could not be made: it kept changing while it was read");
}

}  // namespace

bool is_protected(std::string_view bytes) { return bytes.starts_with(kHeader); }

Result<std::string> protect(const fs::path& data_folder, std::string_view plain) {
  auto key = make_key(data_folder);
  if (!key) return key.error();
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (auto s = fill_random(nonce); !s) return s.error();

  Cipher c(EVP_CIPHER_CTX_new());
  if (!c) return error(crypto_error("AES-256-GCM"));
  const auto* k = reinterpret_cast<const unsigned char*>(key->data());
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k, nonce.data()) != 1)
    return error(crypto_error("AES-256-GCM"));
  int n = 0;
  if (EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kHeader.data()),
                        static_cast<int>(kHeader.size())) != 1)
    return error(crypto_error("AES-256-GCM"));

  std::string out(kHeader);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::size_t body = out.size();
  out.resize(body + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + body);
  if (EVP_EncryptUpdate(c.get(), dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return error(crypto_error("AES-256-GCM"));
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.get(), dst + n, &tail) != 1) return error(crypto_error("AES-256-GCM"));
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1)
    return error(crypto_error("AES-256-GCM"));
  return out;
}

Result<std::string> unprotect(const fs::path& data_folder, std::string_view bytes) {
  if (!is_protected(bytes)) return error("this is not in the protected form");
  if (bytes.size() < kHeader.size() + kNonceSize + kTagSize)
    return error("it is damaged or was protected with another key");
  auto key = load_key(key_path(data_folder));
  if (!key) return key.error();
  if (!*key) return error("it was protected with a key this computer no longer has");

  std::string_view nonce = bytes.substr(kHeader.size(), kNonceSize);
  std::string_view sealed = bytes.substr(kHeader.size() + kNonceSize);
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(cipher.size()));

  Cipher c(EVP_CIPHER_CTX_new());
  if (!c) return error(crypto_error("AES-256-GCM"));
  const auto* k = reinterpret_cast<const unsigned char*>((*key)->data());
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, k,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return error(crypto_error("AES-256-GCM"));
  int n = 0;
  if (EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kHeader.data()),
                        static_cast<int>(kHeader.size())) != 1)
    return error(crypto_error("AES-256-GCM"));
  std::string out(cipher.size(), '\0');
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
    return error(crypto_error("AES-256-GCM"));
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return error(crypto_error("AES-256-GCM"));
  int tail = 0;
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    ERR_clear_error();
    return error("it is damaged or was protected with another key");
  }
  return out;
}

}  // namespace kit
