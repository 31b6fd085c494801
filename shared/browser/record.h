// The per-tab console and network recorder: a task that follows the connection's event broadcast, keeps the
// events of its tab in the tab's PageState (console lines, requests with their responses and failures, the
// document number, what the page waits on) within fixed limits, and the listings the browser tool reads. The
// recorder never sends anything and never fails: what it cannot read it records with a default.
// Thread safety: the listings from any thread; they take the page-state lock and never wait under it.
//
//   PageSetup setup{script, record::recorder};                 // live::open_page starts it per tab
//   auto [lines, dropped] = record::console_lines(*state, "warning", false);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/browser/cdp.h"
#include "shared/browser/live.h"
#include "base/json/json.h"
#include "base/runtime/task.h"

namespace browser::record {

inline constexpr std::size_t kMaxLines = live::RecordLimits{}.lines;
inline constexpr std::size_t kMaxRequests = live::RecordLimits{}.requests;
inline constexpr std::size_t kMaxRequestBytes = live::RecordLimits{}.request_bytes;

// The task body: follows `events` until the broadcast closes or the page's state is gone, handling the events
// whose session id is `session_id`.
runtime::Awaitable<void> recorder(std::string session_id, cdp::Subscription events, std::weak_ptr<live::PageState> page);

// One event of this tab applied to its record (the recorder's step under the page-state lock). Requests are kept
// within the record's limits of requests and of their bytes, the oldest dropped (and counted) first, the newest
// kept even when it is over the byte limit alone; each keeps at most the record's request_text_bytes of its id,
// address, method, type, body, status text, MIME type and failure, each, and of each header list, cut at a character
// boundary with the cut marked "…", and the full sizes of its address and body (those the event's `cut` gives when
// the frame was read cut). Events naming one long id that differ only past the cut name the same request.
void handle_event(live::PageRecord& record, const cdp::CdpEvent& event);

// Appends `line` with the record's document number, dropping (and counting) the oldest beyond the record's limits
// of lines and of their bytes. A line longer than the byte limit alone has its text, then its place, cut to fit
// at a character boundary, the cut marked with "…".
void push_line(live::PageRecord& record, live::ConsoleLine line);

// Walks a page's console lines, handing out copies of those listed under `level` (browser::rules::level_admits)
// and, unless `all`, recorded in the page's current document. Used under the page-state lock.
class ConsoleFilter {
 public:
  ConsoleFilter(const live::PageRecord& record, std::string level, bool all)
      : record_(record), level_(std::move(level)), all_(all) {}
  std::optional<live::ConsoleLine> next();

 private:
  const live::PageRecord& record_;
  std::string level_;
  bool all_;
  std::size_t at_ = 0;
};

// The lines passing the filter, oldest first, and lines_dropped.
std::pair<std::vector<live::ConsoleLine>, std::uint64_t> console_lines(live::PageState& page, const std::string& level,
                                                                       bool all);
// Copies of every request (`all`) or of the current document's, oldest first, and requests_dropped.
std::pair<std::vector<live::RecordedRequest>, std::uint64_t> requests(live::PageState& page, bool all);
// As requests(page, all), copying only the requests that `keep` admits: it is shown each of them in order, under
// the page-state lock, and must not wait; what it turns down is never copied.
std::pair<std::vector<live::RecordedRequest>, std::uint64_t> requests(
    live::PageState& page, bool all, const std::function<bool(const live::RecordedRequest&)>& keep);
// The kept request numbered `number`, of any document.
std::optional<live::RecordedRequest> request(live::PageState& page, std::uint64_t number);
// Adds "dropped" (when `dropped` > 0) and "incomplete" (when events were missed) to a result object.
void add_notes(json::Value& result, live::PageState& page, std::uint64_t dropped, std::string_view noun);

}  // namespace browser::record
