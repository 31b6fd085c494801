#include "base/search/internal/literal.h"

#include <cctype>

#include "base/kit/text.h"

namespace search::internal {
namespace {

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Skips a group at s[i] == '('; false when the group sets flags or cannot be followed.
bool skip_group(std::string_view s, size_t& i) {
  if (s.substr(i).starts_with("(?") && !s.substr(i).starts_with("(?:") && !s.substr(i).starts_with("(?P<"))
    return false;
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'Q') return false;
      i += 2;
    } else if (c == '[') {
      if (!skip_class(s, i)) return false;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      ++i;
      if (--depth == 0) return true;
    } else {
      ++i;
    }
  }
  return false;
}

// Reads {n}, {n,} or {n,m} at s[i] == '{'; gives n, or -1 when it is not a repetition.
long repetition(std::string_view s, size_t& i) {
  size_t j = i + 1;
  long n = 0;
  if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j]))) return -1;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) n = std::min(n * 10 + (s[j++] - '0'), 100000L);
  if (j < s.size() && s[j] == ',') {
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  }
  if (j >= s.size() || s[j] != '}') return -1;
  i = j + 1;
  return n;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How common a byte is in source code and prose; lower is rarer.
int commonness(unsigned char c) {
  static const char* const by_frequency =  // most common first
      " etaoinsrlcdhu\n_mp(),.f;=gb\"y/w-*v:01x>{}'2k<3#[]\tEASTRIC8NL49DP65O7MFxBHGU!j&%+|$?qVWz@KYJXQZ\\^~`";
  if (c >= 0x80) return 5;
  for (int i = 0; by_frequency[i]; ++i)
    if (static_cast<unsigned char>(by_frequency[i]) == c) return 100 - i;
  return 1;
}

}  // namespace

bool skip_class(std::string_view s, size_t& i) {
  ++i;
  if (i < s.size() && s[i] == '^') ++i;
  if (i < s.size() && s[i] == ']') ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      size_t close = s.find(":]", i + 2);
      i = close == std::string_view::npos ? i + 1 : close + 2;
    } else if (s[i] == ']') {
      ++i;
      return true;
    } else {
      ++i;
    }
  }
  i = s.size();
  return false;
}

std::optional<Needle> required_literal(std::string_view s) {
  Needle best;
  bool fold = false;
  if (s.starts_with("(?i)")) {
    fold = true;
    s.remove_prefix(4);
  }
  std::string run;
  size_t last = 0;  // bytes of the run's last element, 0 when the last element was not literal
  auto end_run = [&] {
    if (run.size() > best.bytes.size()) best.bytes = run;
    run.clear();
    last = 0;
  };
  auto literal = [&](char32_t cp) {
    if (fold && (cp >= 0x80 || cp == 'k' || cp == 'K' || cp == 's' || cp == 'S')) {
      end_run();
      return;
    }
    size_t before = run.size();
    kit::append_utf8(run, cp);
    last = run.size() - before;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case '|':
      case ')':
        return std::nullopt;
      case '(':
        if (!skip_group(s, i)) return std::nullopt;
        end_run();
        break;
      case '[':
        if (!skip_class(s, i)) return std::nullopt;
        end_run();
        break;
      case '.':
      case '^':
      case '$':
        end_run();
        ++i;
        break;
      case '*':
      case '?':
        if (last) run.resize(run.size() - last);
        end_run();
        ++i;
        break;
      case '+':
        end_run();
        ++i;
        break;
      case '{': {
        long n = repetition(s, i);
        if (n < 0) return std::nullopt;
        if (n == 0 && last) run.resize(run.size() - last);
        end_run();
        break;
      }
      case '\\': {
        if (i + 1 >= s.size()) return std::nullopt;
        char e = s[i + 1];
        i += 2;
        if (e == 'x') {
          long v = 0;
          if (i < s.size() && s[i] == '{') {
            size_t close = s.find('}', i);
            if (close == std::string_view::npos) return std::nullopt;
            for (size_t k = i + 1; k < close; ++k) {
              if (hex(s[k]) < 0) return std::nullopt;
              v = std::min(v * 16 + hex(s[k]), 0x110000L);
            }
            i = close + 1;
          } else {
            for (int k = 0; k < 2; ++k, ++i) {
              if (i >= s.size() || hex(s[i]) < 0) return std::nullopt;
              v = v * 16 + hex(s[i]);
            }
          }
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          literal(static_cast<char32_t>(v));
        } else if (e == 't' || e == 'r' || e == 'f' || e == 'v' || e == 'a') {
          literal(e == 't' ? '\t' : e == 'r' ? '\r' : e == 'f' ? '\f' : e == 'v' ? '\v' : '\a');
        } else if (e == 'p' || e == 'P') {
          if (i < s.size() && s[i] == '{') {
            size_t close = s.find('}', i);
            if (close == std::string_view::npos) return std::nullopt;
            i = close + 1;
          } else {
            ++i;
          }
          end_run();
        } else if (e == 'Q' || std::isdigit(static_cast<unsigned char>(e)) ||
                   static_cast<unsigned char>(e) >= 0x80) {
          return std::nullopt;
        } else if (is_ascii_alnum(e)) {
          end_run();  // \d \w \s \b \A \z and the like
        } else {
          literal(static_cast<unsigned char>(e));
        }
        break;
      }
      default: {
        literal(kit::next_code_point(s, i));  // RE2 accepted the pattern, so it is valid UTF-8
      }
    }
  }
  end_run();
  if (best.bytes.empty()) return std::nullopt;
  best.fold_ascii = fold;
  return best;
}

size_t rarest_byte(const Needle& n) {
  size_t best = 0;
  int score = 1 << 30;
  for (size_t i = 0; i < n.bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(n.bytes[i]);
    int s = commonness(c);
    if (n.fold_ascii && std::isalpha(c))
      s = commonness(static_cast<unsigned char>(std::tolower(c))) + commonness(static_cast<unsigned char>(std::toupper(c)));
    if (s < score) score = s, best = i;
  }
  return best;
}

}  // namespace search::internal
