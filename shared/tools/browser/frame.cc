#include "shared/tools/browser/frame.h"

#include <array>
#include <string_view>
#include <utility>

#include "shared/tools/browser/actions.h"

namespace tools::browser {
namespace {

using Action = runtime::Awaitable<ToolOutcome> (*)(ActionCall&);

struct Route {
  std::string_view name;
  Action run;
};

// The page actions by name (`tabs` and `close` are the entry's own).
constexpr std::array<Route, 21> kRoutes = {{
    {"navigate", navigate},
    {"navigate_back", navigate_back},
    {"snapshot", snapshot},
    {"click", click},
    {"type", type_text},
    {"fill_form", fill_form},
    {"press_key", press_key},
    {"select_option", select_option},
    {"hover", hover},
    {"drag", drag},
    {"drop", drop},
    {"file_upload", file_upload},
    {"wait_for", wait_for},
    {"resize", resize},
    {"handle_dialog", handle_dialog},
    {"console_messages", console_messages},
    {"network_requests", network_requests},
    {"network_request", network_request},
    {"exec_js", exec_js},
    {"save_session", save_session},
    {"forget_session", forget_session},
}};

}  // namespace

runtime::Awaitable<ToolOutcome> act(ActionCall& call) {
  for (const Route& route : kRoutes)
    if (route.name == call.action) co_return co_await route.run(call);
  co_return ToolOutcome::failed(call.action + " is not a browser action");
}

}  // namespace tools::browser
