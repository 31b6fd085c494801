// Ignore-file rules in the syntax of .gitignore, for one file at a time, and where git keeps the other lists.
// The walker reads each ignore file it meets into an `IgnoreFile` and asks it about the entries below its folder.
// Thread safety: an `IgnoreFile` is immutable once built and may be asked from many threads at once.
//
// Syntax, one rule a line, as git reads it: a UTF-8 byte-order mark at the start of the file is skipped; blank
// lines and lines starting with `#` say nothing; a carriage return right before the line feed is dropped, and a NUL
// ends the rule; trailing blanks are dropped unless the first of them is escaped with `\`; `!` re-includes what an
// earlier rule left out; a trailing `/` makes the rule apply to folders only; a rule with a `/` at its start or in
// its middle is anchored at the file's folder, one without matches a name at any depth; patterns are globs in git
// syntax (see glob.h: braces are plain characters, `[[:digit:]]` classes, a reversed range keeps its first
// character); `*` and `?` never cross `/`; `**` spans folders (a longer run of stars reads as `**`); `\` escapes
// the next character, and a `\` left at the end (as in `x\/`) makes the line match nothing, as does a line with
// nothing after its `!` or `/` or with an unknown class name. Bytes that are not UTF-8 match the same bytes in a
// name. Known departures from git: `?` and a class match one UTF-8 character (git: one byte), and a trailing tab
// is trimmed like a space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/search/glob.h"

namespace search {

enum class Verdict { none, ignore, keep };

class IgnoreFile {
 public:
  // The rules of `text`; a line whose pattern does not compile is left out and the rest still apply.
  static IgnoreFile parse(std::string_view text);
  // The rules of the file at `path`, or nothing when it cannot be read or holds no rule. Unless `follow_link`, a
  // file that is a symbolic link is not read (git refuses a `.gitignore` that is one).
  static std::optional<IgnoreFile> load(const std::string& path, bool follow_link = true);

  // What the last rule that applies to `relative` (a path below this file's folder, `/`-separated) says.
  Verdict match(std::string_view relative, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    bool keep;
    bool dir_only;
  };
  GlobSet set_;
  std::vector<Rule> rules_;
};

// The git folder for a work tree whose top holds `dot_git` (a `.git` folder, or a `.git` file that names it with
// "gitdir: "), resolved to the common folder of linked work trees; nothing when it cannot be found.
std::optional<std::string> git_common_dir(const std::string& dot_git);

// The user's global excludes file: `core.excludesFile` of the user's git configuration, else
// `$XDG_CONFIG_HOME/git/ignore`, else `$HOME/.config/git/ignore`; nothing when none can be named.
std::optional<std::string> global_excludes_path();

}  // namespace search
