// Reading records (tool arguments, requests, stored files) out of a parsed json::Value, with exact types
// and the error texts every caller shows. Used by every tool, the link, the page commands and the stores.
// Thread safety: a Record is used by one thread; the free functions share nothing.
//
//   struct Args { std::string path; std::uint64_t offset = 0; std::int64_t conversation = 0; };
//   kit::Status read_into(const json::Value& v, Args& a) {      // in the namespace of Args
//     json::Record r(v, "Args");
//     r.required("path", a.path).optional("offset", a.offset).optional("conversation", a.conversation);
//     return r.finish();
//   }
//   auto args = json::read_as<Args>(value);   // or json::parse_as<Args>(text)
//   if (!args) return ...;  // {"path":"a"} and ["a",3] read; "x" gives
//                           // "invalid type: string \"x\", expected struct Args"
//
// A record arrives in one of two forms:
// 1. An object: fields are looked up by key, other keys are ignored. A required key that is absent gives
//    "missing field `k`" (the first one in declared order), but only once every present field has read well.
// 2. An array holding the fields in declared order: absent trailing elements leave their fields at their
//    defaults; a required one absent gives "invalid length N, expected struct X with M elements" (N elements
//    given, M fields declared); more elements than fields give "invalid length N, expected fewer elements
//    in array".
// Anything else gives "invalid type: {found}, expected struct X". A field's value of the wrong kind gives
// "invalid type: {found}, expected {what}"; an integer outside its type's range gives "invalid value:
// integer `-1`, expected u64". {found} is one of: string "x" | integer `5` | floating point `1.0` |
// boolean `true` | null | map | sequence.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/kit/result.h"

namespace json {

// How error texts name a value: string "x" | integer `5` | floating point `1.0` | boolean `true` | null | ...
std::string describe(const Value& value);

// "invalid type: {describe(found)}, expected {what}".
kit::Error invalid_type(const Value& found, std::string_view what);

// Reads `value` into `out`: nothing on success, else the error text and `out` possibly half filled.
// For std::string ("a string"), bool ("a boolean"), every integer type with its exact range ("u64", "i64",
// "u32", "u16", ...), double (any number, "f64"), Value (anything at all, copied), std::optional<T> (null
// gives none, else T) and std::vector<T> ("a sequence" of T). A record type adds an overload in its own
// namespace (found by argument-dependent lookup), as in the example above.
kit::Status read_into(const Value& value, std::string& out);
kit::Status read_into(const Value& value, bool& out);
kit::Status read_into(const Value& value, double& out);
kit::Status read_into(const Value& value, Value& out);
template <std::integral I>
  requires(!std::same_as<I, bool>)
kit::Status read_into(const Value& value, I& out);
template <class T>
kit::Status read_into(const Value& value, std::optional<T>& out);
template <class T>
kit::Status read_into(const Value& value, std::vector<T>& out);

// A default-constructed T filled by read_into.
template <class T>
kit::Result<T> read_as(const Value& value);

// parse(text) then read_as<T>: the error is the parser's (with its position) or the record's.
template <class T>
kit::Result<T> parse_as(std::string_view text, const ParseOptions& options = {});

// Reads one record; call required() or optional() once per field in declared order, then finish().
// `value` must outlive the Record.
class Record {
 public:
  // `name` is the record's type name as errors show it after "struct ".
  Record(const Value& value, std::string_view name);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The next field; absent is an error (reported by finish()).
  template <class T>
  Record& required(std::string_view key, T& out) {
    if (const Value* v = next(key, true)) keep(read_into(*v, out));
    return *this;
  }
  // The next field; absent leaves `out` as it is, its default. Null is a value like any other: it reads
  // only into a std::optional (as none) or a Value.
  template <class T>
  Record& optional(std::string_view key, T& out) {
    if (const Value* v = next(key, false)) keep(read_into(*v, out));
    return *this;
  }

  // Nothing when every field read well, else the first fault (see the rules at the top of this file).
  kit::Status finish() const;

 private:
  const Value* next(std::string_view key, bool required);
  void keep(const kit::Status& status);

  const Value& value_;
  std::string name_;
  std::size_t fields_ = 0;
  std::optional<std::string> error_;    // first fault of a present field, or of the form
  std::optional<std::string> missing_;  // first absent required field of the object form
  bool short_ = false;                  // the array form lacks a required field
};

namespace internal {
// Nothing when `value` is an integer within [min, max], else the error naming the type `what`.
kit::Status check_integer(const Value& value, std::int64_t min, std::uint64_t max, std::string_view what);
}  // namespace internal

template <std::integral I>
  requires(!std::same_as<I, bool>)
kit::Status read_into(const Value& value, I& out) {
  static const std::string what =
      (std::numeric_limits<I>::is_signed ? "i" : "u") + std::to_string(sizeof(I) * 8);
  auto ok = internal::check_integer(value, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), what);
  if (!ok) return ok;
  out = value.is_number_unsigned() ? static_cast<I>(value.get<std::uint64_t>())
                                   : static_cast<I>(value.get<std::int64_t>());
  return {};
}

template <class T>
kit::Status read_into(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  auto ok = read_into(value, item);
  if (!ok) return ok;
  out = std::move(item);
  return {};
}

template <class T>
kit::Status read_into(const Value& value, std::vector<T>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (const Value& element : value) {
    T item{};
    auto ok = read_into(element, item);
    if (!ok) return ok;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
kit::Result<T> read_as(const Value& value) {
  T out{};
  auto ok = read_into(value, out);
  if (!ok) return ok.error();
  return out;
}

template <class T>
kit::Result<T> parse_as(std::string_view text, const ParseOptions& options) {
  auto value = parse(text, options);
  if (!value) return value.error();
  return read_as<T>(*value);
}

}  // namespace json
