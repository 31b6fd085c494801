#include "shared/tools/browser/records.h"

#include "base/json/record.h"

namespace tools::browser {
namespace {

// The records that carry the Element keys beside their own are read from an object only.
kit::Status object_only(const json::Value& v, std::string_view name) {
  if (v.is_object()) return {};
  return json::invalid_type(v, "struct " + std::string(name));
}

}  // namespace

kit::Status read_into(const json::Value& v, Which& out) {
  json::Record r(v, "Which");
  r.optional("action", out.action);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Whose& out) {
  json::Record r(v, "Whose");
  r.optional("conversation", out.conversation);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Element& out) {
  json::Record r(v, "Element");
  r.optional("element", out.element).optional("target", out.target);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Navigate& out) {
  json::Record r(v, "Navigate");
  r.optional("url", out.url);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Snapshot& out) {
  json::Record r(v, "Snapshot");
  r.optional("target", out.target).optional("depth", out.depth).optional("boxes", out.boxes);
  return r.finish();
}

kit::Status read_into(const json::Value& v, ClickArgs& out) {
  if (auto ok = object_only(v, "ClickArgs"); !ok) return ok;
  json::Record r(v, "ClickArgs");
  r.optional("element", out.element)
      .optional("target", out.target)
      .optional("doubleClick", out.doubleClick)
      .optional("button", out.button)
      .optional("modifiers", out.modifiers);
  return r.finish();
}

kit::Status read_into(const json::Value& v, TypeArgs& out) {
  if (auto ok = object_only(v, "TypeArgs"); !ok) return ok;
  json::Record r(v, "TypeArgs");
  r.optional("element", out.element)
      .optional("target", out.target)
      .optional("text", out.text)
      .optional("submit", out.submit)
      .optional("slowly", out.slowly);
  return r.finish();
}

kit::Status read_into(const json::Value& v, PressKey& out) {
  json::Record r(v, "PressKey");
  r.optional("key", out.key);
  return r.finish();
}

kit::Status read_into(const json::Value& v, SelectOption& out) {
  if (auto ok = object_only(v, "SelectOption"); !ok) return ok;
  json::Record r(v, "SelectOption");
  r.optional("element", out.element).optional("target", out.target).optional("values", out.values);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Field& out) {
  json::Record r(v, "Field");
  r.optional("target", out.target).optional("name", out.name).optional("type", out.type).optional("value", out.value);
  return r.finish();
}

kit::Status read_into(const json::Value& v, FillForm& out) {
  json::Record r(v, "FillForm");
  r.optional("fields", out.fields);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Drag& out) {
  json::Record r(v, "Drag");
  r.optional("startTarget", out.startTarget).optional("endTarget", out.endTarget);
  return r.finish();
}

kit::Status read_into(const json::Value& v, TextMap& out) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  out.entries.clear();
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return json::invalid_type(value, "a string");
    out.entries[key] = value.get<std::string>();
  }
  return {};
}

kit::Status read_into(const json::Value& v, Drop& out) {
  if (auto ok = object_only(v, "Drop"); !ok) return ok;
  json::Record r(v, "Drop");
  r.optional("element", out.element).optional("target", out.target).optional("paths", out.paths).optional("data",
                                                                                                        out.data);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Upload& out) {
  json::Record r(v, "Upload");
  r.optional("paths", out.paths);
  return r.finish();
}

kit::Status read_into(const json::Value& v, WaitFor& out) {
  json::Record r(v, "WaitFor");
  r.optional("time", out.time).optional("text", out.text).optional("textGone", out.textGone);
  return r.finish();
}

kit::Status read_into(const json::Value& v, Resize& out) {
  json::Record r(v, "Resize");
  r.optional("width", out.width).optional("height", out.height);
  return r.finish();
}

kit::Status read_into(const json::Value& v, TabsArgs& out) {
  json::Record r(v, "TabsArgs");
  r.optional("operation", out.operation).optional("tab", out.tab).optional("url", out.url);
  return r.finish();
}

kit::Status read_into(const json::Value& v, HandleDialog& out) {
  json::Record r(v, "HandleDialog");
  r.optional("accept", out.accept).optional("promptText", out.promptText);
  return r.finish();
}

kit::Status read_into(const json::Value& v, ConsoleArgs& out) {
  json::Record r(v, "ConsoleArgs");
  r.optional("level", out.level).optional("all", out.all);
  return r.finish();
}

kit::Status read_into(const json::Value& v, RequestsArgs& out) {
  json::Record r(v, "RequestsArgs");
  r.optional("static", out.static_).optional("filter", out.filter);
  return r.finish();
}

kit::Status read_into(const json::Value& v, RequestArgs& out) {
  json::Record r(v, "RequestArgs");
  r.optional("index", out.index).optional("part", out.part);
  return r.finish();
}

kit::Status read_into(const json::Value& v, ExecJs& out) {
  json::Record r(v, "ExecJs");
  r.optional("script", out.script);
  return r.finish();
}

kit::Status read_into(const json::Value& v, ForgetArgs& out) {
  json::Record r(v, "ForgetArgs");
  r.optional("url", out.url);
  return r.finish();
}

std::optional<Element> read_element(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  return read_record<Element>(args);
}

std::optional<std::vector<Field>> read_fields(const json::Value& fields) {
  return read_record<std::vector<Field>>(fields);
}

}  // namespace tools::browser
