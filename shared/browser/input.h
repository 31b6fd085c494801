// Keyboard, mouse and text input to a page over its DevTools session: a key combination, a full click at a point,
// a hover, a drag with the button held, files and data dropped at a point, and text inserted where the focus is.
// Each command is awaited before the next is sent, so one action's events reach the page in order; the first
// failure ends the call and nothing is undone. Thread safety: no state, no locks.
//
//   if (auto s = co_await input::press(session, "Control+Shift+T"); !s) return s.error();
//   co_await input::click(session, {.x = 10, .y = 20, .button = "left", .modifiers = {"Shift"}});
//   co_await input::hover(session, input::Point{10, 20});
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/browser/cdp.h"
#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/runtime/task.h"

namespace browser::input {

// A point in the page's viewport, in CSS pixels.
struct Point {
  double x = 0;
  double y = 0;
};

// Sends the key events of `key_text` ("a", "Enter", "Control+Shift+T", ...). An unknown modifier or key gives its
// error text before anything is sent.
runtime::Awaitable<kit::Status> press(cdp::Session session, std::string key_text);

struct Click {
  double x = 0;
  double y = 0;
  std::string button = "left";
  std::vector<std::string> modifiers;  // "ControlOrMeta" reads as "Control"; unknown names add nothing
  bool double_click = false;
};

// Moves the pointer to the point, then presses and releases the button (once, with clickCount 2 for a double
// click).
runtime::Awaitable<kit::Status> click(cdp::Session session, Click c);

// The params of one Input.dispatchMouseEvent without modifiers, clickCount 1.
json::Value mouse_event(std::string_view type, double x, double y, std::string_view button);

// One mouse move to `at` with no button held, no click count and no modifiers.
runtime::Awaitable<kit::Status> hover(cdp::Session session, Point at);

// A drag with the left button: move to `from`, press, then await `find_end` (which may scroll the page, so it runs
// only after the press), move to the end twice, release there; each event after the previous one was answered.
// A failed event or a failed `find_end` ends it with that error, and a pressed button then stays pressed (released
// at `from`, it would click there). Callers find and check the end before they call this, so that a target that
// cannot be used sends no event at all.
runtime::Awaitable<kit::Status> drag(cdp::Session session, Point from, runtime::Awaitable<kit::Result<Point>> find_end);

// Drops files from this computer (`paths`, absolute) and typed data (`data`: MIME type to text) at `at`: the drag
// events dragEnter, dragOver and drop, each carrying one item per datum, the files when there are any and every
// drag operation allowed.
runtime::Awaitable<kit::Status> drop(cdp::Session session, Point at, std::vector<std::string> paths,
                                std::map<std::string, std::string> data);

// Input.insertText with `text` unchanged (empty allowed).
runtime::Awaitable<kit::Status> insert_text(cdp::Session session, std::string text);

}  // namespace browser::input
