// The live-page registry: which conversation owns which open tabs, its current tab, which tab a tool call holds
// right now, when each was last used, what address each shows, why a conversation's tab vanished, and the tab
// budget of 10 tabs for the whole computer. The tables are private: every change is one of the verbs below, done
// within one hold of the registry's lock, and every count is lowered here only, never below 0. Callers: the
// browser attachment (browser/live_browser.h), which hands the browser tool the verbs it needs.
// Thread safety: a LiveRegistry is shared (std::shared_ptr) and every member may be called from any thread; one
// plain lock guards all of it and is held only for table work, never across a wait. Each PageState has its own
// two locks, separate from the registry's.
//
//   auto registry = std::make_shared<live::LiveRegistry>();
//   kit::Result<std::optional<live::PageHandle>> r = registry->reserve_tab();  // then close *r's evicted tab
//   registry->enter_page(conversation, handle, true);                         // the new tab, leased
//   std::optional<live::PageLease> lease = registry->lease(conversation, 0);  // given back when dropped
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "shared/browser/cdp.h"
#include "base/kit/result.h"
#include "base/runtime/task_group.h"

namespace browser::live {

using Clock = std::chrono::steady_clock;

// Why a conversation's tab vanished; the code is what the browser tool reports.
enum class GoneReason : std::uint8_t { closed_to_make_room = 0, connection_lost = 1, browser_restarted = 2 };
// "this page was closed to make room while nothing was happening on it", and the texts of the other reasons.
std::string_view reason_text(GoneReason reason);

// What a page waits on before anything else can happen on it.
struct Dialog {
  std::string type;
  std::string message;
  std::string defaultPrompt;
};
struct FileChooser {
  std::int64_t backendNodeId = 0;
  bool multiple = false;
};
using Waiting = std::variant<Dialog, FileChooser>;

// One console line the recorder kept: what produced it ("log", "warning", a browser log source, "pageerror"),
// the message, where it came from ("url:line", the bare url or empty), its level ("error", "warning", "info",
// "debug") and the page's document number when it was recorded.
struct ConsoleLine {
  std::string type;
  std::string text;
  std::string at;
  std::string level;
  std::uint64_t document = 0;
};

// One network request the recorder kept, with its response and failure once seen.
struct RecordedRequest {
  std::uint64_t index = 0;  // the request's number within the page, never reused
  std::uint64_t document = 0;
  std::string requestId;
  std::string method;
  std::string url;
  std::string type;
  json::Value requestHeaders;  // null when the browser sent none
  std::optional<std::string> postData;
  std::optional<std::int64_t> status;
  std::string statusText;
  std::string mimeType;
  json::Value responseHeaders;  // null until a response is seen
  std::optional<std::string> failed;
  // The full sizes of the address and of the body (0 without one) as the browser sent them: more than what `url`
  // and `postData` keep when the record cut them.
  std::size_t urlBytes = 0;
  std::size_t postDataBytes = 0;
  std::size_t bytes = 0;  // what the request counts against the record's byte limit
};

// How much the recorder keeps about a tab; beyond a limit the oldest go first and are counted as dropped.
struct RecordLimits {
  std::size_t lines = 1000;
  // The bytes of the kept console lines together (type, text, place and level): a page logging long lines would
  // otherwise hold a thousand of them whatever their size. A line longer than this alone is cut to fit.
  std::size_t line_bytes = std::size_t{4} << 20;  // 4 MiB
  std::size_t requests = 500;
  // The bytes of the kept requests together (every text of each: address, method, type, body, status text, MIME
  // type, failure, header names and values): a page making requests with long addresses or bodies would otherwise
  // hold 500 of them whatever their size.
  std::size_t request_bytes = std::size_t{8} << 20;  // 8 MiB
  // The most one request keeps of its id, address, method, type, body, status text, MIME type and failure, each,
  // and of each of its two header lists (names and values together); what is longer is cut to this, ending in "…".
  // Far below request_bytes, so that many requests fit. At most cdp::kNetworkTextBytes, to which the texts of
  // network events are cut as they are read.
  std::size_t request_text_bytes = std::size_t{64} << 10;  // 64 KiB
};

// What the recorder keeps about a tab, under the page-state lock (filled by shared/browser/record).
struct PageRecord {
  RecordLimits limits;                                     // set when the tab is made; tests shrink them
  std::deque<ConsoleLine> lines;                           // oldest first, within limits.lines and .line_bytes
  std::size_t line_bytes = 0;                              // the bytes of `lines`, as limits.line_bytes counts them
  std::deque<RecordedRequest> requests;                    // oldest first, within limits.requests and .request_bytes
  std::size_t request_bytes = 0;                           // the bytes of `requests`: the sum of their `bytes`
  std::unordered_map<std::string, std::size_t> positions;  // requestId: the newest record's position
  std::optional<Waiting> waiting;
  std::uint64_t openings = 0;  // dialogs and file choosers the page opened so far; tells a new one from one kept
  std::uint64_t lines_dropped = 0;
  std::uint64_t requests_dropped = 0;
  std::uint64_t document = 0;
  std::uint64_t next_request = 1;
  std::uint64_t missed = 0;
};

// One tab's shared recorded state. The registry's handles hold it strongly, the recorder task weakly, so its
// memory goes with the tab's last handle; the recorder is then released (it ends at its next event), not stopped.
class PageState {
 public:
  PageState() = default;
  PageState(const PageState&) = delete;
  PageState& operator=(const PageState&) = delete;

  // Keeps the recorder task's handle, dropping an earlier one.
  void set_recorder(runtime::GroupTask task);
  // A copy of what the page waits on (live::waiting_on).
  std::optional<Waiting> waiting() const;
  // Runs `f` on the record under the page-state lock; `f` must not wait.
  template <class F>
  auto with_record(F&& f) {
    std::lock_guard lk(m_);
    return f(record_);
  }

 private:
  std::mutex recorder_m_;
  std::optional<runtime::GroupTask> recorder_;  // under recorder_m_
  mutable std::mutex m_;
  PageRecord record_;  // under m_
};

// The identifier of the new-document script that put a saved sign-in back, under its own lock.
class RestoreSlot {
 public:
  void put(std::string id);
  std::optional<std::string> take();  // leaves the slot empty

 private:
  std::mutex m_;
  std::optional<std::string> id_;
};

// What a tool call needs to work on a tab. Copies share the state, the slot and the connection.
struct PageHandle {
  cdp::Session session;
  std::shared_ptr<PageState> state;
  std::shared_ptr<RestoreSlot> restore_script;
};

struct LivePage {
  PageHandle handle;
  std::string address;  // as last recorded by note_address; empty until then
  Clock::time_point last_use;
  bool busy = false;  // a PageLease on it exists
};

struct ConversationPages {
  std::vector<LivePage> pages;  // in the order added; positions are the tab numbers shown
  std::size_t current = 0;
};

// The conversation maps hash with a seed chosen per process, so no caller can come to rely on their order.
struct SeededHash {
  SeededHash();
  std::size_t operator()(std::uint64_t key) const;
  std::uint64_t seed;
};

// The registry's tables; a registry's own are private, and snapshot() gives a copy. Every count is lowered with a
// floor of 0; an entry never stays without pages.
struct Tables {
  std::unordered_map<std::uint64_t, ConversationPages, SeededHash> conversations;
  std::unordered_map<std::uint64_t, GoneReason, SeededHash> gone;
  std::vector<std::string> orphans;           // target ids whose closing failed so far, in order added
  std::unordered_set<std::string> restored_sites;  // sites whose saved sign-in was dealt with in this browser run
  std::uint64_t opening = 0;  // reserved, not yet entered nor given up
  std::uint64_t closing = 0;  // taken out of a conversation or of `orphans`, closing not finished

  // Records (or replaces) the conversation's reason.
  void mark_gone(std::uint64_t conversation, GoneReason reason);
  // Takes the tab at `index` out of the conversation, moves `current`, drops an emptied entry and counts the tab
  // in `closing`; none (nothing changed) for an unknown conversation or index. The caller must hand the handle's
  // target id to Browser::close_targets, which lowers `closing` again.
  std::optional<PageHandle> remove_page(std::uint64_t conversation, std::size_t index);
  // Tabs of every conversation plus opening, orphans and closing: what the budget sees.
  std::uint64_t in_use() const;
};

class LiveRegistry;
struct RegistryTestAccess;

// A tool call's hold on one tab: the page is busy while it lives; dropping it (or give_back) gives the tab
// back once, clearing `busy` and stamping `last_use`. Movable, not copyable.
class PageLease {
 public:
  PageLease(PageLease&& o) noexcept;
  PageLease& operator=(PageLease&& o) noexcept;
  PageLease(const PageLease&) = delete;
  PageLease& operator=(const PageLease&) = delete;
  ~PageLease() { give_back(); }

  const PageHandle& handle() const { return handle_; }
  std::uint64_t conversation() const { return conversation_; }
  // Gives the tab back now; nothing when already given back, or when the tab is gone meanwhile.
  void give_back();

 private:
  friend class LiveRegistry;
  PageLease(std::shared_ptr<LiveRegistry> registry, PageHandle handle, std::uint64_t conversation);
  std::shared_ptr<LiveRegistry> registry_;  // none once given back
  PageHandle handle_;
  std::uint64_t conversation_;
};

// A new tab entered in its conversation: its handle, the lease on it (when one was asked for) and the
// conversation's reason, taken out of `gone` in the same hold of the lock.
struct Entered {
  PageHandle handle;
  std::optional<PageLease> lease;
  std::optional<GoneReason> gone;
};

// A conversation's tabs in order, and which one is current.
struct TabList {
  std::vector<PageHandle> pages;
  std::size_t current = 0;
};

class LiveRegistry : public std::enable_shared_from_this<LiveRegistry> {
 public:
  static constexpr std::uint64_t kBudget = 10;

  LiveRegistry() = default;
  LiveRegistry(const LiveRegistry&) = delete;
  LiveRegistry& operator=(const LiveRegistry&) = delete;

  // Reserves one tab within the budget (counted in `opening`). When the budget is full it evicts the idle tab
  // used longest ago (its conversation is told reason 0) and gives its handle, which the caller closes before
  // opening the new tab. All tabs busy: "all 10 browser tabs are in use by other work right now. ...", nothing
  // counted.
  kit::Result<std::optional<PageHandle>> reserve_tab();
  // Gives up a reservation whose tab was not opened (`opening` lowered).
  void cancel_reservation();
  // Enters a reserved tab, opened, at the end of the conversation's tabs and makes it the current one;
  // `leased` gives back a lease on it at once (nothing otherwise).
  std::optional<PageLease> enter_page(std::uint64_t conversation, PageHandle handle, bool leased);
  // Leases the conversation's tab at `index` when it exists and is not busy.
  std::optional<PageLease> lease(std::uint64_t conversation, std::size_t index);
  // Leases the conversation's current tab when it has one and it is not busy, and takes the conversation's
  // reason out of `gone` in the same hold of the lock; none (nothing changed) otherwise.
  std::optional<std::pair<PageLease, std::optional<GoneReason>>> lease_current(std::uint64_t conversation);

  // Empties every conversation, telling each its reason. Reason 1 (same browser, connection lost) keeps their
  // target ids as orphans; reason 2 (another browser) drops them and empties `orphans` and `restored_sites`.
  void forget_all_pages(GoneReason reason);
  // Records `address` as the tab's (found by session id) and takes out the conversation's other idle tabs on the
  // same address (highest position first); the caller closes them.
  std::vector<PageHandle> take_same_address(const PageHandle& handle, const std::string& address,
                                            std::uint64_t conversation);
  // Takes out every idle tab last used `limit` or longer before `now`, conversations and positions descending.
  std::vector<PageHandle> take_idle(Clock::time_point now, Clock::duration limit);
  // Takes the conversation's reason out of `gone`.
  std::optional<GoneReason> take_gone(std::uint64_t conversation);
  // Records (or replaces) the conversation's reason.
  void mark_gone(std::uint64_t conversation, GoneReason reason);

  // Enters a reserved tab, opened, as enter_page does, and takes the conversation's reason in the same hold.
  Entered enter_taking_gone(std::uint64_t conversation, PageHandle handle, bool leased);
  // Takes the conversation's reason and its whole entry out, counting its tabs in `closing`; their target ids in
  // the entry's order (empty when it had none), for Browser::close_targets.
  std::vector<std::string> take_conversation(std::uint64_t conversation);
  // Takes the conversation's tab `number` (its current one when none) out, busy or not, counting it in `closing`.
  // Errors: "there are no tabs open", "there is no tab {n}: {count} open, numbered from 0"; nothing changed.
  kit::Result<PageHandle> take_tab(std::uint64_t conversation, std::optional<std::uint64_t> number);
  // Makes the conversation's tab `number` the current one and stamps it used, busy or not. Errors as take_tab's.
  kit::Status select(std::uint64_t conversation, std::uint64_t number);
  // Makes the conversation's first tab whose recorded address is the same as `address` the current one and
  // stamps it used; false (nothing changed) when it has none.
  bool select_address(std::uint64_t conversation, std::string_view address);
  // Copies of the conversation's tabs' handles, in order, and its current position.
  TabList tabs(std::uint64_t conversation);
  // Adds the site to `restored_sites`: true when it was not there yet, so its saved sign-in is put back now.
  bool claim_restore(std::string site);

  // A tab that belongs to no conversation any more, kept to be closed later.
  void keep_orphan(std::string target);
  // A reserved tab opened and then given up: `opening` lowered, the tab kept as an orphan.
  void give_up_opened(std::string target);
  // A tab counted in `closing` was dealt with: `closing` lowered; kept as an orphan unless `closed`.
  void settle_closing(std::string target, bool closed);
  // Takes every orphan out, counting each in `closing`.
  std::vector<std::string> take_orphans();
  std::size_t orphan_count();

  // A copy of the tables at one instant (the counts, the orphans, the conversations' tabs), for tests.
  Tables snapshot();

 private:
  friend class PageLease;
  friend struct RegistryTestAccess;  // the registry's own tests, which set last-use times and addresses
  void give_back(const PageLease& lease);
  // The steps of the verbs above, with the lock held.
  std::optional<PageLease> enter_locked(std::uint64_t conversation, PageHandle handle, bool leased);
  std::optional<GoneReason> take_gone_locked(std::uint64_t conversation);
  kit::Result<ConversationPages*> find_tab(std::uint64_t conversation, std::uint64_t number);

  std::mutex m_;
  Tables t_;  // under m_
};

// Whether two addresses are the same page: trimmed of white space, trailing slashes removed, then byte-equal;
// an empty text matches nothing.
bool same_address(std::string_view a, std::string_view b);

}  // namespace browser::live
