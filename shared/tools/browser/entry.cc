#include "shared/tools/browser/entry.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "shared/browser/signin.h"
#include "base/kit/text.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/frame.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {
namespace {

std::string no_action() { return "no action, so there is nothing to do. The actions are " + action_list() + "."; }

// `close`: the conversation's tabs taken out of the registry and closed; starts no browser.
runtime::Awaitable<ToolOutcome> close_conversation(::browser::live::Browser& browser, std::uint64_t conversation) {
  auto closing = browser.close_conversation(conversation);
  bool closed = co_await std::move(closing);
  json::Value result = json::Value::object();
  result["closed"] = closed;
  co_return ToolOutcome::success(std::move(result));
}

// What the tab waits on now, and how many dialogs and file choosers it had opened by then.
struct Seen {
  std::optional<::browser::live::Waiting> waiting;
  std::uint64_t openings = 0;
};
Seen seen_now(::browser::live::PageState& state) {
  return state.with_record([](const ::browser::live::PageRecord& r) { return Seen{r.waiting, r.openings}; });
}

// The dialog the tab waits on when it opened it after its first `openings`: a dialog an action answers, or one
// put back because its answer failed, is not a new one.
std::optional<::browser::live::Dialog> new_dialog(::browser::live::PageState& state, std::uint64_t openings) {
  return state.with_record([&](const ::browser::live::PageRecord& r) -> std::optional<::browser::live::Dialog> {
    if (r.openings <= openings || !r.waiting) return std::nullopt;
    const auto* dialog = std::get_if<::browser::live::Dialog>(&*r.waiting);
    return dialog ? std::optional<::browser::live::Dialog>(*dialog) : std::nullopt;
  });
}

// Ends with the first dialog the tab opens after its first `openings`; checks every
// timings().browser_tool.dialog_watch.
runtime::Awaitable<::browser::live::Dialog> watch_for_dialog(std::shared_ptr<::browser::live::PageState> state,
                                                        std::uint64_t openings) {
  for (;;) {
    if (std::optional<::browser::live::Dialog> dialog = new_dialog(*state, openings)) co_return std::move(*dialog);
    co_await runtime::sleep(runtime::timings().browser_tool.dialog_watch);
  }
}

ToolOutcome dialog_opened(const ::browser::live::Dialog& dialog) {
  ::browser::live::Waiting waiting = dialog;
  json::Value result = json::Value::object();
  result["opened"] = describe_waiting(waiting);
  result["note"] = "that worked, and the page has stopped to ask something. Nothing else can happen until it is "
                   "answered: use action " +
                   std::string(answering_action(waiting)) + ".";
  return ToolOutcome::success(std::move(result));
}

// The action raced against the dialog watcher: a dialog the page opens meanwhile (after its first `openings`)
// abandons the action. So does one opened by the answer of file_upload or handle_dialog (a confirm() followed by
// an alert()), which would otherwise hold the answer's snapshot until its limit. When both have ended by the time
// the race is decided, the dialog counts first.
runtime::Awaitable<ToolOutcome> run_watched(ActionCall& call, std::uint64_t openings) {
  std::shared_ptr<::browser::live::PageState> state = call.lease.handle().state;
  auto acting = act(call);
  auto watching = watch_for_dialog(state, openings);
  auto first = co_await runtime::select(std::move(acting), std::move(watching));
  if (first.index() == 1) {
    // An abandoned navigation cannot take out the script that put a saved sign-in back: it is taken out here, so
    // that the tab's later documents are left alone. The tab answers only once its dialog is closed, so the
    // removal runs on its own rather than holding up this answer.
    std::optional<std::string> script = call.lease.handle().restore_script->take();
    if (script && !script->empty())
      runtime::spawn_detached(co_await boost::asio::this_coro::executor,
                         ::browser::signin::remove_restore_script(call.lease.handle().session, std::move(*script)));
    co_return dialog_opened(std::get<1>(first));
  }
  if (std::optional<::browser::live::Dialog> dialog = new_dialog(*state, openings)) co_return dialog_opened(*dialog);
  co_return std::move(std::get<0>(first));
}

runtime::Awaitable<ToolOutcome> run_page_action(::browser::live::Browser& browser, json::Value args, std::string action,
                                           std::uint64_t conversation) {
  std::optional<::browser::live::PageLease> lease;
  std::optional<::browser::live::GoneReason> gone;
  {
    auto ensuring = browser.ensure_browser();
    kit::Result<::browser::cdp::Connection> connection = co_await std::move(ensuring);
    if (!connection) co_return ToolOutcome::failed(connection.error_text());
    auto leasing = browser.lease_page(std::move(*connection), conversation);
    kit::Result<::browser::live::HeldPage> held = co_await std::move(leasing);
    if (!held) co_return ToolOutcome::failed(held.error_text());
    lease.emplace(std::move(held->lease));
    gone = held->gone;
  }  // the connection's handle goes here; the lease carries the tab's own

  // The lease is given back by its destructor on every path below, the call's abandonment included.
  Seen seen = seen_now(*lease->handle().state);
  const std::optional<::browser::live::Waiting>& waiting = seen.waiting;
  if (waiting) {
    bool answers = (std::holds_alternative<::browser::live::FileChooser>(*waiting) && action == "file_upload") ||
                   (std::holds_alternative<::browser::live::Dialog>(*waiting) && action == "handle_dialog");
    if (!answers)
      co_return ToolOutcome::failed("the page is waiting on " + describe_waiting(*waiting) +
                                    " and nothing else can happen until it is answered. Use action " +
                                    std::string(answering_action(*waiting)) + " to answer it.");
  } else if (answers_waiting(action)) {
    co_return ToolOutcome::bad_arguments(action +
                                         " answers something the page is waiting on, and this page is not waiting "
                                         "on anything.");
  }
  if (gone && action != "navigate" && action != "navigate_back")
    co_return ToolOutcome::bad_arguments(std::string(::browser::live::reason_text(*gone)) +
                                         ", so there is nothing here now. Navigate again to carry on.");

  ActionCall call{std::move(args), *lease, action, conversation, browser};
  auto racing = run_watched(call, seen.openings);
  ToolOutcome outcome = co_await std::move(racing);
  lease->give_back();
  co_return outcome;
}

}  // namespace

std::string action_list() {
  std::string out;
  for (std::string_view name : kActions) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::uint64_t read_whose(const json::Value& args) {
  std::optional<Whose> whose = read_record<Whose>(args);
  return whose ? whose->conversation : 0;
}

std::string read_which(const json::Value& args) {
  std::optional<Which> which = read_record<Which>(args);
  return which ? std::string(kit::trim(which->action)) : std::string();
}

bool answers_waiting(std::string_view action) { return action == "file_upload" || action == "handle_dialog"; }

std::string describe_waiting(const ::browser::live::Waiting& waiting) {
  if (const auto* dialog = std::get_if<::browser::live::Dialog>(&waiting))
    return "a " + dialog->type + " dialog saying " + quoted_form(dialog->message);
  return "a file chooser";
}

std::string_view answering_action(const ::browser::live::Waiting& waiting) {
  return std::holds_alternative<::browser::live::Dialog>(waiting) ? "handle_dialog" : "file_upload";
}

runtime::Awaitable<ToolOutcome> run(std::shared_ptr<::browser::live::Browser> browser, Args args) {
  // Arguments whose text gave a key twice are not read at all.
  if (!args.read<json::Value>()) co_return ToolOutcome::bad_arguments(kUnreadable);
  json::Value value = args.value();
  args = Args();
  std::uint64_t conversation = read_whose(value);
  std::string action = read_which(value);
  if (action.empty()) co_return ToolOutcome::bad_arguments(no_action());
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    co_return ToolOutcome::bad_arguments("\"" + action + "\" is not one of this browser's actions. They are " +
                                         action_list() + ".");
  if (!browser) co_return ToolOutcome::failed("the browser cannot be used in this run of the program");
  if (action == "tabs") {
    auto listing = tabs(*browser, std::move(value));
    co_return co_await std::move(listing);
  }
  if (action == "close") {
    auto closing = close_conversation(*browser, conversation);
    co_return co_await std::move(closing);
  }
  auto running = run_page_action(*browser, std::move(value), std::move(action), conversation);
  co_return co_await std::move(running);
}

}  // namespace tools::browser
