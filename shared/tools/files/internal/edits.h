// The two ways `edit_file` changes a text: replacing an exact piece of text (find mode) and replacing a
// range of whole lines (line mode), each keeping the text's line-ending style. Called by the edit tool.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kit/result.h"
#include "shared/tools/files/internal/text.h"

namespace files {

// A changed text and how many occurrences or lines were replaced.
struct Replaced {
  std::string text;
  uint64_t replacements = 0;
};

// Find mode: replaces the one occurrence of `find` (every one with `all`). When `find` does not occur as
// given, line breaks are made uniform in the text and in `find` and the whole text is then written in
// `style`. The message names what went wrong, without the file.
kit::Result<Replaced> replace_text(std::string_view text, std::string_view find, std::string_view replace,
                                   bool all, LineEnding style);

// Replaces the first occurrence of `find`, or every one with `all`, by `replace` in `style`; `count` is
// the number of occurrences, already counted, and must be 1 unless `all` is set.
kit::Result<Replaced> replace_occurrences(std::string_view text, std::string_view find,
                                          std::string_view replace, uint64_t count, bool all,
                                          LineEnding style);

// Line mode: replaces lines `start_line` to `end_line` (0: `start_line`; past the end: the last line) by
// the lines of `replace` (nothing when empty), writing the whole text in `style`.
kit::Result<Replaced> replace_lines(std::string_view text, uint64_t start_line, uint64_t end_line,
                                    std::string_view replace, LineEnding style);

}  // namespace files
