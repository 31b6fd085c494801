// A tool call's `args` as the tool receives them: the value, and the strict reader's fault in their written
// text when the link's reading let one through (a key given twice inside them: the link reads only the
// request's own members strictly and hands `args` on as written). Each tool reads its arguments as its own
// record and reports either fault in its own words.
// Made by the tool-call session, read by every tool. Thread safety: a plain value type.
//
//   auto request = args.read<InstallRequest>();
//   if (!request) return ToolOutcome::bad_arguments("that is not an install: " + request.error_text());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/kit/result.h"

namespace tools {

class Args {
 public:
  // Arguments made here rather than read from a call's text have no fault.
  Args(json::Value value = {}) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Args(json::Value::initializer_list_t members) : value_(members) {}  // {{"path", "a.txt"}}, as a value takes
  // `value` read from `text` by a reader that let keys given twice through; `text` is read strictly again.
  static Args written(json::Value value, std::string_view text) {
    Args args(std::move(value));
    if (auto strict = json::parse(text); !strict) args.fault_ = strict.error_text();
    return args;
  }

  const json::Value& value() const { return value_; }

  // The arguments as the record T: the fault of their text first, else json::read_as's answer.
  template <class T>
  kit::Result<T> read() const {
    if (fault_) return kit::error(*fault_);
    return json::read_as<T>(value_);
  }

 private:
  json::Value value_;
  std::optional<std::string> fault_;
};

// For records that hold the arguments (the call's Request): the value, with no fault.
inline kit::Status read_into(const json::Value& value, Args& out) {
  out = Args(value);
  return {};
}

}  // namespace tools
