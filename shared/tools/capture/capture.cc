#include "shared/tools/capture/capture.h"

#include <string>
#include <utility>

#include "base/kit/text.h"

namespace capture {

void append_read(std::string& text, std::string_view bytes, std::size_t limit) {
  text += kit::utf8_lossy(bytes);
  if (text.size() <= limit) return;
  text.erase(0, kit::char_start_at_or_after(text, text.size() - limit));
}

std::string shown_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t skipped = text.size() - limit;
  std::string out = "[the first " + std::to_string(skipped) + " characters are not shown]\n";
  out += text.substr(kit::char_start_at_or_after(text, skipped));
  return out;
}

void TailCapture::append(std::string_view bytes) {
  if (bytes.empty()) return;
  pending_.append(bytes);
  const std::size_t complete = kit::complete_utf8_prefix(pending_);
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
    shown += last.substr(kit::char_start_at_or_after(last, 0));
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
