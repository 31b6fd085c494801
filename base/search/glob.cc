#include "base/search/glob.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <variant>

#include "base/kit/text.h"

namespace search {
namespace {

// ---- tokens -------------------------------------------------------------------------------------------------

struct Token;
using Branch = std::vector<Token>;

// Bytes that are not UTF-8, in a pattern and in a path, match only the same bytes. Each such byte (0x80 to 0xFF)
// stands for a code point of its own, U+DC80 to U+DCFF: lone surrogates, which valid UTF-8 never holds, so they
// can mean nothing else. A path that is not UTF-8 is rewritten the same way before a regex looks at it.
constexpr char32_t kRawByteBase = 0xDC00;

bool is_raw_byte(char32_t c) { return c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF; }

// The characters of `text`: code points, and a raw-byte code point for each byte of an ill-formed sequence.
template <class F>
void for_each_char(std::string_view text, F&& take) {
  for (size_t i = 0; i < text.size();) {
    int len = kit::utf8_sequence_at(text, i);
    if (len > 0) {
      take(kit::next_code_point(text, i));
      continue;
    }
    for (int k = 0; k < -len; ++k) take(kRawByteBase + static_cast<unsigned char>(text[i++]));
  }
}

// Appends a character of a pattern as the bytes it matches.
void append_char(std::string& out, char32_t c) {
  if (is_raw_byte(c))
    out += static_cast<char>(c - kRawByteBase);
  else
    kit::append_utf8(out, c);
}

// `path` as the regex sees it: valid UTF-8 as it is, each byte of an ill-formed sequence as the UTF-8 form of its
// raw-byte code point (three bytes, ED B2 xx or ED B3 xx).
std::string regex_subject(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 16);
  for_each_char(path, [&out](char32_t c) {
    if (!is_raw_byte(c)) {
      kit::append_utf8(out, c);
      return;
    }
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  });
  return out;
}

// Groups of alternatives may nest this deep. Tokens, their regex form and their destruction all recurse into
// groups, so a pattern from outside must not choose the depth.
constexpr size_t kMaxGroupDepth = 10;

// `span` is any run at all, `/` included: a `**` of git syntax where no component boundary follows it.
enum class Kind { literal, any, star, span, recursive_prefix, recursive_suffix, recursive_middle, cls, alternates };

struct Range {
  char32_t lo, hi;
};

struct Token {
  Kind kind;
  char32_t ch = 0;              // literal
  bool negated = false;         // class
  std::vector<Range> ranges;    // class
  std::vector<Branch> branches; // alternates
};

class Parser {
 public:
  Parser(std::string_view pattern, GlobOptions o) : o_(o) {
    for_each_char(pattern, [this](char32_t c) { chars_.push_back(c); });
    stack_.emplace_back();
    stack_.back().emplace_back();
  }

  kit::Result<Branch> parse() {
    while (pos_ < chars_.size()) {
      char32_t c = chars_[pos_++];
      kit::Status s;
      // Whether every character before this one was plain (git's literal start of a pattern).
      const bool after_plain_prefix = plain_prefix_;
      if (c == '*' || c == '?' || c == '[' || c == '\\') plain_prefix_ = false;
      if (o_.git_syntax && (c == '{' || c == '}' || c == ',')) {
        push_literal(c);
        prev_ = c;
        continue;
      }
      switch (c) {
        case '?': push({Kind::any}); break;
        case '*': c = star(after_plain_prefix); break;
        case '[': s = cls(); break;
        case '{':
          if (stack_.size() > kMaxGroupDepth) {
            return kit::error("groups of alternatives nest more than " + std::to_string(kMaxGroupDepth) + " deep");
          }
          stack_.emplace_back();
          stack_.back().emplace_back();
          break;
        case '}': s = close_group(); break;
        case ',':
          if (stack_.size() > 1)
            stack_.back().emplace_back();
          else
            push_literal(c);
          break;
        case '\\':
          if (o_.backslash_escape) {
            if (pos_ >= chars_.size()) return kit::error("a \\ at the end of the pattern escapes nothing");
            push_literal(chars_[pos_]);
            if (chars_[pos_++] == '/') c = '/';  // an escaped `/` ends a component like a plain one
          } else {
            push_literal('/');
          }
          break;
        default: push_literal(c);
      }
      if (!s) return s.error();
      prev_ = c;
    }
    if (stack_.size() > 1) return kit::error("a group of alternatives opened with { is not closed with }");
    return std::move(stack_.back().back());
  }

 private:
  bool is_separator(char32_t c) const { return c == '/' || (!o_.backslash_escape && c == '\\'); }
  Branch& branch() { return stack_.back().back(); }
  void push(Token t) { branch().push_back(std::move(t)); }
  void push_literal(char32_t c) { push({Kind::literal, c}); }
  std::optional<char32_t> peek() const {
    if (pos_ < chars_.size()) return chars_[pos_];
    return std::nullopt;
  }

  void two_stars() {
    push({Kind::star});
    push({Kind::star});
  }

  // `*` is any run; `**` is special only as a whole path component, and a longer run of stars reads as `**`.
  // Gives the last character it took: the separator after a `**/`, so that a `**` right after it is a whole
  // component too.
  char32_t star(bool after_plain_prefix) {
    if (peek() != U'*') {
      push({Kind::star});
      return '*';
    }
    while (peek() == U'*') ++pos_;
    auto next = peek();
    bool next_sep = next && is_separator(*next);
    if (o_.git_syntax) {
      // A `**` that starts a component or follows the plain start of the pattern: before an escaped `\/` it is
      // any run (that `/` then follows as a character); right after the plain start it is any run at the end,
      // and nothing or any run up to a `/` before a `/`.
      bool prev_sep = prev_ && is_separator(*prev_);
      bool escaped_sep = next == U'\\' && pos_ + 1 < chars_.size() && chars_[pos_ + 1] == U'/';
      if (escaped_sep && (branch().empty() || prev_sep || after_plain_prefix)) {
        push({Kind::span});
        return '*';
      }
      if (!branch().empty() && !prev_sep && after_plain_prefix) {
        if (!next) {
          push({Kind::span});
          return '*';
        }
        if (next_sep) {
          ++pos_;
          push({Kind::recursive_prefix});
          return *next;
        }
        two_stars();
        return '*';
      }
    }
    if (branch().empty()) {
      if (next && !next_sep) {
        two_stars();
        return '*';
      }
      push({Kind::recursive_prefix});
      if (!next) return '*';
      ++pos_;
      return *next;
    }
    bool prev_sep = prev_ && is_separator(*prev_);
    if (!prev_sep) {
      // Inside a group, `**` may open an alternative like it opens a pattern.
      if (stack_.size() <= 1 || (prev_ != U',' && prev_ != U'{')) {
        two_stars();
        return '*';
      }
    }
    bool suffix;
    if (!next || (stack_.size() > 1 && (*next == ',' || *next == '}'))) {
      suffix = true;
    } else if (next_sep) {
      ++pos_;
      suffix = false;
    } else {
      two_stars();
      return '*';
    }
    Kind last = branch().back().kind;
    branch().pop_back();
    if (last == Kind::recursive_prefix || last == Kind::recursive_suffix)
      push({last});
    else
      push({suffix ? Kind::recursive_suffix : Kind::recursive_middle});
    return suffix ? U'*' : *next;
  }

  kit::Status close_group() {
    if (stack_.size() <= 1) return kit::error("a } closes a group of alternatives that was never opened with {");
    Token t{Kind::alternates};
    t.branches = std::move(stack_.back());
    stack_.pop_back();
    push(std::move(t));
    return {};
  }

  kit::Status cls() {
    Token t{Kind::cls};
    auto unclosed = [] { return kit::error("a character class opened with [ is not closed with ]"); };
    if (pos_ < chars_.size() && (chars_[pos_] == '!' || chars_[pos_] == '^')) {
      t.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (pos_ >= chars_.size()) return unclosed();
      char32_t c = chars_[pos_++];
      if (c == ']' && !first) break;
      first = false;
      if (o_.git_syntax && c == '[' && peek() == U':') {
        auto named = posix_class(t);
        if (!named) return named.error();
        if (*named) continue;  // a class name; otherwise the `[` is a character
      }
      if (c == '\\' && o_.backslash_escape) {
        if (pos_ >= chars_.size()) return unclosed();
        c = chars_[pos_++];
      }
      char32_t hi = c;
      if (pos_ + 1 < chars_.size() && chars_[pos_] == '-' && chars_[pos_ + 1] != ']') {
        hi = chars_[pos_ + 1];
        pos_ += 2;
        if (hi == '\\' && o_.backslash_escape) {
          if (pos_ >= chars_.size()) return unclosed();
          hi = chars_[pos_++];
        }
        if (hi < c && o_.git_syntax) {
          hi = c;  // git matches the first character of a range before it looks at the range
        } else if (hi < c) {
          std::string msg = "the range ";
          append_char(msg, c);
          msg += '-';
          append_char(msg, hi);
          return kit::error(msg + " in a character class runs backwards");
        }
      }
      t.ranges.push_back({c, hi});
    }
    push(std::move(t));
    return {};
  }

  // With `pos_` at the `:` after a `[` inside a class: when a `]` follows and the text before it ends with `:`,
  // adds the named class to `t`, moves past it and gives true; gives false (the `[` is a character) when the
  // text before the next `]` does not end with `:`, as in `[[:]` or `[[:x]`.
  kit::Result<bool> posix_class(Token& t) {
    static constexpr struct {
      std::string_view name;
      Range ranges[4];
      size_t count;
    } kClasses[] = {
        {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}, 3},
        {"alpha", {{'A', 'Z'}, {'a', 'z'}}, 2},
        {"blank", {{'\t', '\t'}, {' ', ' '}}, 2},
        {"cntrl", {{0x00, 0x1f}, {0x7f, 0x7f}}, 2},
        {"digit", {{'0', '9'}}, 1},
        {"graph", {{'!', '~'}}, 1},
        {"lower", {{'a', 'z'}}, 1},
        {"print", {{' ', '~'}}, 1},
        {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}, 4},
        {"space", {{'\t', '\n'}, {'\r', '\r'}, {' ', ' '}}, 3},  // not \v or \f, as git has it
        {"upper", {{'A', 'Z'}}, 1},
        {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}, 3},
    };
    const size_t from = pos_ + 1;
    size_t end = from;
    while (end < chars_.size() && chars_[end] != ']') ++end;
    if (end == chars_.size()) return kit::error("a character class opened with [ is not closed with ]");
    if (end == from || chars_[end - 1] != ':') return false;
    std::string name;
    for (size_t i = from; i + 1 < end; ++i) append_char(name, chars_[i]);
    for (const auto& k : kClasses) {
      if (k.name != name) continue;
      t.ranges.insert(t.ranges.end(), k.ranges, k.ranges + k.count);
      pos_ = end + 1;
      return true;
    }
    return kit::error("[:" + name + ":] is not a character class");
  }

  GlobOptions o_;
  std::vector<char32_t> chars_;
  size_t pos_ = 0;
  bool plain_prefix_ = true;  // no `*`, `?`, `[` or `\` met yet
  std::optional<char32_t> prev_;
  std::vector<std::vector<Branch>> stack_;  // open groups, each a list of alternatives
};

// ---- regex form ---------------------------------------------------------------------------------------------

void append_escaped(std::string& re, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
  re += buf;
}

void to_regex(const Branch& tokens, bool sep, std::string& re) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Kind::literal: append_escaped(re, t.ch); break;
      case Kind::any: re += sep ? "[^/]" : "."; break;
      case Kind::star: re += sep ? "[^/]*" : ".*"; break;
      case Kind::span: re += ".*"; break;
      case Kind::recursive_prefix: re += "(?:/?|.*/)"; break;
      case Kind::recursive_suffix: re += "/.*"; break;
      case Kind::recursive_middle: re += "(?:/|/.*/)"; break;
      case Kind::cls: {
        std::vector<Range> rs;
        for (Range r : t.ranges) {
          if (sep && !t.negated && r.lo <= '/' && '/' <= r.hi) {
            if (r.lo < '/') rs.push_back({r.lo, '/' - 1});
            if (r.hi > '/') rs.push_back({'/' + 1, r.hi});
          } else {
            rs.push_back(r);
          }
        }
        if (sep && t.negated) rs.push_back({'/', '/'});
        if (rs.empty()) {
          re += t.negated ? "." : "[^\\x00-\\x{10ffff}]";
          break;
        }
        re += t.negated ? "[^" : "[";
        for (Range r : rs) {
          append_escaped(re, r.lo);
          if (r.hi != r.lo) {
            re += '-';
            append_escaped(re, r.hi);
          }
        }
        re += ']';
        break;
      }
      case Kind::alternates: {
        std::vector<std::string> parts;
        for (const Branch& b : t.branches) {
          std::string part;
          to_regex(b, sep, part);
          if (!part.empty()) parts.push_back(std::move(part));
        }
        if (parts.empty()) break;
        re += "(?:";
        for (size_t i = 0; i < parts.size(); ++i) {
          if (i) re += '|';
          re += parts[i];
        }
        re += ')';
        break;
      }
    }
  }
}

// A literal run of tokens as text, or nothing when any token is not a literal.
std::optional<std::string> literal_text(Branch::const_iterator b, Branch::const_iterator e) {
  std::string s;
  for (auto it = b; it != e; ++it) {
    if (it->kind != Kind::literal) return std::nullopt;
    append_char(s, it->ch);
  }
  return s;
}

}  // namespace

// ---- Glob ---------------------------------------------------------------------------------------------------

enum class Strategy { literal, basename, extension, prefix, suffix, regex };

struct Glob::Impl {
  Strategy strategy = Strategy::regex;
  std::string text;  // literal, basename, extension (with dot), prefix or suffix
  std::unique_ptr<RE2> re;

  bool regex_matches(std::string_view path) const {
    if (kit::is_utf8(path)) return RE2::FullMatch(path, *re);
    return RE2::FullMatch(regex_subject(path), *re);
  }

  bool matches(const Candidate& c) const {
    switch (strategy) {
      case Strategy::literal: return c.path == text;
      case Strategy::basename: return c.basename == text;
      case Strategy::extension: return c.extension == text;
      case Strategy::prefix: return c.path.starts_with(text);
      case Strategy::suffix: return c.path.ends_with(text);
      case Strategy::regex: return regex_matches(c.path);
    }
    return false;
  }
};

Candidate::Candidate(std::string_view p) : path(p) {
  size_t slash = p.rfind('/');
  basename = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = basename.rfind('.');
  if (dot != std::string_view::npos) extension = basename.substr(dot);
}

kit::Result<Glob> Glob::compile(std::string_view pattern, GlobOptions options) {
  auto tokens = Parser(pattern, options).parse();
  if (!tokens) return tokens.error();
  const Branch& t = *tokens;
  auto impl = std::make_shared<Impl>();
  const bool sep = options.literal_separator;
  auto no_slash = [](const std::string& s) { return s.find('/') == std::string::npos; };

  if (auto lit = literal_text(t.begin(), t.end())) {
    impl->strategy = Strategy::literal;
    impl->text = *lit;
  } else if (t.size() >= 2 && t[0].kind == Kind::recursive_prefix) {
    if (auto lit = literal_text(t.begin() + 1, t.end()); lit && no_slash(*lit)) {
      impl->strategy = Strategy::basename;
      impl->text = *lit;
    } else if (t[1].kind == Kind::star) {
      if (auto lit = literal_text(t.begin() + 2, t.end()); lit && !lit->empty() && no_slash(*lit)) {
        impl->strategy = Strategy::suffix;
        impl->text = *lit;
      }
    }
  } else if (!sep && t.size() >= 2 && t[0].kind == Kind::star) {
    if (auto lit = literal_text(t.begin() + 1, t.end()); lit && !lit->empty()) {
      impl->strategy = Strategy::suffix;
      impl->text = *lit;
    }
  } else if (t.size() >= 2 && (t.back().kind == Kind::recursive_suffix || t.back().kind == Kind::span ||
                                (!sep && t.back().kind == Kind::star))) {
    if (auto lit = literal_text(t.begin(), t.end() - 1)) {
      impl->strategy = Strategy::prefix;
      impl->text = *lit + (t.back().kind == Kind::recursive_suffix ? "/" : "");
    }
  }
  if (impl->strategy == Strategy::suffix && impl->text.size() > 1 && impl->text[0] == '.' &&
      impl->text.find_first_of("./", 1) == std::string::npos &&
      (t[0].kind == Kind::recursive_prefix || !sep)) {
    // `*.ext` over a whole path: the extension of the basename decides, since the suffix holds no dot or `/`.
    impl->strategy = Strategy::extension;
  }

  if (impl->strategy == Strategy::regex) {
    std::string re = "(?s)";
    // A bare `**` matches everything; in git syntax `**/` matches only what ends with a `/`, which no path does.
    if (t.size() == 1 && t[0].kind == Kind::recursive_prefix && !(options.git_syntax && pattern.ends_with('/')))
      re += ".*";
    else
      to_regex(t, sep, re);
    RE2::Options o;
    o.set_log_errors(false);
    o.set_dot_nl(true);
    impl->re = std::make_unique<RE2>(re, o);
    if (!impl->re->ok()) return kit::error("the pattern is too complex to match: " + impl->re->error());
  }
  Glob g;
  g.impl_ = std::move(impl);
  return g;
}

bool Glob::matches(const Candidate& c) const { return impl_->matches(c); }

// ---- GlobSet ------------------------------------------------------------------------------------------------

namespace {
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IndexMap = std::unordered_map<std::string, std::vector<size_t>, TextHash, std::equal_to<>>;

void look_up(const IndexMap& m, std::string_view key, std::vector<size_t>& out) {
  if (m.empty()) return;
  auto it = m.find(key);
  if (it != m.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}
}  // namespace

struct GlobSet::Impl {
  size_t count = 0;
  IndexMap literals, basenames, extensions;
  std::vector<std::pair<size_t, Glob>> others;  // prefixes, suffixes, regexes
};

GlobSet::GlobSet() : impl_(std::make_unique<Impl>()) {}
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

void GlobSet::add(const Glob& glob) {
  size_t i = impl_->count++;
  const Glob::Impl& g = glob.impl();
  switch (g.strategy) {
    case Strategy::literal: impl_->literals[g.text].push_back(i); break;
    case Strategy::basename: impl_->basenames[g.text].push_back(i); break;
    case Strategy::extension: impl_->extensions[g.text].push_back(i); break;
    default: impl_->others.emplace_back(i, glob);
  }
}

size_t GlobSet::size() const { return impl_->count; }

void GlobSet::matches(const Candidate& c, std::vector<size_t>& out) const {
  out.clear();
  look_up(impl_->literals, c.path, out);
  look_up(impl_->basenames, c.basename, out);
  if (!c.extension.empty()) look_up(impl_->extensions, c.extension, out);
  for (const auto& [i, g] : impl_->others)
    if (g.matches(c)) out.push_back(i);
  std::sort(out.begin(), out.end());
}

}  // namespace search
