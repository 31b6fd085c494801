// The strict reader: a recursive-descent parser over the bytes of the text that builds a json::Value.
// It owns every check (duplicate keys, depth, number kinds, UTF-8) so that no lenient default slips in.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "base/json/json.h"
#include "base/kit/text.h"

namespace json {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  kit::Result<Value> run() {
    Value v;
    skip_blanks();
    if (!parse_value(v, 0)) return failure();
    skip_blanks();
    if (pos_ < s_.size()) {
      fail_here("trailing characters");
      return failure();
    }
    return v;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Records the first fault at the byte `at` (or at the end of the text when `at` is past it).
  bool fail_at(std::size_t at, std::string message) {
    if (!error_) error_ = std::move(message) + position(at);
    return false;
  }
  bool fail_here(std::string message) { return fail_at(pos_, std::move(message)); }

  // " at line L column C": the column of byte `at`, 1-based; at the end, the number of bytes on the line.
  std::string position(std::size_t at) const {
    std::size_t line = 1, line_start = 0;
    std::size_t stop = at < s_.size() ? at + 1 : s_.size();
    for (std::size_t i = 0; i < stop && i < s_.size(); ++i) {
      if (s_[i] == '\n' && i < at) {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(stop - line_start);
  }

  kit::Result<Value> failure() const { return kit::error(*error_); }

  bool parse_value(Value& out, std::size_t depth) {
    if (at_end()) return fail_here("EOF while parsing a value");
    if (++values_ > options_.values_limit) return fail_here("more values than one text may hold here");
    switch (peek()) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': {
        std::string text;
        std::size_t bytes = 0;
        if (!parse_string(text, options_.string_bytes, bytes)) return false;
        if (bytes > options_.string_bytes) {
          text = kit::cut_with_ellipsis(text, options_.string_bytes);
          if (options_.cuts) options_.cuts->push_back(Cut{pointer(), bytes});
        }
        out = std::move(text);
        return true;
      }
      case 't': return parse_literal("true", Value(true), out);
      case 'f': return parse_literal("false", Value(false), out);
      case 'n': return parse_literal("null", Value(nullptr), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word, Value value, Value& out) {
    for (char c : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (s_[pos_] != c) return fail_here("expected ident");
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  bool enter(std::size_t depth) {
    if (depth >= options_.depth_limit) return fail_here("recursion limit exceeded");
    ++pos_;  // the opening bracket
    skip_blanks();
    return true;
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Value::array();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end()) return fail_here("EOF while parsing a list");
      Value item;
      std::size_t start = pos_;
      Step step(*this, nullptr, out.size());
      if (!parse_value(item, depth)) return false;
      keep_part({}, start, depth);
      out.push_back(std::move(item));
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_blanks();
      if (!at_end() && peek() == ']') return fail_here("trailing comma");
    }
  }

  // Where the value being read stands, kept only while cut strings are reported: one step per enclosing member (its
  // key) or element (its index), taken for the time the value is read.
  struct Place {
    const std::string* key;
    std::size_t index;
  };
  class Step {
   public:
    Step(Parser& p, const std::string* key, std::size_t index) : p_(p), kept_(p.options_.cuts != nullptr) {
      if (kept_) p_.places_.push_back(Place{key, index});
    }
    ~Step() {
      if (kept_) p_.places_.pop_back();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Parser& p_;
    bool kept_;
  };

  // The JSON pointer of the value being read.
  std::string pointer() const {
    std::string out;
    for (const Place& place : places_) {
      out += '/';
      if (place.key == nullptr) {
        out += std::to_string(place.index);
        continue;
      }
      for (char c : *place.key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
      }
    }
    return out;
  }

  bool refuses_duplicates(std::size_t depth) const {
    return depth <= options_.duplicates_refused_to;
  }

  // Records the value just read from `start` when it is a part of the outermost object or array.
  void keep_part(const std::string& key, std::size_t start, std::size_t depth) {
    if (depth == 1 && options_.parts) options_.parts->push_back(Part{key, s_.substr(start, pos_ - start)});
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = Value::object();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      std::string key;
      std::size_t key_bytes = 0;
      if (!parse_string(key, std::numeric_limits<std::size_t>::max(), key_bytes)) return false;
      if (out.contains(key) && refuses_duplicates(depth))
        return fail_at(pos_ - 1, "duplicate field `" + key + "`");
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      skip_blanks();
      Value item;
      std::size_t start = pos_;
      Step step(*this, &key, 0);
      if (!parse_value(item, depth)) return false;
      keep_part(key, start, depth);
      out[std::move(key)] = std::move(item);
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_blanks();
      if (!at_end() && peek() == '}') return fail_here("trailing comma");
    }
  }

  // Four hex digits after "\u"; false when they are not there.
  bool parse_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return fail_here("invalid escape");
      unit = unit * 16 + digit;
      ++pos_;
    }
    return true;
  }

  // Whether the text at pos_ is a \u escape of a trailing surrogate. Reads nothing.
  bool trailing_surrogate_follows() const {
    if (s_.substr(pos_, 2) != "\\u" || pos_ + 6 > s_.size()) return false;
    std::uint32_t unit = 0;
    auto [end, ec] = std::from_chars(s_.data() + pos_ + 2, s_.data() + pos_ + 6, unit, 16);
    return ec == std::errc() && end == s_.data() + pos_ + 6 && unit >= 0xDC00 && unit <= 0xDFFF;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail_at(pos_ - 1, "invalid escape");
    }
    std::uint32_t unit;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!options_.lone_surrogates_replaced) return fail_at(pos_ - 1, "lone trailing surrogate in hex escape");
      kit::append_utf8(out, kReplacement);
      return true;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (options_.lone_surrogates_replaced && !trailing_surrogate_follows()) {
        kit::append_utf8(out, kReplacement);  // what follows is read as text of its own
        return true;
      }
      if (s_.substr(pos_, 2) != "\\u") return fail_here("lone leading surrogate in hex escape");
      pos_ += 2;
      std::uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    kit::append_utf8(out, unit);
    return true;
  }

  // One UTF-8 encoded character starting at pos_, copied whole; false on any ill-formed sequence.
  bool copy_utf8(std::string& out) {
    int len = kit::utf8_sequence_at(s_, pos_);
    if (len > 0) {
      out.append(s_.substr(pos_, static_cast<std::size_t>(len)));
      pos_ += static_cast<std::size_t>(len);
      return true;
    }
    unsigned char lead = peek();
    if (lead < 0xC2 || lead > 0xF4) return fail_here("invalid unicode code point");
    std::size_t stop = pos_ + static_cast<std::size_t>(-len);  // the byte that does not continue the sequence
    if (stop >= s_.size()) return fail_at(s_.size(), "EOF while parsing a string");
    return fail_at(stop, "invalid unicode code point");
  }

  // An ASCII character that a string holds as it is written: no quote, backslash or control character.
  static bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Reads a string into `out` and its decoded size into `bytes`. Of a string longer than `most` bytes, `out` holds
  // only its first most + 1 bytes (which may end inside a character): enough to cut it as cut_with_ellipsis would
  // cut the whole.
  bool parse_string(std::string& out, std::size_t most, std::size_t& bytes) {
    const std::size_t held = most == std::numeric_limits<std::size_t>::max() ? most : most + 1;
    std::size_t dropped = 0;
    ++pos_;  // the opening quote
    while (true) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        bytes = out.size() + dropped;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        // A run of characters that stand for themselves is copied at once, as far as it is held.
        std::size_t end = pos_ + 1;
        while (end < s_.size() && plain_ascii(static_cast<unsigned char>(s_[end]))) ++end;
        std::size_t run = end - pos_;
        std::size_t taken = std::min(run, held > out.size() ? held - out.size() : 0);
        out.append(s_.substr(pos_, taken));
        dropped += run - taken;
        pos_ = end;
      } else if (!copy_utf8(out)) {
        return false;
      }
      if (out.size() > held) {  // an escape or a character of a few bytes went past what is held
        dropped += out.size() - held;
        out.resize(held);
      }
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Whether a number that does not fit a double is too large (rather than too small): its first
  // significant digit stands at a positive power of ten.
  static bool too_large(std::string_view number) {
    std::size_t e = number.find_first_of("eE");
    std::string_view mantissa = number.substr(0, e);
    long long power = 0;
    if (e != std::string_view::npos) {
      std::string_view exp = number.substr(e + 1);
      bool minus = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      for (char c : exp) power = std::min(power * 10 + (c - '0'), 1LL << 40);
      if (minus) power = -power;
    }
    std::size_t point = mantissa.find('.');
    std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
    std::size_t first_digit = mantissa.find_first_of("123456789");
    if (first_digit == std::string_view::npos) return false;
    long long place = first_digit < int_end ? static_cast<long long>(int_end - first_digit) - 1
                                            : -static_cast<long long>(first_digit - int_end);
    return power + place > 0;
  }

  bool parse_number(Value& out) {
    std::size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail_here("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digits()) return at_end() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return at_end() ? fail_here("EOF while parsing a value") : fail_here("invalid number");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (integral) {
      if (negative) {
        std::int64_t n;
        if (std::from_chars(first, last, n).ec == std::errc()) {
          out = n;
          return true;
        }
      } else {
        std::uint64_t n;
        if (std::from_chars(first, last, n).ec == std::errc()) {
          out = n;
          return true;
        }
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small to represent reads as zero; too large is an error.
      if (too_large(std::string_view(first, last - first))) return fail_at(pos_ - 1, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != last) {
      return fail_at(start, "invalid number");
    }
    out = d;
    return true;
  }

  std::string_view s_;
  ParseOptions options_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;  // values read so far
  std::optional<std::string> error_;
  std::vector<Place> places_;
};

}  // namespace

kit::Result<Value> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

}  // namespace json
