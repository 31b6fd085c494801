#include "shared/browser/input.h"

#include <cmath>
#include <utility>

#include "shared/browser/keys.h"
#include "shared/browser/rules.h"

namespace input {
namespace {

// A coordinate as JSON: not finite goes as null.
json::Value coordinate(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

}  // namespace

rt::Awaitable<kit::Status> press(cdp::Session session, std::string key_text) {
  auto events = keys::press_events(keys::layout(), key_text);
  if (!events) co_return events.error();
  for (auto& e : *events) {
    auto r = co_await session.send("Input.dispatchKeyEvent", std::move(e));
    if (!r) co_return r.error();
  }
  co_return kit::Status{};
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

rt::Awaitable<kit::Status> click(cdp::Session session, Click c) {
  std::uint32_t mask = tools::browser::click_modifiers(c.modifiers);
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
  for (auto& e : events) {
    auto r = co_await session.send("Input.dispatchMouseEvent", std::move(e));
    if (!r) co_return r.error();
  }
  co_return kit::Status{};
}

rt::Awaitable<kit::Status> insert_text(cdp::Session session, std::string text) {
  json::Value params = json::Value::object();
  params["text"] = std::move(text);
  auto r = co_await session.send("Input.insertText", std::move(params));
  if (!r) co_return r.error();
  co_return kit::Status{};
}

}  // namespace input
