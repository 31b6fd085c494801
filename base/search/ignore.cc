#include "base/search/ignore.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

#include "base/kit/files.h"

namespace search {
namespace {

// The file's bytes; nothing when it is missing, unreadable or not a regular file (a pipe would block), or when it
// is a symbolic link and `follow_link` is false.
std::optional<std::string> read_small_file(const std::string& path, bool follow_link = true) {
  struct stat st;
  int r = follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = kit::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string dirname_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string trim_blanks(std::string s) {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  return s.substr(b);
}

std::string expand_home(const std::string& p) {
  if (p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + p.substr(1);
  }
  return p;
}

// The value of `core.excludesFile` in one git configuration file, if it sets one.
std::optional<std::string> excludes_file_in(const std::string& config) {
  auto text = read_small_file(config);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line, section;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    line = trim_blanks(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t end = line.find(']');
      section = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    if (section != "core") continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_blanks(line.substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string value = trim_blanks(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = expand_home(value);
  }
  return found;
}

// The rule of one line (its comment already set aside), as git reads it: a carriage return right before the line
// feed goes, a NUL ends the rule, and the blanks at its end go unless the first of them is escaped with `\`. Git
// trims spaces only; a trailing tab is trimmed here too.
std::string_view rule_text(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = line.substr(0, line.find('\0'));
  size_t blanks_from = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ' || line[i] == '\t') {
      blanks_from = std::min(blanks_from, i);
      continue;
    }
    blanks_from = line.size();
    if (line[i] == '\\') ++i;  // the next character is escaped, a blank too
  }
  return line.substr(0, blanks_from);
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile f;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark says nothing
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    // Bytes as they are: a pattern's bytes that are not UTF-8 match the same bytes in a name.
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    if (line.starts_with('#')) continue;
    line = rule_text(line);
    if (line.empty()) continue;

    std::string_view rest = line;
    Rule rule{false, false};
    bool anchored = false;
    // An escaped `\!` or `\#` stays escaped in the pattern, as git keeps it: the `\` ends the plain start there.
    if (rest.starts_with("!")) {
      rule.keep = true;
      rest.remove_prefix(1);
    }
    if (rest.starts_with("/")) {
      anchored = true;
      rest.remove_prefix(1);
    }
    // Nothing left after a leading `!` or `/`: a rule that matches nothing.
    if (rest.empty()) continue;
    // A trailing `/` goes; a `\` before it is then the pattern's last character, which escapes nothing, so
    // the rule does not compile and matches nothing.
    if (rest.ends_with("/")) {
      rule.dir_only = true;
      rest.remove_suffix(1);
    }
    std::string glob(rest);
    if (!anchored && glob.find('/') == std::string::npos && !glob.starts_with("**/")) glob = "**/" + glob;
    if (glob.ends_with("/**")) glob += "/*";
    auto g = Glob::compile(glob, {.literal_separator = true, .backslash_escape = true, .git_syntax = true});
    if (!g) continue;
    f.set_.add(*g);
    f.rules_.push_back(rule);
  }
  return f;
}

std::optional<IgnoreFile> IgnoreFile::load(const std::string& path, bool follow_link) {
  auto text = read_small_file(path, follow_link);
  if (!text) return std::nullopt;
  IgnoreFile f = parse(*text);
  if (f.empty()) return std::nullopt;
  return f;
}

Verdict IgnoreFile::match(std::string_view relative, bool is_dir) const {
  thread_local std::vector<size_t> hits;
  set_.matches(Candidate(relative), hits);
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    const Rule& r = rules_[*it];
    if (r.dir_only && !is_dir) continue;
    return r.keep ? Verdict::keep : Verdict::ignore;
  }
  return Verdict::none;
}

std::optional<std::string> git_common_dir(const std::string& dot_git) {
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::string dir = dot_git;
  if (!S_ISDIR(st.st_mode)) {
    auto text = read_small_file(dot_git);
    if (!text || !text->starts_with("gitdir:")) return std::nullopt;
    dir = trim_blanks(text->substr(7));
    if (dir.empty()) return std::nullopt;
    if (dir[0] != '/') dir = dirname_of(dot_git) + "/" + dir;
  }
  if (auto common = read_small_file(dir + "/commondir")) {
    std::string c = trim_blanks(*common);
    if (!c.empty()) dir = c[0] == '/' ? c : dir + "/" + c;
  }
  return dir;
}

std::optional<std::string> global_excludes_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string xdg_dir = xdg && *xdg ? std::string(xdg) : (home && *home ? std::string(home) + "/.config" : "");
  std::optional<std::string> set;
  // Later files win, as git reads them: the XDG configuration, then ~/.gitconfig.
  if (!xdg_dir.empty())
    if (auto v = excludes_file_in(xdg_dir + "/git/config")) set = v;
  if (home && *home)
    if (auto v = excludes_file_in(std::string(home) + "/.gitconfig")) set = v;
  if (set) return set;
  if (!xdg_dir.empty()) return xdg_dir + "/git/ignore";
  return std::nullopt;
}

}  // namespace search
