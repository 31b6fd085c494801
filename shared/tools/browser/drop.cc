// The drop action: files from this computer and typed data dropped onto an element, as three drag events.
#include <map>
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

runtime::Awaitable<ToolOutcome> drop(ActionCall& call) {
  std::optional<Drop> args = read_record<Drop>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (kit::trim(args->target).empty()) co_return ToolOutcome::bad_arguments("no target, so there is nothing to drop onto");
  const std::vector<std::string> paths = args->paths.value_or(std::vector<std::string>{});
  const std::map<std::string, std::string> data = args->data ? args->data->entries : std::map<std::string, std::string>{};
  if (paths.empty() && data.empty())
    co_return ToolOutcome::bad_arguments("At least one of \"paths\" or \"data\" must be provided.");
  if (std::optional<ToolOutcome> refused = check_upload_paths(paths)) co_return std::move(*refused);

  kit::Result<Point> at = co_await target_point(call.lease, selector_of(args->target));
  if (!at) co_return ToolOutcome::failed(at.error_text());
  kit::Status dropped = co_await ::browser::input::drop(call.lease.handle().session, *at, paths, data);
  if (!dropped) co_return ToolOutcome::failed(dropped.error_text());

  json::Value kinds = json::Value::array();
  for (const auto& entry : data) kinds.push_back(entry.first);
  json::Value result{{"dropped", true}, {"files", paths.size()}, {"kinds", std::move(kinds)}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

}  // namespace tools::browser
