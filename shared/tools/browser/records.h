// The argument records of the browser tool: one record per action, read from the call's whole argument object.
// Rules shared by every record (each action reads its own record from the same object):
// 1. Keys a record does not know are ignored; keys match exactly, case included.
// 2. Types are strict: nothing is converted (the number 5 is not a text, the text "true" is not a boolean).
//    Integers must be whole JSON integers within the field's range (3.0 is not one).
// 3. An optional field (std::optional here) is empty when its key is absent or null; a defaulted field takes
//    its default when absent and makes the record unreadable when null.
// 4. A JSON list instead of an object is read by position, in the fields' declared order, except for the
//    records that carry the `element` and `target` keys beside their own (ClickArgs, TypeArgs, SelectOption,
//    Drop), which only an object can give.
// 5. An unreadable record is never partly used: the action answers `bad_arguments` with kUnreadable.
// Which and Whose, read by the tool's entry, never make a call fail (read_which, read_whose in entry.h).
// Used by every action of the browser tool. Thread safety: plain values and pure functions.
//
//   std::optional<Snapshot> snapshot = read_record<Snapshot>(call.args);
//   if (!snapshot) co_return ToolOutcome::bad_arguments(kUnreadable);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/kit/result.h"

namespace tools::browser {

// What every unreadable record answers.
inline constexpr std::string_view kUnreadable = "the arguments are not the shape this tool takes";

struct Which {
  std::string action;  // defaulted ""
};
struct Whose {
  std::uint64_t conversation = 0;  // defaulted 0
};
// The element an action aims at; its keys sit at the top level beside the action's own.
struct Element {
  std::string element;  // free text naming the element
  std::string target;   // a snapshot reference (e and digits) or a selector
};
struct Navigate {
  std::string url;
};
struct Snapshot {
  std::string target;
  std::optional<std::uint32_t> depth;
  std::optional<bool> boxes;
};
struct ClickArgs {
  std::string element;
  std::string target;
  std::optional<bool> doubleClick;
  std::optional<std::string> button;
  std::optional<std::vector<std::string>> modifiers;
};
struct TypeArgs {
  std::string element;
  std::string target;
  std::optional<std::string> text;
  std::optional<bool> submit;
  std::optional<bool> slowly;
};
struct PressKey {
  std::string key;
};
struct SelectOption {
  std::string element;
  std::string target;
  std::vector<std::string> values;
};
struct Field {
  std::string target;
  std::string name;
  std::string type;
  std::string value;
};
struct FillForm {
  std::vector<Field> fields;
};
struct Drag {
  std::string startTarget;
  std::string endTarget;
};
// A JSON object whose every value is a text (MIME type → text).
struct TextMap {
  std::map<std::string, std::string> entries;
};
struct Drop {
  std::string element;
  std::string target;
  std::optional<std::vector<std::string>> paths;
  std::optional<TextMap> data;
};
struct Upload {
  std::optional<std::vector<std::string>> paths;
};
struct WaitFor {
  std::optional<double> time;
  std::optional<std::string> text;
  std::optional<std::string> textGone;
};
struct Resize {
  std::optional<double> width;
  std::optional<double> height;
};
struct TabsArgs {
  std::string operation;
  std::optional<std::uint64_t> tab;
  std::optional<std::string> url;
};
struct HandleDialog {
  std::optional<bool> accept;
  std::optional<std::string> promptText;
};
struct ConsoleArgs {
  std::optional<std::string> level;
  std::optional<bool> all;
};
struct RequestsArgs {
  std::optional<bool> static_;  // key "static"
  std::optional<std::string> filter;
};
struct RequestArgs {
  std::optional<std::uint64_t> index;
  std::optional<std::string> part;
};
struct ExecJs {
  std::optional<std::string> script;
};
struct ForgetArgs {
  std::optional<std::string> url;
};

// The readers, found by argument-dependent lookup from json::read_as (the error text is never shown).
kit::Status read_into(const json::Value& v, Which& out);
kit::Status read_into(const json::Value& v, Whose& out);
kit::Status read_into(const json::Value& v, Element& out);
kit::Status read_into(const json::Value& v, Navigate& out);
kit::Status read_into(const json::Value& v, Snapshot& out);
kit::Status read_into(const json::Value& v, ClickArgs& out);
kit::Status read_into(const json::Value& v, TypeArgs& out);
kit::Status read_into(const json::Value& v, PressKey& out);
kit::Status read_into(const json::Value& v, SelectOption& out);
kit::Status read_into(const json::Value& v, Field& out);
kit::Status read_into(const json::Value& v, FillForm& out);
kit::Status read_into(const json::Value& v, Drag& out);
kit::Status read_into(const json::Value& v, TextMap& out);
kit::Status read_into(const json::Value& v, Drop& out);
kit::Status read_into(const json::Value& v, Upload& out);
kit::Status read_into(const json::Value& v, WaitFor& out);
kit::Status read_into(const json::Value& v, Resize& out);
kit::Status read_into(const json::Value& v, TabsArgs& out);
kit::Status read_into(const json::Value& v, HandleDialog& out);
kit::Status read_into(const json::Value& v, ConsoleArgs& out);
kit::Status read_into(const json::Value& v, RequestsArgs& out);
kit::Status read_into(const json::Value& v, RequestArgs& out);
kit::Status read_into(const json::Value& v, ExecJs& out);
kit::Status read_into(const json::Value& v, ForgetArgs& out);

// The record T read from the arguments, or none when it cannot be read.
template <class T>
std::optional<T> read_record(const json::Value& args) {
  kit::Result<T> r = json::read_as<T>(args);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The Element keys of an argument object (`element`, `target`), or none when one has the wrong type (null
// included) or the arguments are not an object.
std::optional<Element> read_element(const json::Value& args);

// The `fields` value of fill_form as Field records in order, or none when it is not a list or an item or one of
// its values has the wrong type (null included).
std::optional<std::vector<Field>> read_fields(const json::Value& fields);

}  // namespace tools::browser
