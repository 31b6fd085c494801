// Text helpers shared by the file tools: reading a file as text, the content hash, counting and splitting
// lines, and the two line-ending styles. Called by the read, write, edit, find and search tools.
// Thread safety: pure functions, except `read_text`, which reads the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "shared/tools/outcome.h"

namespace files {

// Leading bytes of a file searched for a NUL byte.
inline constexpr size_t kTextSniffBytes = 8192;

// The file's text, or the whole outcome to answer with: `bad_arguments` "{} is not a file on this computer"
// when it does not exist, when the path goes on through a file, or when it names something that is neither a
// regular file nor a folder (a pipe, a device, a socket: never opened in a way that waits, never read
// without end); `denied` when a NUL byte is among its first 8192 bytes; `failed` "{} could not be read: {}"
// otherwise (a folder among them). Invalid UTF-8 becomes U+FFFD; nothing else changes (a BOM and CR LF stay).
std::variant<std::string, tools::ToolOutcome> read_text(const std::filesystem::path& path);

// The first 8 bytes of the SHA-256 of `text`, as 16 lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

// How a text ends its lines.
enum class LineEnding { lf, crlf };

// CR LF when the text holds at least one CR LF pair and twice the pairs are at least all its LF characters.
LineEnding detect_line_ending(std::string_view text);

// `text` with every CR LF turned into LF, then, for `crlf`, every LF into CR LF.
std::string to_line_ending(std::string_view text, LineEnding style);

// Every CR LF of `text` turned into LF.
std::string crlf_to_lf(std::string_view text);

// Lines of a text: the LF characters, plus one when characters follow the last LF (0 for "").
uint64_t count_lines(std::string_view text);

// A window of lines: at most `limit` lines starting at line `from` (counted from 1), each without its LF
// and a CR right before it, joined with "\n" and cut to at most `max_bytes` at a character boundary.
struct LineWindow {
  std::string content;
  uint64_t count = 0;   // lines in the window, also those the cut left out of `content`
  uint64_t total = 0;   // lines in the whole text
  bool cut = false;     // `content` was cut to `max_bytes`
};
LineWindow line_window(std::string_view text, uint64_t from, uint64_t limit, size_t max_bytes);

// The longest beginning of `text` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, size_t max);

}  // namespace files
