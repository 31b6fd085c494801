// Keyboard, mouse and text input to a page over its DevTools session: a key combination, a full click at a point,
// one mouse event's parameters (for drag sequences), and text inserted where the focus is. Each command is awaited
// before the next is sent, so one action's events reach the page in order; the first failure ends the call and
// nothing is undone. Thread safety: no state, no locks.
//
//   if (auto s = co_await input::press(session, "Control+Shift+T"); !s) return s.error();
//   co_await input::click(session, {.x = 10, .y = 20, .button = "left", .modifiers = {"Shift"}});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/browser/cdp.h"
#include "shared/json/json.h"
#include "shared/kit/result.h"
#include "shared/runtime/task.h"

namespace input {

// Sends the key events of `key_text` ("a", "Enter", "Control+Shift+T", ...). An unknown modifier or key gives its
// error text before anything is sent.
rt::Awaitable<kit::Status> press(cdp::Session session, std::string key_text);

struct Click {
  double x = 0;
  double y = 0;
  std::string button = "left";
  std::vector<std::string> modifiers;  // "ControlOrMeta" reads as "Control"; unknown names add nothing
  bool double_click = false;
};

// Moves the pointer to the point, then presses and releases the button (once, with clickCount 2 for a double
// click).
rt::Awaitable<kit::Status> click(cdp::Session session, Click c);

// The params of one Input.dispatchMouseEvent without modifiers, clickCount 1.
json::Value mouse_event(std::string_view type, double x, double y, std::string_view button);

// Input.insertText with `text` unchanged (empty allowed).
rt::Awaitable<kit::Status> insert_text(cdp::Session session, std::string text);

}  // namespace input
