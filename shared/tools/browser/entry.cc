#include "shared/tools/browser/entry.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "shared/browser/signin.h"
#include "shared/kit/text.h"
#include "shared/runtime/time.h"
#include "shared/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/frame.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {
namespace {

void lower(std::uint64_t& count) {
  if (count > 0) --count;
}

// A tab reserved within the budget and not yet entered nor given up: given up when the call is abandoned first.
class Reservation {
 public:
  explicit Reservation(live::LiveRegistry& registry) : registry_(&registry) {}
  ~Reservation() {
    if (registry_) registry_->cancel_reservation();
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Opening settled it (entered, or given up by the opening itself).
  void settled() { registry_ = nullptr; }

 private:
  live::LiveRegistry* registry_;
};

// Tabs counted as being closed whose closing has not been dealt with yet: kept to be closed later when the call
// is abandoned first.
class Closing {
 public:
  Closing(live::LiveRegistry& registry, std::vector<std::string> ids) : registry_(registry), ids_(std::move(ids)) {}
  ~Closing() {
    if (next_ >= ids_.size()) return;
    registry_.with([&](live::Tables& t) {
      for (std::size_t i = next_; i < ids_.size(); ++i) {
        lower(t.closing);
        t.orphans.push_back(std::move(ids_[i]));
      }
    });
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  bool done() const { return next_ >= ids_.size(); }
  const std::string& next() const { return ids_[next_]; }
  void dealt_with() { ++next_; }

 private:
  live::LiveRegistry& registry_;
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
};

std::string no_action() { return "no action, so there is nothing to do. The actions are " + action_list() + "."; }

// `close`: the conversation's tabs taken out of the registry and closed; starts no browser.
rt::Awaitable<ToolOutcome> close_conversation(live::Browser& browser, std::uint64_t conversation) {
  // The entry is moved out under the lock and its handles dropped after it.
  live::ConversationPages entry = browser.registry().with([&](live::Tables& t) {
    t.gone.erase(conversation);
    live::ConversationPages taken;
    auto it = t.conversations.find(conversation);
    if (it == t.conversations.end()) return taken;
    taken = std::move(it->second);
    t.conversations.erase(it);
    t.closing += taken.pages.size();
    return taken;
  });
  std::vector<std::string> ids;
  for (const live::LivePage& page : entry.pages) ids.push_back(page.handle.session.targetId);
  entry.pages.clear();
  bool closed = !ids.empty();
  auto closing = close_tabs(browser, std::move(ids));
  co_await std::move(closing);
  json::Value result = json::Value::object();
  result["closed"] = closed;
  co_return ToolOutcome::success(std::move(result));
}

// Ends with the dialog the tab's recorder saw open; checks every timings().browser_tool.dialog_watch.
rt::Awaitable<live::Dialog> watch_for_dialog(std::shared_ptr<live::PageState> state) {
  for (;;) {
    std::optional<live::Waiting> waiting = state->waiting();
    if (waiting && std::holds_alternative<live::Dialog>(*waiting)) co_return std::get<live::Dialog>(*waiting);
    co_await rt::sleep(rt::timings().browser_tool.dialog_watch);
  }
}

ToolOutcome dialog_opened(const live::Dialog& dialog) {
  live::Waiting waiting = dialog;
  json::Value result = json::Value::object();
  result["opened"] = describe_waiting(waiting);
  result["note"] = "that worked, and the page has stopped to ask something. Nothing else can happen until it is "
                   "answered: use action " +
                   std::string(answering_action(waiting)) + ".";
  return ToolOutcome::success(std::move(result));
}

// The action raced against the dialog watcher: a dialog that opens meanwhile abandons the action. When both have
// ended by the time the race is decided, the dialog counts first.
rt::Awaitable<ToolOutcome> run_watched(ActionCall& call) {
  std::shared_ptr<live::PageState> state = call.lease.handle().state;
  auto acting = act(call);
  auto watching = watch_for_dialog(state);
  auto first = co_await rt::select(std::move(acting), std::move(watching));
  if (first.index() == 1) {
    // An abandoned navigation cannot take out the script that put a saved sign-in back: it is taken out here, so
    // that the tab's later documents are left alone. The tab answers only once its dialog is closed, so the
    // removal runs on its own rather than holding up this answer.
    std::optional<std::string> script = call.lease.handle().restore_script->take();
    if (script && !script->empty())
      rt::spawn_detached(co_await boost::asio::this_coro::executor,
                         session::remove_restore_script(call.lease.handle().session, std::move(*script)));
    co_return dialog_opened(std::get<1>(first));
  }
  std::optional<live::Waiting> waiting = state->waiting();
  if (waiting && std::holds_alternative<live::Dialog>(*waiting))
    co_return dialog_opened(std::get<live::Dialog>(*waiting));
  co_return std::move(std::get<0>(first));
}

rt::Awaitable<ToolOutcome> run_page_action(live::Browser& browser, json::Value args, std::string action,
                                           std::uint64_t conversation) {
  std::optional<live::PageLease> lease;
  std::optional<live::GoneReason> gone;
  {
    auto ensuring = browser.ensure_browser();
    kit::Result<cdp::Connection> connection = co_await std::move(ensuring);
    if (!connection) co_return ToolOutcome::failed(connection.error_text());
    if (auto held = browser.registry().lease_current(conversation)) {
      lease.emplace(std::move(held->first));
      gone = held->second;
    } else {
      auto opening = open_tab(browser, *connection, conversation, true);
      kit::Result<std::optional<live::PageLease>> opened = co_await std::move(opening);
      if (!opened) co_return ToolOutcome::failed(opened.error_text());
      lease = std::move(*opened);
      gone = browser.registry().take_gone(conversation);
    }
  }  // the connection's handle goes here; the lease carries the tab's own

  // The lease is given back by its destructor on every path below, the call's abandonment included.
  std::optional<live::Waiting> waiting = lease->handle().state->waiting();
  if (waiting) {
    bool answers = (std::holds_alternative<live::FileChooser>(*waiting) && action == "file_upload") ||
                   (std::holds_alternative<live::Dialog>(*waiting) && action == "handle_dialog");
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
    co_return ToolOutcome::bad_arguments(std::string(live::reason_text(*gone)) +
                                         ", so there is nothing here now. Navigate again to carry on.");

  ActionCall call{std::move(args), *lease, action, conversation, browser};
  ToolOutcome outcome;
  if (answers_waiting(action)) {
    auto acting = act(call);
    outcome = co_await std::move(acting);
  } else {
    auto racing = run_watched(call);
    outcome = co_await std::move(racing);
  }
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

std::string describe_waiting(const live::Waiting& waiting) {
  if (const auto* dialog = std::get_if<live::Dialog>(&waiting))
    return "a " + dialog->type + " dialog saying " + quoted_form(dialog->message);
  return "a file chooser";
}

std::string_view answering_action(const live::Waiting& waiting) {
  return std::holds_alternative<live::Dialog>(waiting) ? "handle_dialog" : "file_upload";
}

rt::Awaitable<kit::Result<std::optional<live::PageLease>>> open_tab(live::Browser& browser, cdp::Connection connection,
                                                                    std::uint64_t conversation, bool leased) {
  kit::Result<std::optional<live::PageHandle>> reserved = browser.registry().reserve_tab();
  if (!reserved) co_return reserved.error();
  Reservation reservation(browser.registry());
  if (*reserved) {
    std::vector<std::string> evicted{(*reserved)->session.targetId};
    reserved->reset();
    auto closing = close_tabs(browser, std::move(evicted));
    co_await std::move(closing);
  }
  auto opening = browser.open_page(std::move(connection));
  kit::Result<live::PageHandle> opened = co_await std::move(opening);
  reservation.settled();
  if (!opened) co_return opened.error();
  co_return browser.registry().enter_page(conversation, std::move(*opened), leased);
}

rt::Awaitable<void> close_tabs(live::Browser& browser, std::vector<std::string> ids) {
  Closing pending(browser.registry(), std::move(ids));
  // One at a time, so that an abandoned call knows which tabs were dealt with.
  while (!pending.done()) {
    auto closing = browser.close_targets({pending.next()});
    co_await std::move(closing);
    pending.dealt_with();
  }
}

rt::Awaitable<ToolOutcome> run(std::shared_ptr<live::Browser> browser, Args args) {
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
