// The pointer actions: click, hover and drag on elements found by their targets.
#include <optional>
#include <string>
#include <vector>

#include "shared/browser/input.h"
#include "base/kit/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/inputs.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"
#include "shared/tools/browser/targets.h"

namespace tools::browser {

runtime::Awaitable<ToolOutcome> click(ActionCall& call) {
  std::optional<ClickArgs> args = read_record<ClickArgs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (kit::trim(args->target).empty()) co_return ToolOutcome::bad_arguments("no target, so there is nothing to click");
  kit::Result<Point> at = co_await target_point(call.lease, selector_of(args->target));
  if (!at) co_return ToolOutcome::failed(at.error_text());
  ::browser::input::Click c;
  c.x = at->x;
  c.y = at->y;
  c.button = args->button.value_or("left");
  c.modifiers = args->modifiers.value_or(std::vector<std::string>{});
  c.double_click = args->doubleClick.value_or(false);
  kit::Status clicked = co_await ::browser::input::click(call.lease.handle().session, std::move(c));
  if (!clicked) co_return ToolOutcome::failed(clicked.error_text());
  json::Value result{{"clicked", true}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> hover(ActionCall& call) {
  std::optional<Element> args = read_record<Element>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (kit::trim(args->target).empty())
    co_return ToolOutcome::bad_arguments("no target, so there is nothing to hover over");
  kit::Result<Point> at = co_await target_point(call.lease, selector_of(args->target));
  if (!at) co_return ToolOutcome::failed(at.error_text());
  kit::Status moved = co_await ::browser::input::hover(call.lease.handle().session, *at);
  if (!moved) co_return ToolOutcome::failed(moved.error_text());
  json::Value result{{"hovered", true}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> drag(ActionCall& call) {
  std::optional<Drag> args = read_record<Drag>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (kit::trim(args->startTarget).empty() || kit::trim(args->endTarget).empty())
    co_return ToolOutcome::bad_arguments(
        "dragging needs both startTarget and endTarget, so there is somewhere to drag from and somewhere to drag to");
  // Both ends are found and checked before any event, so a drag to a target that cannot be used sends nothing.
  // Scrolling the end into view may move the start, which is therefore measured again just before the press; and
  // when the two lie further apart than the window is high, bringing the start back moves the end away again, so
  // the end is measured once more with the button down, the way a person scrolls while holding it.
  const std::string start = selector_of(args->startTarget);
  const std::string end = selector_of(args->endTarget);
  kit::Result<Point> from = co_await target_point(call.lease, start);
  if (!from) co_return ToolOutcome::failed(from.error_text());
  kit::Result<Point> to = co_await target_point(call.lease, end);
  if (!to) co_return ToolOutcome::failed(to.error_text());
  from = co_await target_point(call.lease, start);
  if (!from) co_return ToolOutcome::failed(from.error_text());
  kit::Status dragged = co_await ::browser::input::drag(call.lease.handle().session, *from, target_point(call.lease, end));
  if (!dragged) co_return ToolOutcome::failed(dragged.error_text());
  json::Value result{{"dragged", true}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

}  // namespace tools::browser
