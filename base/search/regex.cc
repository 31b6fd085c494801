#include "base/search/regex.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/kit/unicode.h"
#include "base/search/internal/literal.h"

namespace search {
namespace {

constexpr int64_t kProgramBytes = int64_t{100} << 20;  // RE2 gives two thirds of max_mem to the program
constexpr int kMaxNesting = 250;

struct Scan {
  bool names_line_feed = false;
  bool needs_single_lines = false;  // \A, \z, \C or (?-m): the pattern must see one line as the whole text
  int depth = 0, max_depth = 0;
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape after a `\` at `s[i]` (i points past the backslash) outside classes; returns its code point
// when it names one character, -1 otherwise.
long escape_value(std::string_view s, size_t& i, Scan& scan) {
  if (i >= s.size()) return -1;
  char c = s[i++];
  switch (c) {
    case 'n': return '\n';
    case 'A':
    case 'z':
    case 'C': scan.needs_single_lines = true; return -1;
    case 'x': {
      long v = 0;
      if (i < s.size() && s[i] == '{') {
        size_t close = s.find('}', i);
        if (close == std::string_view::npos) return -1;
        for (size_t k = i + 1; k < close; ++k) {
          int h = hex_value(s[k]);
          if (h < 0) return -1;
          v = v * 16 + h;
          if (v > 0x10FFFF) return -1;
        }
        i = close + 1;
        return v;
      }
      for (int k = 0; k < 2 && i < s.size() && hex_value(s[i]) >= 0; ++k) v = v * 16 + hex_value(s[i++]);
      return v;
    }
    case 'p':
    case 'P':
      if (i < s.size() && s[i] == '{') {
        size_t close = s.find('}', i);
        i = close == std::string_view::npos ? s.size() : close + 1;
      } else if (i < s.size()) {
        ++i;
      }
      return -1;
    default:
      if (is_octal(c)) {
        long v = c - '0';
        for (int k = 0; k < 2 && i < s.size() && is_octal(s[i]); ++k) v = v * 8 + (s[i++] - '0');
        return v;
      }
      return -1;
  }
}

// Looks through a pattern that RE2 accepted for what RE2 cannot be told: a literal line feed, the nesting depth,
// and the assertions that tie a match to the whole text.
Scan scan(std::string_view s) {
  Scan r;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\n') {
      r.names_line_feed = true;
      ++i;
    } else if (c == '\\') {
      ++i;
      if (i < s.size() && s[i] == 'Q') {
        size_t end = s.find("\\E", i + 1);
        std::string_view quoted = s.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
        if (quoted.find('\n') != std::string_view::npos) r.names_line_feed = true;
        i = end == std::string_view::npos ? s.size() : end + 2;
        continue;
      }
      if (escape_value(s, i, r) == '\n') r.names_line_feed = true;
    } else if (c == '[') {
      internal::skip_class(s, i);
    } else if (c == '(') {
      ++i;
      bool group = true;
      if (i < s.size() && s[i] == '?') {
        size_t k = i + 1;
        if (k < s.size() && s[k] == 'P') {
          // A named group (?P<name>...).
        } else {
          bool negative = false;
          while (k < s.size() && s[k] != ')' && s[k] != ':') {
            if (s[k] == '-') negative = true;
            if (s[k] == 'm' && negative) r.needs_single_lines = true;
            ++k;
          }
          if (k < s.size() && s[k] == ')') {
            group = false;  // flags for the rest of the group, not a group
            i = k + 1;
          }
        }
      }
      if (group) r.max_depth = std::max(r.max_depth, ++r.depth);
    } else if (c == ')') {
      --r.depth;
      ++i;
    } else {
      ++i;
    }
  }
  return r;
}

// The members of the Unicode word class, from the kit's tables, between two class escapes.
std::string word_class_members() {
  std::string out = "\\d";
  char buf[32];
  for (const kit::CodePointRange& r : kit::word_character_ranges()) {
    if (r.first == r.last)
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r.first));
    else
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(r.first), static_cast<unsigned>(r.last));
    out += buf;
  }
  out += "\\d";
  return out;
}

// The Perl classes \d, \w and \s (and \D, \W, \S outside brackets) as their Unicode sets, which RE2 knows only
// as ASCII: decimal digits; the Unicode word class (alphabetic characters, letter numbers among them, marks,
// decimal digits, connector punctuation and the joiners); White_Space. Inside brackets \W and \S keep their
// ASCII sets, for a negated set cannot be joined into a class; \b stays ASCII. Each set starts and ends with a
// class escape, so that a '-' next to it reads as it did next to the Perl class.
std::string unicode_classes(std::string_view s) {
  static const std::string word = word_class_members();
  static constexpr std::string_view space = "\\s\\x{0B}\\x{85}\\p{Z}";
  std::string out;
  out.reserve(s.size() + 16);
  auto set = [&](bool in_class, bool negated, std::string_view members) {
    if (!in_class) out += negated ? "[^" : "[";
    out += members;
    if (!in_class) out += ']';
  };
  bool in_class = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      size_t stop = i + 2;
      if (e == 'Q') {  // quoted text up to \E, as it stands
        size_t end = s.find("\\E", i + 2);
        stop = end == std::string_view::npos ? s.size() : end + 2;
        out.append(s.substr(i, stop - i));
      } else if (e == 'd') {
        out += "\\p{Nd}";
      } else if (e == 'D') {
        out += "\\P{Nd}";
      } else if (e == 'w' || (e == 'W' && !in_class)) {
        set(in_class, e == 'W', word);
      } else if (e == 's' || (e == 'S' && !in_class)) {
        set(in_class, e == 'S', space);
      } else {
        out.append(s.substr(i, 2));
      }
      i = stop;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < s.size() && s[i] == '^') out += s[i++];
      if (i < s.size() && s[i] == ']') out += s[i++];  // a leading ']' is a member
      continue;
    }
    if (in_class && c == '[' && i + 1 < s.size() && s[i + 1] == ':') {  // a POSIX class, as it stands
      size_t close = s.find(":]", i + 2);
      size_t stop = close == std::string_view::npos ? i + 1 : close + 2;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

std::unique_ptr<RE2> build(const std::string& source) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_never_nl(true);
  o.set_max_mem(kProgramBytes * 3 / 2);
  return std::make_unique<RE2>(source, o);
}

}  // namespace

struct RegexMatcher::Prefilter {
  internal::Needle needle;
  size_t rare = 0;              // index in the needle of the byte looked for
  unsigned char rare_a, rare_b;  // that byte in both cases (the same when case does not matter)
};

namespace {

// The first of bytes `a` or `b` in [p, end), or null.
const char* find_either(const char* p, const char* end, unsigned char a, unsigned char b) {
  if (a == b) return static_cast<const char*>(std::memchr(p, a, static_cast<size_t>(end - p)));
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) == a || static_cast<unsigned char>(*p) == b) return p;
  return nullptr;
}

bool equal_folded(const char* p, std::string_view needle) {
  for (size_t i = 0; i < needle.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(needle[i])))
      return false;
  return true;
}

}  // namespace

RegexMatcher::RegexMatcher(std::unique_ptr<RE2> whole_lines, std::unique_ptr<RE2> one_line,
                           std::unique_ptr<const Prefilter> prefilter)
    : whole_(std::move(whole_lines)), line_(std::move(one_line)), prefilter_(std::move(prefilter)) {}
RegexMatcher::~RegexMatcher() = default;

kit::Result<std::shared_ptr<const RegexMatcher>> RegexMatcher::compile(std::string_view source) {
  // The pattern as given is checked first, so that an error names what the person wrote.
  if (auto given = build(std::string(source)); !given->ok()) return kit::error(given->error());
  std::string src = unicode_classes(source);
  auto line = build(src);
  if (!line->ok()) return kit::error(line->error());
  Scan s = scan(source);
  if (s.names_line_feed) return kit::error("the pattern names a line feed, but lines are matched one at a time");
  if (s.max_depth > kMaxNesting) return kit::error("groups nest more than 250 deep");
  std::unique_ptr<RE2> whole;
  if (!s.needs_single_lines) {
    whole = build("(?m)" + src);
    if (!whole->ok()) whole.reset();
  }
  std::unique_ptr<Prefilter> pre;
  if (auto needle = internal::required_literal(source); needle && needle->bytes.size() >= 2) {
    pre = std::make_unique<Prefilter>();
    pre->rare = internal::rarest_byte(*needle);
    auto c = static_cast<unsigned char>(needle->bytes[pre->rare]);
    pre->rare_a = needle->fold_ascii ? static_cast<unsigned char>(std::tolower(c)) : c;
    pre->rare_b = needle->fold_ascii ? static_cast<unsigned char>(std::toupper(c)) : c;
    pre->needle = std::move(*needle);
  }
  return std::make_shared<const RegexMatcher>(std::move(whole), std::move(line), std::move(pre));
}

bool RegexMatcher::matches_line(std::string_view line) const {
  return line_->Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0);
}

size_t RegexMatcher::find_with_prefilter(std::string_view text, size_t from) const {
  const Prefilter& f = *prefilter_;
  const std::string& n = f.needle.bytes;
  const char* base = text.data();
  const char* end = base + text.size();
  size_t pos = from;  // a line start; lines before it are done
  const char* scan = base + from + f.rare;
  while (scan < end) {
    const char* hit = find_either(scan, end, f.rare_a, f.rare_b);
    if (!hit) break;
    const char* start = hit - f.rare;
    scan = hit + 1;
    if (static_cast<size_t>(end - start) < n.size()) break;
    bool same = f.needle.fold_ascii ? equal_folded(start, n) : std::memcmp(start, n.data(), n.size()) == 0;
    if (!same) continue;
    size_t at = static_cast<size_t>(start - base);
    const void* before = at > pos ? ::memrchr(base + pos, '\n', at - pos) : nullptr;
    size_t line_start = before ? static_cast<size_t>(static_cast<const char*>(before) - base) + 1 : pos;
    const void* after = std::memchr(start, '\n', static_cast<size_t>(end - start));
    size_t line_end = after ? static_cast<size_t>(static_cast<const char*>(after) - base) : text.size();
    if (matches_line(text.substr(line_start, line_end - line_start))) return line_start;
    if (!after) break;
    pos = line_end + 1;
    scan = base + pos + f.rare;
  }
  return std::string_view::npos;
}

size_t RegexMatcher::find(std::string_view text, size_t from) const {
  if (prefilter_) return find_with_prefilter(text, from);
  if (whole_) {
    re2::StringPiece m;
    if (!whole_->Match(text, from, text.size(), RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
    size_t at = static_cast<size_t>(m.data() - text.data());
    // An empty match after the last line feed is not on a line.
    if (at == text.size() && (text.empty() || text.back() == '\n')) return std::string_view::npos;
    return at;
  }
  while (from < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + from, '\n', text.size() - from));
    size_t end = nl ? static_cast<size_t>(nl - text.data()) : text.size();
    if (matches_line(text.substr(from, end - from))) return from;
    if (!nl) break;
    from = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace search
