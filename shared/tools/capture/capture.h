// Output capture of commands: the per-terminal text buffer that the two pipe readers of a command fill, the take
// that empties it, and the tail shown to the assistant; and, for a skill script whose output is shown once at its
// end, a capture that keeps only that tail and a count while the script runs. The pipes are read by the process
// layer (platform/process/async.h), one read at a time. Used by the terminal tool and the skill run tool. Thread safety: `OutputBuffer` is shared between threads; its members lock
// it themselves. A `TailCapture` is used by one task at a time. The free functions are pure.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace capture {

// Most bytes of text a buffer keeps after an append; older text is dropped from the front.
inline constexpr std::size_t kBufferLimit = 2'097'152;
// Most bytes of a taken text shown to the assistant.
inline constexpr std::size_t kShownLimit = 98'304;

// Decodes one read's bytes by themselves (each maximal invalid subsequence becomes U+FFFD), appends them to
// `text`, then drops whole characters from the front until at most `limit` bytes are left.
void append_read(std::string& text, std::string_view bytes, std::size_t limit = kBufferLimit);

// What the assistant is shown of a taken text: the text itself when it has at most `limit` bytes, otherwise the
// line "[the first N characters are not shown]" (N = byte length less `limit`), a line feed and the text from
// the first character boundary at or after N.
std::string shown_tail(std::string_view text, std::size_t limit = kShownLimit);

// The output text of one terminal, kept across its commands. The critical sections never suspend, so a plain
// mutex guards it; it is always taken after the terminal table's lock, never before.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Appends the text of one read (see `append_read`).
  void append(std::string_view bytes);
  // Moves the whole text out, leaving the buffer empty with no storage.
  std::string take();

 private:
  std::mutex mutex_;
  std::string text_;
};

using SharedOutput = std::shared_ptr<OutputBuffer>;

// The output of one stream, decoded as one text as it arrives (a character split between two reads is decoded
// whole), of which only the byte count and the last `limit` bytes are kept: at most twice `limit` bytes plus one
// read are held at any time, however much the stream brings.
//
//   TailCapture out;
//   out.append(read_bytes);               // for each read
//   std::string shown = out.finish();     // == shown_tail(utf8_lossy(all the bytes))
class TailCapture {
 public:
  explicit TailCapture(std::size_t limit = kShownLimit) : limit_(limit) {}

  void append(std::string_view bytes);
  // What `shown_tail` gives for the whole decoded text; an unfinished character at the end becomes U+FFFD. The
  // capture is left empty.
  std::string finish();
  // Bytes held now.
  std::size_t held() const { return tail_.size() + pending_.size(); }

 private:
  void keep(std::string_view text);

  std::size_t limit_;
  std::size_t total_ = 0;  // bytes of decoded text so far
  std::string tail_;       // the decoded text's last bytes: at least min(total_, limit_) of them
  std::string pending_;    // the start of a character whose other bytes have not arrived yet
};

}  // namespace capture
