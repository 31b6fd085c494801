// The matcher interface between a pattern and the line searcher: finds where the first matching line is in a
// piece of text made of whole lines. The searcher knows nothing else of the pattern; `RegexMatcher` (regex.h) is
// the one implementation. Thread safety: `find` is const and may be called from many threads at once.
#pragma once

#include <cstddef>
#include <string_view>

namespace search {

class Matcher {
 public:
  virtual ~Matcher() = default;
  // `text` holds whole lines separated by '\n' (the last may lack its '\n'); `from` is 0 or just after a '\n'.
  // Gives the offset of a byte of the first line at or after `from` that matches (its start when the match is
  // empty), or npos when no line there matches. A match never spans a '\n'.
  virtual size_t find(std::string_view text, size_t from) const = 0;
};

}  // namespace search
