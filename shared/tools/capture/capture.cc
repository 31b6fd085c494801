#include "shared/tools/capture/capture.h"

#include <string>
#include <utility>

#include "shared/kit/text.h"

namespace capture {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first character boundary at or after `at`.
std::size_t boundary_from(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation(text[at])) ++at;
  return at;
}

// The length of the longest prefix of `bytes` that ends outside an unfinished character: the bytes after it begin
// a well-formed character whose remaining bytes are still to come. Decoding stops there, so that decoding the
// stream piece by piece gives what decoding it whole would.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                  ? 4
                                                                               : 0;
    if (back >= length) return n;  // a whole character, ASCII, or a byte that starts nothing
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(bytes[n - back + 1]);
      const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return n;
    }
    // A third byte already here is a continuation byte (it was skipped above), as a four-byte character needs.
    return n - back;
  }
  return n;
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

void TailCapture::append(std::string_view bytes) {
  if (bytes.empty()) return;
  pending_.append(bytes);
  const std::size_t complete = complete_prefix(pending_);
  if (complete == 0) return;
  keep(kit::utf8_lossy(std::string_view(pending_).substr(0, complete)));
  pending_.erase(0, complete);
}

std::string TailCapture::finish() {
  if (!pending_.empty()) keep(kit::utf8_lossy(std::exchange(pending_, std::string())));
  std::string shown;
  if (total_ <= limit_) {
    shown = std::move(tail_);
  } else {
    const std::size_t skipped = total_ - limit_;
    const std::string_view last = std::string_view(tail_).substr(tail_.size() - limit_);
    shown = "[the first " + std::to_string(skipped) + " characters are not shown]\n";
    shown += last.substr(boundary_from(last, 0));
  }
  total_ = 0;
  tail_ = std::string();
  return shown;
}

void TailCapture::keep(std::string_view text) {
  total_ += text.size();
  tail_ += text;
  if (tail_.size() > 2 * limit_) tail_.erase(0, tail_.size() - limit_);
}

void OutputBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  append_read(text_, bytes);
}

std::string OutputBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(text_, std::string());
}

}  // namespace capture
