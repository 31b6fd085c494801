#include "base/json/record.h"

#include <charconv>

#include "base/kit/text.h"

namespace json {
namespace {

// A string as error texts quote it: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // The code point in hex without leading zeros: \u{1f}, \u{7}.
          std::string digits = kit::hex_encode(std::string_view(reinterpret_cast<const char*>(&c), 1));
          out += "\\u{" + (c >= 0x10 ? digits : digits.substr(1)) + '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A float in plain decimal notation, shortest form that reads back the same, with ".0" when integral.
std::string decimal(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
  if (out.find_first_of(".ni") == std::string::npos) out += ".0";  // not for "nan" and "inf"
  return out;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + decimal(value.get<double>()) + "`";
    case Value::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "byte array";
  }
}

kit::Error invalid_type(const Value& found, std::string_view what) {
  return kit::error("invalid type: " + describe(found) + ", expected " + std::string(what));
}

kit::Status read_into(const Value& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return {};
}

kit::Status read_into(const Value& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return {};
}

kit::Status read_into(const Value& value, double& out) {
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return {};
}

kit::Status read_into(const Value& value, Value& out) {
  out = value;
  return {};
}

namespace internal {

kit::Status check_integer(const Value& value, std::int64_t min, std::uint64_t max, std::string_view what) {
  bool fits;
  if (value.is_number_unsigned()) {
    fits = value.get<std::uint64_t>() <= max;
  } else if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    fits = n >= min && (n < 0 || static_cast<std::uint64_t>(n) <= max);
  } else {
    return invalid_type(value, what);
  }
  if (!fits) return kit::error("invalid value: " + describe(value) + ", expected " + std::string(what));
  return {};
}

}  // namespace internal

Record::Record(const Value& value, std::string_view name) : value_(value), name_(name) {
  if (!value.is_object() && !value.is_array()) error_ = invalid_type(value, "struct " + name_).text;
}

const Value* Record::next(std::string_view key, bool required) {
  std::size_t index = fields_++;
  if (error_) return nullptr;
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end()) return &*it;
    if (required && !missing_) missing_ = "missing field `" + std::string(key) + "`";
    return nullptr;
  }
  if (index < value_.size()) return &value_[index];
  if (required) short_ = true;
  return nullptr;
}

void Record::keep(const kit::Status& status) {
  if (!status && !error_) error_ = status.error_text();
}

kit::Status Record::finish() const {
  if (error_) return kit::error(*error_);
  if (missing_) return kit::error(*missing_);
  if (value_.is_array()) {
    std::string given = std::to_string(value_.size());
    if (short_) {
      return kit::error("invalid length " + given + ", expected struct " + name_ + " with " +
                        std::to_string(fields_) + " elements");
    }
    if (value_.size() > fields_) return kit::error("invalid length " + given + ", expected fewer elements in array");
  }
  return {};
}

}  // namespace json
