// Regular expressions as line matchers, on RE2: matching time is linear in the text whatever the pattern, so a
// pattern from outside can never hang a search. Used by the search tool. Thread safety: immutable once compiled;
// `find` may run on many threads at once.
//
//   auto m = search::RegexMatcher::compile("(?i)todo");
//   if (!m) return m.error();          // the compiler's message
#pragma once

#include <memory>
#include <string_view>

#include "base/kit/result.h"
#include "base/search/matcher.h"

namespace re2 {
class RE2;
}

namespace search {

class RegexMatcher : public Matcher {
 public:
  // Compiles `source` in RE2's syntax (Unicode-aware, case-sensitive unless `(?i)`). Lines are matched one at a
  // time: no class, `.` or `\s` matches the line feed, and a pattern that names a line feed itself is refused.
  // The program may take about 100 MiB and groups may nest 250 deep. Error: the compiler's message.
  static kit::Result<std::shared_ptr<const RegexMatcher>> compile(std::string_view source);

  size_t find(std::string_view text, size_t from) const override;
  // Whether one line (without its '\n') matches.
  bool matches_line(std::string_view line) const;

  struct Prefilter;
  RegexMatcher(std::unique_ptr<re2::RE2> whole_lines, std::unique_ptr<re2::RE2> one_line,
               std::unique_ptr<const Prefilter> prefilter);
  ~RegexMatcher() override;

 private:
  size_t find_with_prefilter(std::string_view text, size_t from) const;

  std::unique_ptr<re2::RE2> whole_;  // (?m) form searched over many lines at once; null when lines go one by one
  std::unique_ptr<re2::RE2> line_;   // the pattern as given, for one line
  std::unique_ptr<const Prefilter> prefilter_;  // text every match holds: only lines with it are matched
};

}  // namespace search
