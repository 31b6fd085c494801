// The browser attachment: makes sure the supervised browser runs and is connected before a page action,
// reconnects to the browser already known, opens tabs ready for automation, closes tabs (keeping those that failed
// as orphans to retry), and runs the idle watchdog that closes tabs unused for five minutes. It owns the one
// current DevTools connection, the live-page registry and its long-lived tasks, and gives the browser tool the
// verbs it works the registry with (lease or open a conversation's tab, close a conversation, select and close a
// tab, claim a site's sign-in restore), each keeping the registry's counts right on every path, an abandoned call
// included. The application creates one at setup and owns it as managed state; the browser tool reads it there.
// Thread safety: every member from any task or thread. Lock order: the attachment lock (async) first, the
// registry lock inside it, never the other way round; no plain lock is held across a wait.
//
//   live::Browser browser(ex, data_dir, live::BrowserSource{find_executable, ensure_running});
//   kit::Result<cdp::Connection> c = co_await browser.ensure_browser();
//   kit::Result<live::HeldPage> held = co_await browser.lease_page(*c, conversation);
//   browser.stop(2s);                                       // at exit
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/browser/cdp.h"
#include "shared/browser/live.h"
#include "shared/browser/state_folder.h"
#include "base/runtime/mutex.h"
#include "base/runtime/task_group.h"

namespace browser::live {

// Asks the browser, another way than its endpoint, whether it answers within `limit`.
using StillAnswers = std::function<runtime::Awaitable<bool>(runtime::Duration limit)>;

// How the attachment reaches the browser's installation and supervisor (given by the program's setup).
struct BrowserSource {
  // The browser executable inside the state folder, or none while it is not installed.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& state_dir)> executable;
  // The websocket debugger address of the one supervised browser, started with `profile` when needed, or the
  // supervisor's error text (passed on unchanged). `still_answers` asks the connection held, when there is one,
  // whether the browser answers it within a limit: the supervisor's second opinion before it takes a browser whose
  // endpoint probe ran out for a dead one.
  std::function<runtime::Awaitable<kit::Result<std::string>>(std::filesystem::path executable,
                                                         std::filesystem::path profile, StillAnswers still_answers)>
      ensure_running;
};

// What a new tab gets besides its DevTools domains.
struct PageSetup {
  // The automation script every document of the tab runs first.
  std::string install_script;
  // The tab's recorder, started on the page's events before any domain is enabled; none: no recorder.
  std::function<runtime::Awaitable<void>(std::string session_id, cdp::Subscription events, std::weak_ptr<PageState> state)>
      recorder;
};

// A conversation's tab leased for a tool call, and the conversation's reason taken with it.
struct HeldPage {
  PageLease lease;
  std::optional<GoneReason> gone;
};

class Browser {
 public:
  // Tasks run on `ex`'s execution context. `state_dir` is the data folder (none when start-up found none).
  Browser(runtime::Executor ex, std::optional<std::filesystem::path> state_dir, BrowserSource source,
          PageSetup setup = {});
  // stop() with a bounded wait; destroy it outside the runtime's threads.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The registry itself, for tests and benchmarks that set up tabs by hand; the browser tool uses the verbs below.
  LiveRegistry& registry() { return *registry_; }
  const StateFolder& state_folder() const { return state_; }

  // The conversation's current tab leased, with its reason taken; when it has none or another call holds it, a
  // new tab: reserved within the budget (the idle tab evicted to make room closed first), opened on `connection`
  // and entered leased as the conversation's current tab. Errors: the budget's text and open_page's texts. The
  // reservation is held inside: an abandoned call gives it up.
  runtime::Awaitable<kit::Result<HeldPage>> lease_page(cdp::Connection connection, std::uint64_t conversation);
  // A new tab opened as lease_page opens one, entered idle as the conversation's current tab; the conversation's
  // reason is dropped. Errors as lease_page's.
  runtime::Awaitable<kit::Result<PageHandle>> open_tab(cdp::Connection connection, std::uint64_t conversation);
  // Takes the conversation's tabs (busy ones too) and its reason out of the registry and closes the tabs; true
  // when it had any. Starts no browser.
  runtime::Awaitable<bool> close_conversation(std::uint64_t conversation);
  // Takes the conversation's tab `number` (its current one when none) out, busy or not, and closes it. Errors:
  // "there are no tabs open", "there is no tab {n}: {count} open, numbered from 0".
  runtime::Awaitable<kit::Status> close_tab(std::uint64_t conversation, std::optional<std::uint64_t> number);
  // Makes the conversation's tab `number` current (busy or not). Errors as close_tab's.
  kit::Status select_tab(std::uint64_t conversation, std::uint64_t number) {
    return registry_->select(conversation, number);
  }
  // Makes the conversation's first tab on `address` current; false when it has none.
  bool select_address(std::uint64_t conversation, std::string_view address) {
    return registry_->select_address(conversation, address);
  }
  // The conversation's tabs in order and its current position.
  TabList tabs(std::uint64_t conversation) { return registry_->tabs(conversation); }
  // True for the first claim of a site in this browser run: its saved sign-in is to be put back now.
  bool claim_restore(std::string site) { return registry_->claim_restore(std::move(site)); }
  // A copy of the registry's tables, for tests.
  Tables snapshot() { return registry_->snapshot(); }

  // The connection to the supervised browser, starting it when needed. The first call starts the idle watchdog.
  // Errors: "this installation does not know where it keeps its files", "the browser is not on this computer
  // yet. ...", the supervisor's and the connection's texts unchanged.
  runtime::Awaitable<kit::Result<cdp::Connection>> ensure_browser();
  // The connection to the browser already attached in this run, connecting again when it closed; never starts a
  // browser. None before any attachment or when connecting fails.
  runtime::Awaitable<std::optional<cdp::Connection>> reconnect();
  // Opens and prepares a tab on `connection` (reserved by the caller with reserve_tab, which enters it on
  // success). On failure the reservation is given up and a tab that exists is kept as an orphan. When the call is
  // abandoned, the reservation is the caller's to give up, and the tab, also one the browser makes only afterwards,
  // is kept as an orphan and the orphan task started. After stop(): "the browser is shutting down".
  runtime::Awaitable<kit::Result<PageHandle>> open_page(cdp::Connection connection);
  // Closes the tabs `ids` (each counted in `closing` by the caller), one after the other; those that could not be
  // closed become orphans, and so do those not yet dealt with when the call is abandoned.
  runtime::Awaitable<void> close_targets(std::vector<std::string> ids);
  // Starts the orphan task when there are orphans; does not wait for it.
  void close_orphans_later(cdp::Connection connection);
  // Records the tab's address and closes the conversation's other idle tabs on the same address; gives how many
  // it took out.
  runtime::Awaitable<std::size_t> note_address(PageHandle handle, std::string address, std::uint64_t conversation);

  // Ends the watchdog, orphan and recorder tasks, then the connection's socket task (pages that still hold the
  // connection find it lost), waiting at most `limit` in all, and drops the connection; true when every task had
  // ended. Later calls start nothing.
  bool stop(runtime::Duration limit);

 private:
  struct Attachment {
    std::string url;
    cdp::Connection connection;
  };
  runtime::Awaitable<kit::Result<cdp::Connection>> connect(std::string url);  // with attach_lock_ held
  // Reserves, evicts, opens and enters a tab (lease_page, open_tab).
  runtime::Awaitable<kit::Result<Entered>> open_entered(cdp::Connection connection, std::uint64_t conversation,
                                                   bool leased);
  runtime::Awaitable<void> close_orphans(cdp::Connection connection);
  runtime::Awaitable<void> watchdog();
  void start_watchdog();

  StateFolder state_;
  BrowserSource source_;
  PageSetup setup_;
  std::shared_ptr<LiveRegistry> registry_;
  runtime::TaskGroup tasks_;  // the watchdog, orphan tasks and recorders
  std::once_flag watchdog_started_;

  runtime::Mutex attach_lock_;
  std::optional<Attachment> attachment_;  // under attach_lock_
};

}  // namespace browser::live
