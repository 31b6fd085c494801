// JSON text in and out: the strict reader every record of the program goes through, the compact writer,
// and a writer for records whose members follow a declared order. Records (tool arguments, requests,
// files) are then read from a parsed value with json::Record (base/json/record.h).
// Used by every module that speaks or stores JSON. Thread safety: free functions, no shared state;
// an ObjectWriter is a plain value used by one thread at a time.
//
//   auto v = json::parse(text);                  // {"b":1,"a":[true,null]}
//   if (!v) return v.error();                    // "duplicate field `a` at line 1 column 12"
//   json::write(*v);                             // {"a":[true,null],"b":1}
//
//   json::ObjectWriter w;                        // {"ok":false,"kind":"failed"}
//   w.field("ok", false);
//   w.field("kind", "failed");
//   std::string text = w.finish();
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/kit/result.h"

namespace json {

// A JSON value. Objects are maps whose keys sort in ascending byte order of their UTF-8 text, which is
// the order write() gives them. Integers keep their kind: a text without fraction or exponent is an
// unsigned integer when not negative, a signed one when negative, a float only when out of 64-bit range.
using Value = nlohmann::json;

// The written text of one member of an outermost object (with its key), or of one element of an outermost
// array (with an empty key), as parse() met it.
struct Part {
  std::string key;
  std::string_view text;
};

// A string value that parse() kept cut (see ParseOptions::string_bytes): where it stands in the value read, as a
// JSON pointer (RFC 6901: "" for the value itself, "/a/0/b~1c" for member "b/c" of the first element of member
// "a"), and its full size in bytes.
struct Cut {
  std::string pointer;
  std::size_t bytes = 0;
};

// For ParseOptions::duplicates_refused_to: a key given twice is refused in every object.
inline constexpr std::size_t kEveryLevel = std::numeric_limits<std::size_t>::max();

struct ParseOptions {
  // An array or object nested this many levels deep (the outermost counting as level 1) is refused.
  std::size_t depth_limit = 128;
  // A text of more values than this (every value counts, the outermost and those in arrays and objects) is refused:
  // each value read takes memory of its own, far more than its text for `{}` or `0`, so a peer whose text may be
  // long is held to a count of values too.
  std::size_t values_limit = std::numeric_limits<std::size_t>::max();
  // A key given twice is refused in objects up to this level; deeper objects keep the later member.
  // kEveryLevel: refused everywhere, the strict reading. 1: only in the outermost object, for a reader that
  // hands a part on unchanged (see `parts`) to a receiver that reads it strictly itself and reports a key
  // given twice in its own words. 0: nowhere, every object keeps the later member, for text from a peer
  // whose JSON is passed on rather than read as a record.
  std::size_t duplicates_refused_to = kEveryLevel;
  // When set, receives the parts of the outermost object or array in text order; they view `text`.
  std::vector<Part>* parts = nullptr;
  // A \u escape of a surrogate that is not half of a pair reads as U+FFFD instead of being refused. For a peer
  // that escapes text cut inside a character that way (the browser does); the reader still gives valid UTF-8.
  bool lone_surrogates_replaced = false;
  // A string value (not a key) longer than this many bytes is kept cut as kit::cut_with_ellipsis cuts it: its start
  // at a character boundary ending in "…", this many bytes at most. It is still read and checked whole, but never
  // held whole: for a peer whose long texts are only ever kept cut.
  std::size_t string_bytes = std::numeric_limits<std::size_t>::max();
  // When set, receives the place and full size of each string value cut to string_bytes, in text order.
  std::vector<Cut>* cuts = nullptr;
};

// Reads exactly one JSON value (RFC 8259) from `text`; only blanks, tabs, carriage returns and line feeds
// may surround it. Refused, with the fault and "at line L column C" (1-based line, column in bytes):
// trailing text ("trailing characters"), a key given twice in one object ("duplicate field `k`", unless `options`
// let it keep the later member), nesting at the depth limit ("recursion limit exceeded"), a value past the values
// limit ("more values than one text may hold here"), invalid UTF-8, a lone
// surrogate escape (unless replaced), and every syntax error. An empty text
// gives "EOF while parsing a value at line 1 column 0".
kit::Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// The compact text of `value` (no whitespace), object keys in ascending byte order. Never throws: bytes
// of a string that are not valid UTF-8 are written as U+FFFD, one for each maximal invalid subpart.
std::string write(const Value& value);

// The size of write(value)'s text, counted without writing it (strings that need no escape are not copied).
// Can throw std::bad_alloc.
std::size_t written_size(const Value& value);

// The JSON string literal for `text`, quotes included, escaped and repaired as write() does.
std::string quote(std::string_view text);
// The size of quote(text), counted without writing it when `text` needs no escape.
std::size_t quoted_size(std::string_view text);

// Writes one object whose members appear in the order the calls give them; a member that should be
// left out is simply not written. Keys are written as given and should not repeat.
class ObjectWriter {
 public:
  ObjectWriter() = default;
  // Writes into `buffer`'s memory: its content is dropped, its capacity kept.
  explicit ObjectWriter(std::string buffer) : out_(std::move(buffer)) { out_.assign(1, '{'); }
  void field(std::string_view key, const Value& value);
  void field(std::string_view key, std::string_view text);
  void field(std::string_view key, const char* text) { field(key, std::string_view(text)); }
  void field(std::string_view key, const std::string& text) { field(key, std::string_view(text)); }
  void field(std::string_view key, bool flag);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void field(std::string_view key, I number) {
    begin(key);
    out_ += std::to_string(number);
  }
  // A member whose value is already JSON text (for example another ObjectWriter's finish()).
  void raw(std::string_view key, std::string_view json_text);

  // The object's text; the writer is left empty.
  std::string finish();

 private:
  void begin(std::string_view key);
  std::string out_ = "{";
};

}  // namespace json
