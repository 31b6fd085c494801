#include "shared/tools/terminal/internal/output.h"

#include <string>
#include <utility>

#include "shared/kit/text.h"

namespace terminal {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first character boundary at or after `at`.
std::size_t boundary_from(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

}  // namespace

void append_read(std::string& text, std::string_view bytes, std::size_t limit) {
  text += kit::utf8_lossy(bytes);
  if (text.size() <= limit) return;
  text.erase(0, boundary_from(text, text.size() - limit));
}

std::string shown_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t skipped = text.size() - limit;
  std::string out = "[the first " + std::to_string(skipped) + " characters are not shown]\n";
  out += text.substr(boundary_from(text, skipped));
  return out;
}

void OutputBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  append_read(text_, bytes);
}

std::string OutputBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(text_, std::string());
}

}  // namespace terminal
