#include "shared/tools/files/internal/edits.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace files {
namespace {

// Looks for one text in others in time that grows with the searched text and the text looked for,
// never with their product: a comparison that fails part-way resumes from what the matched part already showed
// (the Knuth-Morris-Pratt search), so a long text that nearly matches at every position of the file costs no more
// than one that differs at once. Between partial matches it skips ahead to the next first character.
class Finder {
 public:
  explicit Finder(std::string_view find) : find_(find), border_(find.size(), 0) {
    for (size_t i = 1, k = 0; i < find_.size(); ++i) {
      while (k > 0 && find_[i] != find_[k]) k = border_[k - 1];
      if (find_[i] == find_[k]) ++k;
      border_[i] = k;
    }
  }

  // Where the first occurrence in `text` at or after `from` begins, or npos.
  size_t next(std::string_view text, size_t from) const {
    const size_t size = find_.size();
    if (size == 0) return from <= text.size() ? from : std::string_view::npos;
    size_t matched = 0;  // how many characters of find_ end at the current position
    for (size_t i = from; i < text.size(); ++i) {
      if (matched == 0) {
        if (text.size() - i < size) return std::string_view::npos;
        const void* first = std::memchr(text.data() + i, find_[0], text.size() - i);
        if (!first) return std::string_view::npos;
        i = static_cast<size_t>(static_cast<const char*>(first) - text.data());
        matched = 1;
      } else {
        while (matched > 0 && text[i] != find_[matched]) matched = border_[matched - 1];
        if (text[i] == find_[matched]) ++matched;
      }
      if (matched == size) return i + 1 - size;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view find_;
  std::vector<size_t> border_;  // [i]: the longest proper prefix of find_[0..i] that also ends it
};

// Occurrences of `find` (not empty), left to right without overlap.
uint64_t count_occurrences(std::string_view text, std::string_view find) {
  uint64_t count = 0;
  if (find.empty()) return 0;
  const Finder finder(find);
  for (size_t at = finder.next(text, 0); at != std::string_view::npos; at = finder.next(text, at + find.size())) {
    ++count;
  }
  return count;
}

// The pieces between LF characters, empty ones included (a text ending with LF has a last empty piece).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find('\n', start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

kit::Result<Replaced> replace_occurrences(std::string_view text, std::string_view find,
                                          std::string_view replace, uint64_t count, bool all,
                                          LineEnding style) {
  if (count >= 2 && !all) {
    return kit::error("that text appears " + std::to_string(count) +
                      " times. Include enough of the lines around it to name one, set all to replace every "
                      "occurrence, or use start_line and end_line");
  }
  const std::string replacement = to_line_ending(replace, style);
  Replaced out;
  out.replacements = count;
  out.text.reserve(text.size());
  const Finder finder(find);
  size_t start = 0;
  for (size_t at = finder.next(text, 0); at != std::string_view::npos; at = finder.next(text, start)) {
    out.text.append(text.substr(start, at - start));
    out.text.append(replacement);
    start = at + find.size();
    if (!all) break;
  }
  out.text.append(text.substr(start));
  return out;
}

kit::Result<Replaced> replace_text(std::string_view text, std::string_view find, std::string_view replace,
                                   bool all, LineEnding style) {
  if (find == replace) return kit::error("find and replace are the same text, so there is nothing to do");
  if (uint64_t count = count_occurrences(text, find); count > 0) {
    return replace_occurrences(text, find, replace, count, all, style);
  }
  const std::string uniform_text = crlf_to_lf(text);
  const std::string uniform_find = crlf_to_lf(find);
  const uint64_t count = uniform_find.empty() ? 0 : count_occurrences(uniform_text, uniform_find);
  if (count == 0) {
    return kit::error(std::string("that text is not there. Read the file and copy the lines exactly, spaces "
                                  "included") +
                      (style == LineEnding::crlf
                           ? " (this file's lines end the Windows way, which is handled for you)"
                           : ""));
  }
  auto replaced = replace_occurrences(uniform_text, uniform_find, crlf_to_lf(replace), count, all,
                                      LineEnding::lf);
  if (!replaced) return replaced;
  replaced->text = to_line_ending(replaced->text, style);
  return replaced;
}

kit::Result<Replaced> replace_lines(std::string_view text, uint64_t start_line, uint64_t end_line,
                                    std::string_view replace, LineEnding style) {
  const std::string uniform = crlf_to_lf(text);
  const std::vector<std::string_view> pieces = split_lines(uniform);
  const uint64_t lines = pieces.size() - (pieces.back().empty() ? 1 : 0);
  uint64_t last = end_line == 0 ? start_line : end_line;
  if (start_line > lines) {
    return kit::error("that file has " + std::to_string(lines) + " lines, so there is no line " +
                      std::to_string(start_line));
  }
  if (last < start_line) {
    return kit::error("end_line " + std::to_string(last) + " is before start_line " +
                      std::to_string(start_line));
  }
  last = std::min(last, lines);

  std::string joined;
  joined.reserve(uniform.size() + replace.size());
  bool first = true;
  auto add = [&](std::string_view piece) {
    if (!first) joined.push_back('\n');
    joined.append(piece);
    first = false;
  };
  for (uint64_t i = 0; i + 1 < start_line; ++i) add(pieces[i]);
  if (!replace.empty()) {
    const std::string new_lines = crlf_to_lf(replace);
    for (std::string_view piece : split_lines(new_lines)) add(piece);
  }
  for (uint64_t i = last; i < pieces.size(); ++i) add(pieces[i]);

  Replaced out;
  out.text = to_line_ending(joined, style);
  out.replacements = last - start_line + 1;
  return out;
}

}  // namespace files
