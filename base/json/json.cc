#include "base/json/json.h"

#include <cstdint>
#include <cstring>

#include "base/kit/text.h"

namespace json {

namespace {

// Whether any byte of `word` is below 0x20, a quotation mark or a backslash. Each test flags a byte's top bit when
// that byte is below n (the subtraction borrows through it) and the byte's own top bit is clear; a borrow from a
// lower byte can flag more bytes, but only above one that truly matches, so "any" is exact.
bool has_escaped_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kTops = 0x8080808080808080ull;
  auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kTops; };
  return (below(word, 0x20) | below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1)) != 0;
}

// Whether `text` is written between its quotes exactly as it is: valid UTF-8 with no quotation mark, backslash
// or control character (the library escapes only those, and repairs invalid UTF-8). Read eight bytes at a time;
// the UTF-8 check runs only when a byte above ASCII was met.
bool written_as_is(std::string_view text) {
  std::uint64_t tops = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (has_escaped_byte(word)) return false;
    tops |= word;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    tops |= c;
  }
  return (tops & 0x8080808080808080ull) == 0 || kit::is_utf8(text);
}

// Where append_value writes: a std::string, or a Count of the bytes that would have been written.
struct Count {
  std::size_t bytes = 0;
  Count& operator+=(char) {
    ++bytes;
    return *this;
  }
  Count& operator+=(std::string_view text) {
    bytes += text.size();
    return *this;
  }
};

template <class Out>
void append_dump(Out& out, const Value& value) {
  out += std::string_view(value.dump(-1, ' ', false, Value::error_handler_t::replace));
}

template <class Out>
void append_quoted(Out& out, std::string_view text) {
  if (!written_as_is(text)) {
    append_dump(out, Value(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The library's compact text of `value`, written straight into `out`: objects, arrays and the strings that need
// no escape here, the rest (numbers, literals, strings to escape or repair) by the library. Long strings are
// copied once instead of being read character by character.
template <class Out>
void append_value(Out& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        append_value(out, item);
      }
      out += '}';
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (!written_as_is(text)) break;
      out += '"';
      out += std::string_view(text);
      out += '"';
      return;
    }
    default:
      break;
  }
  append_dump(out, value);
}

// The text `append` writes into an empty string. Only allocation can fail here; an empty text is the one answer
// that cannot fail again.
template <class Append>
std::string text_of(Append append) {
  try {
    std::string out;
    append(out);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string write(const Value& value) {
  return text_of([&](std::string& out) { append_value(out, value); });
}

std::size_t written_size(const Value& value) {
  Count count;
  append_value(count, value);
  return count.bytes;
}

std::string quote(std::string_view text) {
  return text_of([&](std::string& out) { append_quoted(out, text); });
}

std::size_t quoted_size(std::string_view text) {
  Count count;
  append_quoted(count, text);
  return count.bytes;
}

void ObjectWriter::begin(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  append_quoted(out_, key);
  out_ += ':';
}

void ObjectWriter::field(std::string_view key, const Value& value) {
  begin(key);
  append_value(out_, value);
}

void ObjectWriter::field(std::string_view key, std::string_view text) {
  begin(key);
  append_quoted(out_, text);
}

void ObjectWriter::field(std::string_view key, bool flag) {
  begin(key);
  out_ += flag ? "true" : "false";
}

void ObjectWriter::raw(std::string_view key, std::string_view json_text) {
  begin(key);
  out_ += json_text;
}

std::string ObjectWriter::finish() {
  std::string text = std::move(out_);
  text.push_back('}');
  out_.assign(1, '{');
  return text;
}

}  // namespace json
