#include "shared/remote/messages.h"

#include <type_traits>

#include "base/json/record.h"

namespace remote {

namespace from_phone {
// The member readers of each variant, found by json::read_into; "t" and unnamed members are skipped.
kit::Status read_into(const json::Value& v, Request& m) {
  json::Record r(v, "Request");
  r.required("id", m.id).required("method", m.method).required("path", m.path).optional("body", m.body);
  return r.finish();
}
kit::Status read_into(const json::Value& v, Chunk& m) {
  json::Record r(v, "Chunk");
  r.required("id", m.id).required("data", m.data);
  return r.finish();
}
kit::Status read_into(const json::Value& v, End& m) {
  json::Record r(v, "End");
  r.required("id", m.id);
  return r.finish();
}
kit::Status read_into(const json::Value& v, Drop& m) {
  json::Record r(v, "Drop");
  r.required("id", m.id);
  return r.finish();
}
kit::Status read_into(const json::Value& v, Live& m) {
  json::Record r(v, "Live");
  r.required("on", m.on);
  return r.finish();
}
kit::Status read_into(const json::Value& v, Topic& m) {
  json::Record r(v, "Topic");
  r.required("topic", m.topic).required("on", m.on);
  return r.finish();
}
}  // namespace from_phone

namespace {

template <class T>
kit::Result<FromPhone> read_variant(const json::Value& v) {
  auto m = json::read_as<T>(v);
  if (!m) return m.error();
  return FromPhone(std::move(*m));
}

}  // namespace

kit::Result<json::Value> parse_passed_on(std::string_view text) {
  json::ParseOptions options;
  options.depth_limit = 128;          // 127 levels at most
  options.duplicates_refused_to = 0;  // a name given twice keeps its last value, at every depth
  return json::parse(text, options);
}

kit::Result<FromPhone> parse_from_phone(std::string_view plaintext) {
  json::ParseOptions options;
  options.depth_limit = 128;          // 127 levels, the message object being the first
  options.duplicates_refused_to = 1;  // a member given twice in the message; values inside keep the later one
  options.values_limit = kMaxPhoneMessageValues;
  auto value = json::parse(plaintext, options);
  if (!value) return value.error();
  if (!value->is_object()) return kit::error("a phone message is not an object");
  auto t = value->find("t");
  if (t == value->end()) return kit::error("a phone message without `t`");
  if (!t->is_string()) return kit::error("a phone message whose `t` is not a string");
  const std::string& tag = t->get_ref<const std::string&>();
  if (tag == "request") return read_variant<from_phone::Request>(*value);
  if (tag == "chunk") return read_variant<from_phone::Chunk>(*value);
  if (tag == "end") return read_variant<from_phone::End>(*value);
  if (tag == "drop") return read_variant<from_phone::Drop>(*value);
  if (tag == "live") return read_variant<from_phone::Live>(*value);
  if (tag == "topic") return read_variant<from_phone::Topic>(*value);
  return kit::error("a phone message of an unknown kind");
}

std::string to_phone_json(const ToPhone& message, std::string buffer) {
  json::ObjectWriter w(std::move(buffer));
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, to_phone::Pin>) {
          w.field("t", "pin");
          w.field("pin", m.pin);
        } else if constexpr (std::is_same_v<T, to_phone::Paired>) {
          w.field("t", "paired");
        } else if constexpr (std::is_same_v<T, to_phone::Refused>) {
          w.field("t", "refused");
          w.field("reason", m.reason);
        } else if constexpr (std::is_same_v<T, to_phone::Ready>) {
          w.field("t", "ready");
        } else if constexpr (std::is_same_v<T, to_phone::Reply>) {
          w.field("t", "reply");
          w.field("id", m.id);
          w.field("status", m.status);
          if (m.body) w.field("body", *m.body);
        } else if constexpr (std::is_same_v<T, to_phone::Opened>) {
          w.field("t", "opened");
          w.field("id", m.id);
          w.field("status", m.status);
          if (m.run) w.field("run", *m.run);
        } else if constexpr (std::is_same_v<T, to_phone::Event>) {
          w.field("t", "event");
          w.field("id", m.id);
          w.field("data", m.data);
        } else if constexpr (std::is_same_v<T, to_phone::Bytes>) {
          w.field("t", "bytes");
          w.field("id", m.id);
          w.field("data", m.data);
        } else if constexpr (std::is_same_v<T, to_phone::Done>) {
          w.field("t", "done");
          w.field("id", m.id);
          w.field("status", m.status);
          if (m.content_type) w.field("content_type", *m.content_type);
        } else if constexpr (std::is_same_v<T, to_phone::Failed>) {
          w.field("t", "failed");
          w.field("id", m.id);
          w.field("reason", m.reason);
        } else {
          static_assert(std::is_same_v<T, to_phone::Push>);
          w.field("t", "push");
          w.field("message", m.message);
        }
      },
      message);
  return w.finish();
}

std::size_t to_phone_json_size(const ToPhone& message) {
  // A frame that carries a JSON value is counted as its frame with a null in the value's place, then the value's
  // size in place of the null, so that a large value is never written just to be measured.
  constexpr std::size_t kNull = 4;
  if (const auto* event = std::get_if<to_phone::Event>(&message))
    return to_phone_json(to_phone::Event{event->id, nullptr}).size() - kNull + json::written_size(event->data);
  if (const auto* reply = std::get_if<to_phone::Reply>(&message); reply && reply->body)
    return to_phone_json(to_phone::Reply{reply->id, reply->status, json::Value(nullptr)}).size() - kNull +
           json::written_size(*reply->body);
  // A piece of a file likewise, with an empty text in its data's place: the writer queue weighs every piece.
  constexpr std::size_t kEmpty = 2;
  if (const auto* bytes = std::get_if<to_phone::Bytes>(&message))
    return to_phone_json(to_phone::Bytes{bytes->id, ""}).size() - kEmpty + json::quoted_size(bytes->data);
  return to_phone_json(message).size();
}

}  // namespace remote
