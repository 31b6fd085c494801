// The browser attachment: makes sure the supervised browser runs and is connected before a page action,
// reconnects to the browser already known, opens tabs ready for automation, closes tabs (keeping those that failed
// as orphans to retry), and runs the idle watchdog that closes tabs unused for five minutes. It owns the one
// current DevTools connection, the live-page registry and its long-lived tasks. The application creates one at
// setup and owns it as managed state; the browser tool reads it from there.
// Thread safety: every member from any task or thread. Lock order: the attachment lock (async) first, the
// registry lock inside it, never the other way round; no plain lock is held across a wait.
//
//   live::Browser browser(ex, data_dir, live::BrowserSource{find_executable, ensure_running});
//   kit::Result<cdp::Connection> c = co_await browser.ensure_browser();
//   auto evicted = browser.registry().reserve_tab();        // close the evicted tab, then:
//   kit::Result<live::PageHandle> tab = co_await browser.open_page(*c);
//   browser.stop(2s);                                       // at exit
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/browser/cdp.h"
#include "shared/browser/live.h"
#include "shared/browser/state_folder.h"
#include "shared/runtime/mutex.h"
#include "shared/runtime/task_group.h"

namespace live {

// How the attachment reaches the browser's installation and supervisor (given by the program's setup).
struct BrowserSource {
  // The browser executable inside the state folder, or none while it is not installed.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& state_dir)> executable;
  // The websocket debugger address of the one supervised browser, started with `profile` when needed, or the
  // supervisor's error text (passed on unchanged).
  std::function<rt::Awaitable<kit::Result<std::string>>(std::filesystem::path executable,
                                                         std::filesystem::path profile)>
      ensure_running;
};

// What a new tab gets besides its DevTools domains.
struct PageSetup {
  // The automation script every document of the tab runs first.
  std::string install_script;
  // The tab's recorder, started on the page's events before any domain is enabled; none: no recorder.
  std::function<rt::Awaitable<void>(std::string session_id, cdp::Subscription events, std::weak_ptr<PageState> state)>
      recorder;
};

class Browser {
 public:
  // Tasks run on `ex`'s execution context. `state_dir` is the data folder (none when start-up found none).
  Browser(rt::Executor ex, std::optional<std::filesystem::path> state_dir, BrowserSource source,
          PageSetup setup = {});
  // stop() with a bounded wait; destroy it outside the runtime's threads.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  LiveRegistry& registry() { return *registry_; }
  const StateFolder& state_folder() const { return state_; }

  // The connection to the supervised browser, starting it when needed. The first call starts the idle watchdog.
  // Errors: "this installation does not know where it keeps its files", "the browser is not on this computer
  // yet. ...", the supervisor's and the connection's texts unchanged.
  rt::Awaitable<kit::Result<cdp::Connection>> ensure_browser();
  // The connection to the browser already attached in this run, connecting again when it closed; never starts a
  // browser. None before any attachment or when connecting fails.
  rt::Awaitable<std::optional<cdp::Connection>> reconnect();
  // Opens and prepares a tab on `connection` (reserved by the caller with reserve_tab, which enters it on
  // success). On failure the reservation is given up and a tab that exists is kept as an orphan. When the call is
  // abandoned, the reservation is the caller's to give up, and the tab, also one the browser makes only afterwards,
  // is kept as an orphan and the orphan task started. After stop(): "the browser is shutting down".
  rt::Awaitable<kit::Result<PageHandle>> open_page(cdp::Connection connection);
  // Closes the tabs `ids` (each counted in `closing` by the caller), one after the other; those that could not be
  // closed become orphans.
  rt::Awaitable<void> close_targets(std::vector<std::string> ids);
  // Starts the orphan task when there are orphans; does not wait for it.
  void close_orphans_later(cdp::Connection connection);
  // Records the tab's address and closes the conversation's other idle tabs on the same address; gives how many
  // it took out.
  rt::Awaitable<std::size_t> note_address(PageHandle handle, std::string address, std::uint64_t conversation);

  // Ends the watchdog, orphan and recorder tasks, then the connection's socket task (pages that still hold the
  // connection find it lost), waiting at most `limit` in all, and drops the connection; true when every task had
  // ended. Later calls start nothing.
  bool stop(rt::Duration limit);

 private:
  struct Attachment {
    std::string url;
    cdp::Connection connection;
  };
  rt::Awaitable<kit::Result<cdp::Connection>> connect(std::string url);  // with attach_lock_ held
  rt::Awaitable<void> close_orphans(cdp::Connection connection);
  rt::Awaitable<void> watchdog();
  void start_watchdog();

  StateFolder state_;
  BrowserSource source_;
  PageSetup setup_;
  std::shared_ptr<LiveRegistry> registry_;
  rt::TaskGroup tasks_;  // the watchdog, orphan tasks and recorders
  std::once_flag watchdog_started_;

  rt::Mutex attach_lock_;
  std::optional<Attachment> attachment_;  // under attach_lock_
};

}  // namespace live
