#include "shared/tools/files/internal/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/kit/digest.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "shared/tools/files/internal/paths.h"

namespace files {
namespace {

// Reads the whole file behind `fd` into `out`; false with errno set on failure.
bool read_all(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    // Read straight into the string once its size is known; the small buffer covers the rest.
    if (out.capacity() - out.size() >= sizeof buf) {
      size_t old = out.size();
      out.resize(out.capacity());
      ssize_t n = ::read(fd, out.data() + old, out.size() - old);
      if (n < 0) {
        out.resize(old);
        if (errno == EINTR) continue;
        return false;
      }
      out.resize(old + static_cast<size_t>(n));
      if (n == 0) return true;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when every byte is below 0x80: such text is valid UTF-8 as it is.
bool is_ascii(std::string_view bytes) {
  uint64_t any_high = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    any_high |= word;
  }
  for (; i < bytes.size(); ++i) any_high |= static_cast<unsigned char>(bytes[i]);
  return (any_high & 0x8080808080808080ull) == 0;
}

}  // namespace

std::variant<std::string, tools::ToolOutcome> read_text(const std::filesystem::path& path) {
  std::string shown = path_text(path);
  auto not_a_file = [&] { return tools::ToolOutcome::bad_arguments(shown + " is not a file on this computer"); };
  auto failed = [&](int err) {
    return tools::ToolOutcome::failed(shown + " could not be read: " + kit::errno_text(err));
  };
  // Looked at before it is opened: opening a pipe waits for a writer, and a device may never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file, or a path that goes on through a file (`notes.txt/x`): nothing there is a file.
    if (errno == ENOENT || errno == ENOTDIR) return not_a_file();
    return failed(errno);
  }
  // A folder is left to the read below, which answers with the system's own text for it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_a_file();
  // Without waiting, should the path have become a pipe since; the kind is checked again on what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return not_a_file();
    return failed(errno);
  }
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return not_a_file();
  }
  std::string bytes;
  if (!read_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  ::close(fd);
  size_t sniff = std::min(bytes.size(), kTextSniffBytes);
  if (std::memchr(bytes.data(), 0, sniff) != nullptr) {
    return tools::ToolOutcome{.ok = false,
                              .content = std::nullopt,
                              .kind = tools::kind_denied,
                              .message = shown + " is not a text file, so there is nothing here to read as text"};
  }
  if (is_ascii(bytes)) return bytes;  // spares a copy of a large file
  return kit::utf8_lossy(bytes);
}

std::string content_hash(std::string_view text) { return kit::sha256_hex(text).substr(0, 16); }

LineEnding detect_line_ending(std::string_view text) {
  uint64_t pairs = 0;
  uint64_t feeds = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++feeds;
    if (i > 0 && text[i - 1] == '\r') ++pairs;  // pairs cannot overlap: each ends at its own LF
  }
  return pairs > 0 && 2 * pairs >= feeds ? LineEnding::crlf : LineEnding::lf;
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t at = text.find("\r\n", start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.push_back('\n');
    start = at + 2;
  }
  out.append(text.substr(start));
  return out;
}

std::string to_line_ending(std::string_view text, LineEnding style) {
  std::string lf = crlf_to_lf(text);
  if (style == LineEnding::lf) return lf;
  std::string out;
  out.reserve(lf.size() + static_cast<size_t>(std::count(lf.begin(), lf.end(), '\n')));
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

uint64_t count_lines(std::string_view text) {
  uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max) {
  return text.substr(0, kit::char_start_at_or_before(text, max));
}

LineWindow line_window(std::string_view text, uint64_t from, uint64_t limit, size_t max_bytes) {
  LineWindow w;
  // Keeps one byte past the limit, so that a cut is known and placed at a character boundary.
  const size_t keep = max_bytes + 1;
  size_t start = 0;
  uint64_t line = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ends_with_lf = end != std::string_view::npos;
    if (!ends_with_lf) end = text.size();
    const size_t next = ends_with_lf ? end + 1 : end;
    ++line;
    if (line >= from && w.count < limit) {
      std::string_view piece = text.substr(start, end - start);
      // A CR right before the line's LF goes with it; a CR at the very end stays.
      if (ends_with_lf && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (w.count > 0 && w.content.size() < keep) w.content.push_back('\n');
      if (w.content.size() < keep) {
        w.content.append(piece.substr(0, std::min(piece.size(), keep - w.content.size())));
      }
      ++w.count;
    }
    start = next;
  }
  w.total = line;
  if (w.content.size() > max_bytes) {
    w.content.resize(cut_at_char_boundary(w.content, max_bytes).size());
    w.cut = true;
  }
  return w;
}

}  // namespace files
