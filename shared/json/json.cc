#include "shared/json/json.h"


namespace json {

std::string write(const Value& value) {
  try {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail here; an empty text is the one answer that cannot fail again.
    return {};
  }
}

std::string quote(std::string_view text) { return write(Value(std::string(text))); }

void ObjectWriter::begin(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  out_ += quote(key);
  out_ += ':';
}

void ObjectWriter::field(std::string_view key, const Value& value) {
  begin(key);
  out_ += write(value);
}

void ObjectWriter::field(std::string_view key, std::string_view text) {
  begin(key);
  out_ += quote(text);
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
