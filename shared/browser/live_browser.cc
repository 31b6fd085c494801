#include "shared/browser/live_browser.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "base/runtime/reply.h"
#include "base/runtime/time.h"

namespace browser::live {

namespace {

constexpr const char* kNotInstalled =
    "the browser is not on this computer yet. It downloads itself the first time the application runs; if this "
    "persists, the download did not finish.";
constexpr const char* kProfileFolder = "browser-profile";
constexpr const char* kStopping = "the browser is shutting down";

json::Value object_with(const char* key, json::Value value) {
  json::Value o = json::Value::object();
  o[key] = std::move(value);
  return o;
}

std::optional<std::string> text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A new tab's target id on its way from the browser to the call that opens the tab. The browser is asked by a
// task of its own, so that its answer is never lost with an abandoned call: while the call is there the id is the
// call's, and once the call has been abandoned (its tool call cancelled) the id, already come or still to come, is
// kept as an orphan and closed later, like a tab whose closing failed.
class NewTarget {
 public:
  explicit NewTarget(std::function<void(std::string)> orphan) : orphan_(std::move(orphan)) {}

  // The browser's answer: the id, or the error text of the request.
  void arrive(kit::Result<std::string> answer) {
    {
      std::lock_guard lk(m_);
      if (!abandoned_) {
        answer_ = std::move(answer);
        return;
      }
    }
    if (answer) orphan_(std::move(*answer));
  }
  // The answer for the call; none while it has not come, or when the asking task ended without one.
  std::optional<kit::Result<std::string>> answer() {
    std::lock_guard lk(m_);
    return answer_;
  }
  // The call has dealt with the id itself (the tab handed over, or kept as an orphan on a failure).
  void dealt_with() {
    std::lock_guard lk(m_);
    dealt_with_ = true;
  }
  // The call is gone: an id it has not dealt with becomes an orphan, now or when it comes.
  void abandon() {
    std::optional<std::string> id;
    {
      std::lock_guard lk(m_);
      if (dealt_with_) return;
      abandoned_ = true;
      if (answer_ && *answer_) id = **answer_;
    }
    if (id) orphan_(std::move(*id));
  }

 private:
  std::function<void(std::string)> orphan_;
  std::mutex m_;
  // m_ guards the following state.
  std::optional<kit::Result<std::string>> answer_;
  bool abandoned_ = false;
  bool dealt_with_ = false;
};

// The call's side of a NewTarget: abandons it when the call ends without having dealt with the id.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(std::shared_ptr<NewTarget> target) : target_(std::move(target)) {}
  ~AbandonOnExit() { target_->abandon(); }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;

 private:
  std::shared_ptr<NewTarget> target_;
};

// A tab reserved within the budget and not yet entered nor given up: given up when the call is abandoned first.
class Reservation {
 public:
  explicit Reservation(std::shared_ptr<LiveRegistry> registry) : registry_(std::move(registry)) {}
  ~Reservation() {
    if (registry_) registry_->cancel_reservation();
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Opening settled it (entered, or given up by the opening itself).
  void settled() { registry_.reset(); }

 private:
  std::shared_ptr<LiveRegistry> registry_;
};

// Tabs counted as being closed, dealt with one at a time: those left when the call is abandoned become orphans,
// closed later, so the counts stay right.
class PendingClose {
 public:
  PendingClose(std::shared_ptr<LiveRegistry> registry, std::vector<std::string> ids)
      : registry_(std::move(registry)), ids_(std::move(ids)) {}
  ~PendingClose() {
    while (!done()) settle(false);
  }
  PendingClose(const PendingClose&) = delete;
  PendingClose& operator=(const PendingClose&) = delete;
  bool done() const { return next_ >= ids_.size(); }
  const std::string& next() const { return ids_[next_]; }
  // The next tab was dealt with: closed, or kept as an orphan.
  void settle(bool closed) { registry_->settle_closing(std::move(ids_[next_++]), closed); }

 private:
  std::shared_ptr<LiveRegistry> registry_;
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
};

// Asks the browser for a new tab on "about:blank" and hands the answer to `target`; `done` wakes the call, also
// when this task is dropped before it answers.
runtime::Awaitable<void> create_target(cdp::Connection connection, std::shared_ptr<NewTarget> target,
                                  runtime::ReplySender<std::monostate> done) {
  auto create = connection.send("Target.createTarget", object_with("url", "about:blank"));
  kit::Result<json::Value> created = co_await std::move(create);
  if (!created) {
    target->arrive(created.error());
  } else if (std::optional<std::string> id = text_member(*created, "targetId")) {
    target->arrive(std::move(*id));
  } else {
    target->arrive(kit::error("the browser opened a page and did not say which"));
  }
  (void)std::move(done).send(std::monostate{});
}

// The answer `target` holds once the asking task has woken `woken`; none when the task ended without one.
runtime::Awaitable<std::optional<kit::Result<std::string>>> answer_of(std::shared_ptr<NewTarget> target,
                                                                 runtime::ReplyReceiver<std::monostate> woken) {
  (void)co_await woken.receive();
  co_return target->answer();
}

// Whether the browser answers a bare command on `connection` within `limit`: a reply, or a refusal while the
// connection stays open. False without a connection.
runtime::Awaitable<bool> answers_within(std::optional<cdp::Connection> connection, runtime::Duration limit) {
  if (!connection || !connection->is_open()) co_return false;
  auto asking = connection->request("Browser.getVersion", json::Value::object(), std::nullopt, limit);
  cdp::Answer answer = co_await std::move(asking);
  co_return !std::holds_alternative<cdp::TimedOut>(answer) && connection->is_open();
}

}  // namespace

Browser::Browser(runtime::Executor ex, std::optional<std::filesystem::path> state_dir, BrowserSource source,
                 PageSetup setup)
    : state_(std::move(state_dir)),
      source_(std::move(source)),
      setup_(std::move(setup)),
      registry_(std::make_shared<LiveRegistry>()),
      tasks_(ex) {}

Browser::~Browser() { stop(std::chrono::seconds(5)); }

bool Browser::stop(runtime::Duration limit) {
  runtime::Clock::time_point deadline = runtime::Clock::now() + limit;
  bool all_ended = tasks_.stop(limit);
  std::optional<cdp::Connection> connection;
  if (std::optional<runtime::MutexGuard> held = attach_lock_.try_lock()) {
    if (attachment_) connection = attachment_->connection;
    attachment_.reset();
  }
  // Ended rather than only let go: the registry's pages may still hold it, and its socket task must be gone when
  // this returns.
  if (connection) {
    runtime::Duration left = std::max(deadline - runtime::Clock::now(), runtime::Duration::zero());
    all_ended = connection->stop(left) && all_ended;
  }
  return all_ended;
}

void Browser::start_watchdog() {
  std::call_once(watchdog_started_, [this] { (void)tasks_.spawn(watchdog()); });
}

runtime::Awaitable<kit::Result<cdp::Connection>> Browser::connect(std::string url) {
  if (attachment_ && attachment_->url == url && attachment_->connection.is_open()) co_return attachment_->connection;
  // The pages of the connection held are lost: with the same address its socket has ended, with another the
  // browser itself was replaced. Forgotten before the new connection is tried, and not undone when it fails.
  if (attachment_)
    registry_->forget_all_pages(attachment_->url == url ? GoneReason::connection_lost : GoneReason::browser_restarted);
  kit::Result<cdp::Connection> opened = co_await cdp::Connection::connect(url);
  if (!opened) co_return opened.error();
  attachment_ = Attachment{std::move(url), *opened};
  co_return *opened;
}

runtime::Awaitable<kit::Result<cdp::Connection>> Browser::ensure_browser() {
  start_watchdog();
  runtime::MutexGuard held = co_await attach_lock_.lock();
  std::optional<std::filesystem::path> dir = state_.get();
  if (!dir) co_return kit::error(std::string(StateFolder::kUnknown));
  std::optional<std::filesystem::path> executable;
  if (source_.executable) executable = source_.executable(*dir);
  if (!executable || !source_.ensure_running) co_return kit::error(kNotInstalled);
  std::optional<cdp::Connection> held_connection;
  if (attachment_ && attachment_->connection.is_open()) held_connection = attachment_->connection;
  auto still_answers = [held_connection](runtime::Duration limit) { return answers_within(held_connection, limit); };
  auto starting = source_.ensure_running(*executable, *dir / kProfileFolder, std::move(still_answers));
  kit::Result<std::string> url = co_await std::move(starting);
  if (!url) co_return url.error();
  kit::Result<cdp::Connection> connection = co_await connect(*url);
  held.unlock();
  if (!connection) co_return connection.error();
  close_orphans_later(*connection);
  co_return connection;
}

runtime::Awaitable<std::optional<cdp::Connection>> Browser::reconnect() {
  runtime::MutexGuard held = co_await attach_lock_.lock();
  if (!attachment_) co_return std::nullopt;
  std::string url = attachment_->url;
  kit::Result<cdp::Connection> connection = co_await connect(std::move(url));
  held.unlock();
  if (!connection) co_return std::nullopt;
  close_orphans_later(*connection);
  co_return *connection;
}

runtime::Awaitable<kit::Result<PageHandle>> Browser::open_page(cdp::Connection connection) {
  // An abandoned call leaves its reservation to the caller and its tab to the orphan task, started at once.
  auto orphan = [this, connection](std::string id) {
    registry_->keep_orphan(std::move(id));
    close_orphans_later(connection);
  };
  auto new_target = std::make_shared<NewTarget>(std::move(orphan));
  auto wake = runtime::reply_channel<std::monostate>();
  AbandonOnExit abandoned(new_target);
  (void)tasks_.spawn(create_target(connection, new_target, std::move(wake.first)));
  auto answering = answer_of(new_target, std::move(wake.second));
  std::optional<kit::Result<std::string>> answer = co_await std::move(answering);
  if (!answer || !*answer) {
    registry_->cancel_reservation();
    co_return answer ? answer->error() : kit::error(std::string(kStopping));
  }
  const std::string target = **answer;
  // From here a failure keeps the tab as an orphan, closed later by the orphan task.
  auto fail = [&](kit::Error e) -> kit::Result<PageHandle> {
    new_target->dealt_with();
    registry_->give_up_opened(target);
    return e;
  };

  json::Value attach_params = object_with("targetId", target);
  attach_params["flatten"] = true;
  auto attach = connection.send("Target.attachToTarget", std::move(attach_params));
  kit::Result<json::Value> attached = co_await std::move(attach);
  if (!attached) co_return fail(attached.error());
  std::optional<std::string> session_id = text_member(*attached, "sessionId");
  if (!session_id) co_return fail(kit::error("the browser attached to a page and did not say how to reach it"));

  // The recorder subscribes before any domain is enabled, so it sees what the enabling produces.
  auto state = std::make_shared<PageState>();
  cdp::Subscription events = connection.subscribe();
  if (setup_.recorder)
    state->set_recorder(tasks_.spawn(setup_.recorder(*session_id, std::move(events), std::weak_ptr(state))));
  PageHandle handle{cdp::Session{target, *session_id, connection}, state, std::make_shared<RestoreSlot>()};

  std::pair<const char*, json::Value> steps[] = {
      {"Page.enable", json::Value::object()},
      {"Runtime.enable", json::Value::object()},
      {"Log.enable", json::Value::object()},
      {"Network.enable", json::Value::object()},
      {"Page.setInterceptFileChooserDialog", object_with("enabled", true)},
      {"Page.addScriptToEvaluateOnNewDocument", object_with("source", setup_.install_script)},
  };
  for (auto& [method, params] : steps) {
    auto step = handle.session.send(method, std::move(params));
    kit::Result<json::Value> done = co_await std::move(step);
    if (!done) {
      co_return fail(done.error());
    }
  }
  if (!connection.is_open()) {
    co_return fail(kit::error("the connection to the browser was lost while the page was being opened. Try again."));
  }
  new_target->dealt_with();
  co_return handle;
}

runtime::Awaitable<void> Browser::close_targets(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  PendingClose pending(registry_, std::move(ids));
  std::optional<cdp::Connection> connection = co_await reconnect();
  while (!pending.done()) {
    bool closed = false;
    if (connection) {
      auto closing = connection->close_target(pending.next());
      closed = co_await std::move(closing);
    }
    pending.settle(closed);
  }
}

void Browser::close_orphans_later(cdp::Connection connection) {
  if (registry_->orphan_count() > 0) (void)tasks_.spawn(close_orphans(std::move(connection)));
}

runtime::Awaitable<void> Browser::close_orphans(cdp::Connection connection) {
  PendingClose pending(registry_, registry_->take_orphans());
  while (!pending.done()) {
    auto closing = connection.close_target(pending.next());
    bool closed = co_await std::move(closing);
    pending.settle(closed);
  }
}

runtime::Awaitable<std::size_t> Browser::note_address(PageHandle handle, std::string address, std::uint64_t conversation) {
  std::vector<PageHandle> taken = registry_->take_same_address(handle, address, conversation);
  std::vector<std::string> ids;
  for (const PageHandle& h : taken) ids.push_back(h.session.targetId);
  co_await close_targets(std::move(ids));
  co_return taken.size();
}

runtime::Awaitable<kit::Result<Entered>> Browser::open_entered(cdp::Connection connection, std::uint64_t conversation,
                                                          bool leased) {
  kit::Result<std::optional<PageHandle>> reserved = registry_->reserve_tab();
  if (!reserved) co_return reserved.error();
  Reservation reservation(registry_);
  if (*reserved) {
    std::vector<std::string> evicted{(*reserved)->session.targetId};
    reserved->reset();
    auto closing = close_targets(std::move(evicted));
    co_await std::move(closing);
  }
  auto opening = open_page(std::move(connection));
  kit::Result<PageHandle> opened = co_await std::move(opening);
  reservation.settled();
  if (!opened) co_return opened.error();
  co_return registry_->enter_taking_gone(conversation, std::move(*opened), leased);
}

runtime::Awaitable<kit::Result<HeldPage>> Browser::lease_page(cdp::Connection connection, std::uint64_t conversation) {
  if (auto held = registry_->lease_current(conversation))
    co_return HeldPage{std::move(held->first), held->second};
  auto opening = open_entered(std::move(connection), conversation, true);
  kit::Result<Entered> entered = co_await std::move(opening);
  if (!entered) co_return entered.error();
  co_return HeldPage{std::move(*entered->lease), entered->gone};
}

runtime::Awaitable<kit::Result<PageHandle>> Browser::open_tab(cdp::Connection connection, std::uint64_t conversation) {
  auto opening = open_entered(std::move(connection), conversation, false);
  kit::Result<Entered> entered = co_await std::move(opening);
  if (!entered) co_return entered.error();
  co_return std::move(entered->handle);
}

runtime::Awaitable<bool> Browser::close_conversation(std::uint64_t conversation) {
  std::vector<std::string> ids = registry_->take_conversation(conversation);
  bool closed = !ids.empty();
  auto closing = close_targets(std::move(ids));
  co_await std::move(closing);
  co_return closed;
}

runtime::Awaitable<kit::Status> Browser::close_tab(std::uint64_t conversation, std::optional<std::uint64_t> number) {
  kit::Result<PageHandle> taken = registry_->take_tab(conversation, number);
  if (!taken) co_return taken.error();
  std::vector<std::string> ids{taken->session.targetId};
  auto closing = close_targets(std::move(ids));
  co_await std::move(closing);
  co_return kit::Status();
}

runtime::Awaitable<void> Browser::watchdog() {
  for (;;) {
    co_await runtime::sleep(runtime::timings().cdp.watchdog_pause);
    std::vector<PageHandle> taken = registry_->take_idle(Clock::now(), runtime::timings().cdp.idle_limit);
    std::vector<std::string> ids;
    for (const PageHandle& h : taken) ids.push_back(h.session.targetId);
    co_await close_targets(std::move(ids));
    if (registry_->orphan_count() > 0) {
      std::optional<cdp::Connection> again = co_await reconnect();
      (void)again;
    }
  }
}

}  // namespace browser::live
