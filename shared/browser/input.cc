#include "shared/browser/input.h"

#include <cmath>
#include <map>
#include <utility>

#include "shared/browser/keys.h"
#include "shared/browser/rules.h"

namespace browser::input {
namespace {

// A coordinate as JSON: not finite goes as null.
json::Value coordinate(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Sends the events in order, each once the previous one was answered; the first failure ends it.
runtime::Awaitable<kit::Status> send_each(const cdp::Session& session, const char* method, std::vector<json::Value> events) {
  for (json::Value& e : events) {
    auto r = co_await session.send(method, std::move(e));
    if (!r) co_return r.error();
  }
  co_return kit::Status{};
}

// What every drag event of a drop carries: one item per typed datum, the files when there are any, every
// operation allowed.
json::Value drag_data(const std::vector<std::string>& paths, const std::map<std::string, std::string>& data) {
  json::Value items = json::Value::array();
  for (const auto& [mime, text] : data) items.push_back(json::Value{{"mimeType", mime}, {"data", text}});
  json::Value out{{"items", std::move(items)}, {"dragOperationsMask", 7}};
  if (!paths.empty()) out["files"] = paths;
  return out;
}

}  // namespace

runtime::Awaitable<kit::Status> press(cdp::Session session, std::string key_text) {
  auto events = keys::press_events(keys::layout(), key_text);
  if (!events) co_return events.error();
  co_return co_await send_each(session, "Input.dispatchKeyEvent", std::move(*events));
}

json::Value mouse_event(std::string_view type, double x, double y, std::string_view button) {
  json::Value e = json::Value::object();
  e["type"] = type;
  e["x"] = coordinate(x);
  e["y"] = coordinate(y);
  e["button"] = button;
  e["clickCount"] = 1;
  return e;
}

runtime::Awaitable<kit::Status> click(cdp::Session session, Click c) {
  std::uint32_t mask = browser::rules::click_modifiers(c.modifiers);
  json::Value move = json::Value::object();
  move["type"] = "mouseMoved";
  move["x"] = coordinate(c.x);
  move["y"] = coordinate(c.y);
  move["button"] = "none";
  move["modifiers"] = mask;
  std::vector<json::Value> events{std::move(move)};
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    json::Value e = json::Value::object();
    e["type"] = type;
    e["x"] = coordinate(c.x);
    e["y"] = coordinate(c.y);
    e["button"] = c.button;
    e["clickCount"] = c.double_click ? 2 : 1;
    e["modifiers"] = mask;
    events.push_back(std::move(e));
  }
  co_return co_await send_each(session, "Input.dispatchMouseEvent", std::move(events));
}

runtime::Awaitable<kit::Status> hover(cdp::Session session, Point at) {
  std::vector<json::Value> move;
  move.push_back(json::Value{{"type", "mouseMoved"}, {"x", at.x}, {"y", at.y}, {"button", "none"}});
  co_return co_await send_each(session, "Input.dispatchMouseEvent", std::move(move));
}

runtime::Awaitable<kit::Status> drag(cdp::Session session, Point from, runtime::Awaitable<kit::Result<Point>> find_end) {
  // The event lists are named first: g++ 12 rejects a braced list as an argument inside co_await.
  std::vector<json::Value> press{mouse_event("mouseMoved", from.x, from.y, "none"),
                                 mouse_event("mousePressed", from.x, from.y, "left")};
  kit::Status pressed = co_await send_each(session, "Input.dispatchMouseEvent", std::move(press));
  if (!pressed) co_return pressed;
  // Finding the end may scroll the page and move the start, so the end is measured once the button is down.
  kit::Result<Point> to = co_await std::move(find_end);
  // The button stays down: released where it went down, it would click the start.
  if (!to) co_return to.error();
  std::vector<json::Value> release{mouse_event("mouseMoved", to->x, to->y, "left"),
                                   mouse_event("mouseMoved", to->x, to->y, "left"),
                                   mouse_event("mouseReleased", to->x, to->y, "left")};
  co_return co_await send_each(session, "Input.dispatchMouseEvent", std::move(release));
}

runtime::Awaitable<kit::Status> drop(cdp::Session session, Point at, std::vector<std::string> paths,
                                std::map<std::string, std::string> data) {
  const json::Value carried = drag_data(paths, data);
  std::vector<json::Value> events;
  for (const char* type : {"dragEnter", "dragOver", "drop"})
    events.push_back(json::Value{{"type", type}, {"x", at.x}, {"y", at.y}, {"data", carried}});
  co_return co_await send_each(session, "Input.dispatchDragEvent", std::move(events));
}

runtime::Awaitable<kit::Status> insert_text(cdp::Session session, std::string text) {
  json::Value params = json::Value::object();
  params["text"] = std::move(text);
  auto r = co_await session.send("Input.insertText", std::move(params));
  if (!r) co_return r.error();
  co_return kit::Status{};
}

}  // namespace browser::input
