// The one result type of the program: a value or an error (by default an error text, the system's own
// sentence; a module with errors of its own kinds names its error type). Used by every module for expected
// failures; nothing here throws. Thread safety: a plain value type.
//
//   kit::Result<int> parse_port(std::string_view s);
//   auto port = parse_port(text);
//   if (!port) return port.error();      // propagate
//   use(*port);
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kit {

// An error as carried by Result: one English sentence.
struct Error {
  std::string text;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, for propagation (`if (!r) return r.error();`); only valid when !has_value().
  const E& error() const { return std::get<1>(v_); }
  // The error text; only for results whose error is an Error.
  const std::string& error_text() const
    requires std::is_same_v<E, Error>
  {
    return error().text;
  }

 private:
  std::variant<T, E> v_;
};

// A result with no value on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E e) : err_(std::move(e)), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return err_; }
  const std::string& error_text() const
    requires std::is_same_v<E, Error>
  {
    return err_.text;
  }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kit
