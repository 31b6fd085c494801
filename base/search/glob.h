// Glob patterns compiled for matching paths: one `Glob`, or a `GlobSet` that tells which of many match.
// Used by the ignore-file rules (separators are literal, backslash escapes) and by the file tools' path filters
// (wildcards span separators, backslash is a separator). Thread safety: compiled globs are immutable and may be
// matched from many threads at once.
//
//   auto g = search::Glob::compile("src/**/*.{cc,h}", {.literal_separator = true});
//   if (!g) return g.error();
//   bool hit = g->matches("src/a/b.cc");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kit/result.h"

namespace search {

struct GlobOptions {
  // `*`, `?` and classes never match `/` (ignore files); when false they match it too (tool filters).
  bool literal_separator = false;
  // `\` escapes the next character (ignore files); when false it is a path separator like `/` (tool filters).
  bool backslash_escape = false;
  // The pattern is read as git reads the lines of ignore files (see "Git syntax" below); otherwise as the file
  // tools' filters are.
  bool git_syntax = false;
};

// A path and the parts of it that globs look at; build once, match against many globs.
struct Candidate {
  explicit Candidate(std::string_view path);
  std::string_view path;
  std::string_view basename;   // after the last `/`
  std::string_view extension;  // of the basename, with its dot; empty when the basename has none
};

// One compiled glob. Syntax: `?` one character, `*` any run, `**` as a whole component any number of folders
// (`**/x`, `x/**`, `x/**/y`; elsewhere it is two stars), `[abc]` `[a-z]` `[!x]` `[^x]` classes, `{a,b}`
// alternatives (nested up to 10 deep; an empty alternative matches nothing). A run of more than two stars reads
// as `**`. Bytes that are not UTF-8, in the pattern or in the path, match only the same bytes. The whole path must
// match.
//
// Git syntax (`git_syntax`), as git's wildmatch reads a pattern that holds a `/`:
//   1. `{`, `}` and `,` are plain characters.
//   2. Classes may hold `[:alnum:]`, `[:alpha:]`, `[:blank:]`, `[:cntrl:]`, `[:digit:]`, `[:graph:]`,
//      `[:lower:]`, `[:print:]`, `[:punct:]`, `[:space:]` (tab, line feed, carriage return, space),
//      `[:upper:]` and `[:xdigit:]`, each a set of ASCII characters; another name there is an error. A `[:`
//      without `:]` before the next `]` is a `[` and a `:`.
//   3. A range matches its first character and the characters from the first to the last: a reversed range
//      (`z-a`) matches only its first.
//   4. `**` spans folders at the start of a component (an escaped `\/` ends one too) and right after the
//      pattern's plain start (the characters before its first `*`, `?`, `[` or `\`), as git's does: `**/`
//      matches nothing or any run that ends with `/` (so a bare `**/` matches no path), and `**` at the end or
//      before an escaped `\/` matches any run at all. Elsewhere it is two stars.
// Classes and `?` match one character, as elsewhere, where git takes one byte.
class Glob {
 public:
  // The compiled glob, or an error text naming what is wrong (an unclosed class or group, a reversed range
  // outside git syntax, an unknown class name in git syntax, groups nested too deep).
  static kit::Result<Glob> compile(std::string_view pattern, GlobOptions options);

  bool matches(std::string_view path) const { return matches(Candidate(path)); }
  bool matches(const Candidate& c) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Many globs matched at once; literal names, extensions, prefixes and suffixes are found without a regex.
class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  GlobSet(const GlobSet&) = delete;
  GlobSet& operator=(const GlobSet&) = delete;

  // Adds a compiled glob; its index is the number of globs added before it.
  void add(const Glob& glob);
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Replaces `out` with the indices of every glob that matches, ascending.
  void matches(const Candidate& c, std::vector<size_t>& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace search
