// Key presses by name: the US keyboard table (built once per process from the layout asset), one key's
// description under the modifiers held, the parameters of one Input.dispatchKeyEvent, and the DevTools modifier
// mask. Sending a combination is input::press (shared/browser/input.h).
// Thread safety: every function from any thread; the table is built once behind a one-time initialiser.
//
//   auto d = keys::describe("KeyA", {"Shift"});                 // key "A", text "A"
//   json::Value down = keys::key_event(keys::Direction::down, *d, {"Shift"});
//   keys::modifier_mask({"Shift", "Alt", "Super"}) == 9
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/kit/result.h"

namespace browser::keys {

// One key as sent.
struct KeyDescription {
  std::string key;
  std::string code;
  std::string text;
  std::int64_t keyCodeWithoutLocation = 0;
  std::int64_t location = 0;  // 0 standard, 1 left, 2 right, 3 keypad
  std::shared_ptr<const KeyDescription> shifted;
};

using KeyTable = std::map<std::string, KeyDescription, std::less<>>;

// The table from a layout text (a JSON object of key definitions); empty when the text is not valid JSON, not an
// object, or any entry is malformed.
KeyTable build_table(std::string_view layout_text);

// The process's table, built on the first call from the layout asset (override folder QEL_BROWSER_JS_DIR, name
// "usKeyboardLayout.json"); later changes to the folder have no effect.
const KeyTable& layout();

// `name` under the modifiers `held` ("ControlOrMeta" reads as "Control"), without a shifted part; none when the
// name is not a key.
std::optional<KeyDescription> describe(std::string_view name, const std::vector<std::string>& held);
std::optional<KeyDescription> describe(const KeyTable& table, std::string_view name,
                                       const std::vector<std::string>& held);

enum class Direction { down, up };

// The params of one Input.dispatchKeyEvent for `d` with the modifiers `held`.
json::Value key_event(Direction direction, const KeyDescription& d, const std::vector<std::string>& held);

// Alt 1 | Control 2 | Meta 4 | Shift 8, names matched exactly; other names add nothing.
std::uint32_t modifier_mask(const std::vector<std::string>& names);

// The DevTools events of a key text such as "Control+Shift+T", in sending order, or the error text for a token
// that is not a modifier or not a key. Nothing is sent here.
kit::Result<std::vector<json::Value>> press_events(const KeyTable& table, std::string_view key_text);

}  // namespace browser::keys
