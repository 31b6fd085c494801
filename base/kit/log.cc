#include "base/kit/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kit {

namespace {

// Appends `text` with its control characters written out, so that it stays on one line and cannot move the
// terminal: \n \r \t by name, the other C0 characters and DEL as \xHH, the C1 characters (U+0080 to U+009F,
// which some terminals obey) as \u00HH. Everything else, bytes that are not UTF-8 included, goes as it is.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto cp = static_cast<unsigned char>(text[++i]);
      line += "\\u00";
      line += kHex[cp >> 4];
      line += kHex[cp & 0xf];
    } else {
      line += static_cast<char>(c);
    }
  }
}

}  // namespace

void log(std::string_view module, std::string_view text) {
  std::string line;
  line.reserve(module.size() + text.size() + 3);
  append_escaped(line, module);
  line += ": ";
  append_escaped(line, text);
  line += '\n';
  // One write is atomic for short lines; the lock keeps long ones whole among our own threads.
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kit
