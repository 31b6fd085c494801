#include "base/kit/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/kit/text.h"

namespace kit {

namespace {

// Appends `text` so that it stays on one line and cannot move the terminal: \n \r \t by name, the other C0
// characters and DEL as \xHH, the C1 characters (U+0080 to U+009F, which some terminals obey) as \u00HH, and every
// byte of a sequence that is not UTF-8 as \xHH (a lone 0x9B is the 8-bit CSI). A backslash of the text is written
// as \\, so that an escape in the line always comes from here and never from the text.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_hex = [&line](const char* prefix, unsigned char c) {
    line += prefix;
    line += kHex[c >> 4];
    line += kHex[c & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const int len = utf8_sequence_at(text, i);
      if (len < 0) {
        for (int k = 0; k < -len; ++k) append_hex("\\x", static_cast<unsigned char>(text[i++]));
      } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        append_hex("\\u00", static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        line.append(text.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
      }
      continue;
    }
    ++i;
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      append_hex("\\x", c);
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
