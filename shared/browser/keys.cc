#include "shared/browser/keys.h"

#include <algorithm>
#include <array>
#include <utility>

#include "shared/browser/inject.h"
#include "base/json/record.h"

namespace browser::keys {
namespace {

// One entry of the layout file; every member optional.
struct Definition {
  std::int64_t keyCode = 0;
  std::optional<std::int64_t> keyCodeWithoutLocation;
  std::optional<std::string> shiftKey;
  std::optional<std::int64_t> shiftKeyCode;
  std::string key;
  std::optional<std::string> text;
  std::int64_t location = 0;
};

kit::Status read_into(const json::Value& v, Definition& d) {
  json::Record r(v, "Definition");
  r.optional("keyCode", d.keyCode)
      .optional("keyCodeWithoutLocation", d.keyCodeWithoutLocation)
      .optional("shiftKey", d.shiftKey)
      .optional("shiftKeyCode", d.shiftKeyCode)
      .optional("key", d.key)
      .optional("text", d.text)
      .optional("location", d.location);
  return r.finish();
}

// True when the UTF-8 text `s` holds exactly one Unicode scalar value.
bool one_character(std::string_view s) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return s.size() == n;
}

// Codes that are also known by further names.
const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 5>& aliases() {
  static const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 5> rows{{
      {"ShiftLeft", {"Shift"}},
      {"ControlLeft", {"Control"}},
      {"AltLeft", {"Alt"}},
      {"MetaLeft", {"Meta"}},
      {"Enter", {"\n", "\r"}},
  }};
  return rows;
}

std::string_view as_modifier(std::string_view name) { return name == "ControlOrMeta" ? "Control" : name; }

}  // namespace

KeyTable build_table(std::string_view layout_text) {
  auto parsed = json::parse(layout_text);
  if (!parsed || !parsed->is_object()) return {};
  KeyTable table;
  // nlohmann's object keeps its members ordered by key, which is ascending byte order.
  for (const auto& [code, value] : parsed->items()) {
    Definition def;
    if (!read_into(value, def)) return {};
    KeyDescription d;
    d.key = def.key;
    d.code = code;
    d.text = def.text.value_or("");
    d.keyCodeWithoutLocation = def.keyCodeWithoutLocation.value_or(def.keyCode);
    d.location = def.location;
    if (one_character(d.key)) d.text = d.key;
    KeyDescription plain = d;
    if (def.shiftKey) {
      KeyDescription s = d;
      s.key = *def.shiftKey;
      s.text = *def.shiftKey;
      d.shifted = std::make_shared<const KeyDescription>(std::move(s));
    }
    table.insert_or_assign(code, d);
    for (const auto& [row, names] : aliases())
      if (row == code)
        for (auto name : names) table.insert_or_assign(std::string(name), plain);
    if (d.location != 0) continue;
    if (one_character(d.key)) table.insert_or_assign(d.key, plain);
    if (d.shifted) table.insert_or_assign(*def.shiftKey, *d.shifted);
  }
  return table;
}

const KeyTable& layout() {
  static const KeyTable table = [] {
    inject::Asset text =
        inject::load_asset(inject::override_folder(), "usKeyboardLayout.json", inject::builtin_keyboard_layout());
    return build_table(text.view());
  }();
  return table;
}

std::optional<KeyDescription> describe(const KeyTable& table, std::string_view name,
                                       const std::vector<std::string>& held) {
  auto it = table.find(as_modifier(name));
  if (it == table.end()) return std::nullopt;
  bool shift = std::find(held.begin(), held.end(), "Shift") != held.end();
  KeyDescription d = shift && it->second.shifted ? *it->second.shifted : it->second;
  d.shifted = nullptr;
  if (!(held.empty() || (held.size() == 1 && held[0] == "Shift"))) d.text.clear();
  return d;
}

std::optional<KeyDescription> describe(std::string_view name, const std::vector<std::string>& held) {
  return describe(layout(), name, held);
}

json::Value key_event(Direction direction, const KeyDescription& d, const std::vector<std::string>& held) {
  json::Value e = json::Value::object();
  std::uint32_t mask = modifier_mask(held);
  if (direction == Direction::up) {
    e["type"] = "keyUp";
    e["modifiers"] = mask;
    e["key"] = d.key;
    e["windowsVirtualKeyCode"] = d.keyCodeWithoutLocation;
    e["code"] = d.code;
    e["location"] = d.location;
    return e;
  }
  e["type"] = d.text.empty() ? "rawKeyDown" : "keyDown";
  e["modifiers"] = mask;
  e["windowsVirtualKeyCode"] = d.keyCodeWithoutLocation;
  e["code"] = d.code;
  e["commands"] = json::Value::array();
  e["key"] = d.key;
  e["text"] = d.text;
  e["unmodifiedText"] = d.text;
  e["autoRepeat"] = false;
  e["location"] = d.location;
  e["isKeypad"] = d.location == 3;
  return e;
}

std::uint32_t modifier_mask(const std::vector<std::string>& names) {
  std::uint32_t mask = 0;
  for (const auto& n : names) {
    if (n == "Alt") mask |= 1;
    else if (n == "Control") mask |= 2;
    else if (n == "Meta") mask |= 4;
    else if (n == "Shift") mask |= 8;
  }
  return mask;
}

kit::Result<std::vector<json::Value>> press_events(const KeyTable& table, std::string_view key_text) {
  // Split at "+": a "+" ends a non-empty token and is part of an empty one; the last token is always kept.
  std::vector<std::string> tokens;
  std::string current;
  for (char c : key_text) {
    if (c == '+' && !current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  tokens.push_back(std::move(current));

  const std::string& key = tokens.back();
  std::vector<std::string> modifiers(tokens.begin(), tokens.end() - 1);
  for (const auto& m : modifiers) {
    if (m != "Alt" && m != "Meta" && m != "Shift" && m != "Control" && m != "ControlOrMeta")
      return kit::error("\"" + m + "\" is not a modifier key. The modifiers are Shift, Control, Alt, Meta.");
  }
  auto not_a_key = [](const std::string& token) {
    return kit::error("\"" + token +
                      "\" is not a key. A key is a single character (`a`), a key name (`Enter`, `ArrowLeft`, `F5`, "
                      "`PageDown`), or a code (`KeyA`, `Digit1`), optionally with modifiers (`Control+o`, "
                      "`Control+Shift+T`).");
  };

  std::vector<json::Value> events;
  std::vector<std::string> held;
  for (const auto& m : modifiers) {
    auto d = describe(table, m, held);
    if (!d) return not_a_key(m);
    held.emplace_back(as_modifier(m));
    events.push_back(key_event(Direction::down, *d, held));
  }
  auto d = describe(table, key, held);
  if (!d) return not_a_key(key);
  events.push_back(key_event(Direction::down, *d, held));
  events.push_back(key_event(Direction::up, *d, held));
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
    auto md = describe(table, *m, held);
    if (!md) return not_a_key(*m);
    std::string_view name = as_modifier(*m);
    held.erase(std::remove(held.begin(), held.end(), name), held.end());
    events.push_back(key_event(Direction::up, *md, held));
  }
  return events;
}

}  // namespace browser::keys
