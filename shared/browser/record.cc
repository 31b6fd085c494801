#include "shared/browser/record.h"

#include <algorithm>
#include <limits>

#include "base/kit/text.h"
#include "shared/browser/rules.h"

namespace browser::record {
namespace {

using live::ConsoleLine;
using live::PageRecord;
using live::RecordedRequest;

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::int64_t> integer_of(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_integer()) {
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return m->get<std::int64_t>();
  }
  return std::nullopt;
}

json::Value copy_of(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m == nullptr ? json::Value(nullptr) : *m;
}

// The browser's 0-based line number as the 1-based one in decimal. The number is the browser's, so it is kept
// where adding one cannot overflow (the browser's own lines are far below that).
std::string one_based(std::int64_t line) {
  return std::to_string(std::min(line, std::numeric_limits<std::int64_t>::max() - 1) + 1);
}

// "url:line+1", the bare url, or empty when there is no url.
std::string location(const json::Value& v, const char* url_key, const char* line_key) {
  auto url = text_of(v, url_key);
  if (!url) return "";
  auto line = integer_of(v, line_key);
  return line ? *url + ":" + one_based(*line) : *url;
}

std::string console_level(const std::string& type) {
  if (type == "error" || type == "assert") return "error";
  if (type == "warning") return "warning";
  for (const char* d : {"debug", "trace", "clear", "startGroup", "startGroupCollapsed", "endGroup", "profile",
                        "profileEnd"})
    if (type == d) return "debug";
  return "info";
}

std::string argument_text(const json::Value& arg) {
  if (const json::Value* value = member(arg, "value")) return value->is_string() ? value->get<std::string>() : value->dump();
  const json::Value* chosen = member(arg, "description");
  if (chosen == nullptr) chosen = member(arg, "unserializableValue");
  if (chosen != nullptr && chosen->is_string()) return chosen->get<std::string>();
  return text_of(arg, "type").value_or("");
}

void console_api_called(PageRecord& r, const json::Value& p) {
  ConsoleLine line;
  line.type = text_of(p, "type").value_or("log");
  line.level = console_level(line.type);
  if (const json::Value* args = member(p, "args"); args != nullptr && args->is_array()) {
    for (const auto& a : *args) {
      if (&a != &(*args)[0]) line.text += ' ';
      line.text += argument_text(a);
    }
  }
  const json::Value* stack = member(p, "stackTrace");
  const json::Value* frames = stack == nullptr ? nullptr : member(*stack, "callFrames");
  if (frames != nullptr && frames->is_array() && !frames->empty()) {
    const json::Value& f = (*frames)[0];
    std::string url = text_of(f, "url").value_or("");
    auto n = integer_of(f, "lineNumber");
    line.at = n ? url + ":" + one_based(*n) : url;
  }
  push_line(r, std::move(line));
}

void exception_thrown(PageRecord& r, const json::Value& p) {
  ConsoleLine line{.type = "pageerror", .text = "", .at = "", .level = "error", .document = 0};
  json::Value details = copy_of(p, "exceptionDetails");
  json::Value exception = copy_of(details, "exception");
  line.text = text_of(exception, "description").value_or(text_of(details, "text").value_or("an error with no message"));
  line.at = location(details, "url", "lineNumber");
  push_line(r, std::move(line));
}

void entry_added(PageRecord& r, const json::Value& p) {
  json::Value entry = copy_of(p, "entry");
  ConsoleLine line;
  auto level = text_of(entry, "level");
  line.level = level == "warning" ? "warning" : level == "verbose" ? "debug" : level == "error" ? "error" : "info";
  line.type = text_of(entry, "source").value_or("browser");
  line.text = text_of(entry, "text").value_or("");
  line.at = location(entry, "url", "lineNumber");
  push_line(r, std::move(line));
}

void request_will_be_sent(PageRecord& r, const json::Value& p) {
  auto id = text_of(p, "requestId");
  if (!id) return;
  json::Value req = copy_of(p, "request");
  RecordedRequest q;
  q.index = r.next_request++;
  q.document = r.document;
  q.requestId = *id;
  q.method = text_of(req, "method").value_or("GET");
  q.url = text_of(req, "url").value_or("");
  q.requestHeaders = copy_of(req, "headers");
  q.postData = text_of(req, "postData");
  q.type = text_of(p, "type").value_or("Other");
  if (!r.requests.empty() && r.requests.size() >= r.limits.requests) {
    r.requests.pop_front();
    ++r.requests_dropped;
    for (auto it = r.positions.begin(); it != r.positions.end();) {
      if (it->second == 0) {
        it = r.positions.erase(it);
      } else {
        --it->second;
        ++it;
      }
    }
  }
  r.positions[*id] = r.requests.size();
  r.requests.push_back(std::move(q));
}

RecordedRequest* find(PageRecord& r, const json::Value& p) {
  auto id = text_of(p, "requestId");
  if (!id) return nullptr;
  auto it = r.positions.find(*id);
  if (it == r.positions.end() || it->second >= r.requests.size()) return nullptr;
  return &r.requests[it->second];
}

void response_received(PageRecord& r, const json::Value& p) {
  RecordedRequest* q = find(r, p);
  if (q == nullptr) return;
  json::Value response = copy_of(p, "response");
  q->status = integer_of(response, "status");
  q->statusText = text_of(response, "statusText").value_or("");
  q->responseHeaders = copy_of(response, "headers");
  q->mimeType = text_of(response, "mimeType").value_or("");
  if (auto type = text_of(p, "type")) q->type = *type;
}

void loading_failed(PageRecord& r, const json::Value& p) {
  RecordedRequest* q = find(r, p);
  if (q == nullptr) return;
  std::string error = text_of(p, "errorText").value_or("Unknown error");
  const json::Value* canceled = member(p, "canceled");
  q->failed = canceled != nullptr && *canceled == true ? error + " (cancelled)" : error;
}

// What a line counts against the byte limit.
std::size_t bytes_of(const ConsoleLine& line) {
  return line.type.size() + line.text.size() + line.at.size() + line.level.size();
}

// Cuts `text` to at most `most` bytes at a character boundary, ending it with an ellipsis; empty when not even
// the ellipsis fits.
void cut_to(std::string& text, std::size_t most) {
  static constexpr std::string_view kCut = "\u2026";
  if (text.size() <= most) return;
  if (most < kCut.size()) {
    text.clear();
    return;
  }
  text.resize(kit::char_start_at_or_before(text, most - kCut.size()));
  text += kCut;
}

}  // namespace

void push_line(PageRecord& record, ConsoleLine line) {
  line.document = record.document;
  const std::size_t most = record.limits.line_bytes;
  if (bytes_of(line) > most) {
    std::size_t fixed = line.type.size() + line.level.size();
    std::size_t room = most > fixed ? most - fixed : 0;
    // The place keeps at most half of the room when the text needs the rest; the text keeps what is left.
    if (line.text.size() + line.at.size() > room)
      cut_to(line.at, std::max(room / 2, room > line.text.size() ? room - line.text.size() : 0));
    cut_to(line.text, room > line.at.size() ? room - line.at.size() : 0);
  }
  const std::size_t size = bytes_of(line);
  while (!record.lines.empty() &&
         (record.lines.size() >= record.limits.lines || record.line_bytes + size > most)) {
    record.line_bytes -= bytes_of(record.lines.front());
    record.lines.pop_front();
    ++record.lines_dropped;
  }
  if (record.limits.lines == 0) {
    ++record.lines_dropped;
    return;
  }
  record.line_bytes += size;
  record.lines.push_back(std::move(line));
}

void handle_event(PageRecord& r, const cdp::CdpEvent& event) {
  const std::string& m = event.method;
  const json::Value& p = event.params;
  if (m == "Runtime.consoleAPICalled") {
    console_api_called(r, p);
  } else if (m == "Runtime.exceptionThrown") {
    exception_thrown(r, p);
  } else if (m == "Log.entryAdded") {
    entry_added(r, p);
  } else if (m == "Page.frameNavigated") {
    const json::Value* frame = member(p, "frame");
    if (frame == nullptr || member(*frame, "parentId") == nullptr) ++r.document;
  } else if (m == "Network.requestWillBeSent") {
    request_will_be_sent(r, p);
  } else if (m == "Network.responseReceived") {
    response_received(r, p);
  } else if (m == "Network.loadingFailed") {
    loading_failed(r, p);
  } else if (m == "Page.javascriptDialogOpening") {
    r.waiting = live::Dialog{text_of(p, "type").value_or("alert"), text_of(p, "message").value_or(""),
                             text_of(p, "defaultPrompt").value_or("")};
    ++r.openings;
  } else if (m == "Page.javascriptDialogClosed") {
    if (r.waiting && std::holds_alternative<live::Dialog>(*r.waiting)) r.waiting.reset();
  } else if (m == "Page.fileChooserOpened") {
    auto mode = text_of(p, "mode");
    r.waiting = live::FileChooser{integer_of(p, "backendNodeId").value_or(0), mode == "selectMultiple"};
    ++r.openings;
  }
}

runtime::Awaitable<void> recorder(std::string session_id, cdp::Subscription events, std::weak_ptr<live::PageState> page) {
  for (;;) {
    runtime::Received<cdp::EventPtr> got = co_await events.receive();
    if (got.closed()) co_return;
    auto state = page.lock();
    if (!state) co_return;
    if (!got.item) {
      state->with_record([&](PageRecord& r) { r.missed += got.missed; });
      continue;
    }
    const cdp::CdpEvent& e = **got.item;
    if (!e.sessionId || *e.sessionId != session_id) continue;
    state->with_record([&](PageRecord& r) { handle_event(r, e); });
  }
}

std::optional<ConsoleLine> ConsoleFilter::next() {
  while (at_ < record_.lines.size()) {
    const ConsoleLine& line = record_.lines[at_++];
    if ((all_ || line.document == record_.document) && browser::rules::level_admits(level_, line.level)) return line;
  }
  return std::nullopt;
}

std::pair<std::vector<ConsoleLine>, std::uint64_t> console_lines(live::PageState& page, const std::string& level,
                                                                 bool all) {
  return page.with_record([&](const PageRecord& r) {
    std::vector<ConsoleLine> out;
    ConsoleFilter filter(r, level, all);
    while (auto line = filter.next()) out.push_back(std::move(*line));
    return std::pair{std::move(out), r.lines_dropped};
  });
}

std::pair<std::vector<RecordedRequest>, std::uint64_t> requests(live::PageState& page, bool all) {
  return page.with_record([&](const PageRecord& r) {
    std::vector<RecordedRequest> out;
    for (const auto& q : r.requests)
      if (all || q.document == r.document) out.push_back(q);
    return std::pair{std::move(out), r.requests_dropped};
  });
}

std::optional<RecordedRequest> request(live::PageState& page, std::uint64_t number) {
  return page.with_record([&](const PageRecord& r) -> std::optional<RecordedRequest> {
    for (const auto& q : r.requests)
      if (q.index == number) return q;
    return std::nullopt;
  });
}

void add_notes(json::Value& result, live::PageState& page, std::uint64_t dropped, std::string_view noun) {
  if (!result.is_object()) return;
  if (dropped > 0)
    result["dropped"] = std::to_string(dropped) + " older " + std::string(noun) +
                        " were dropped to stay within what a page keeps";
  std::uint64_t missed = page.with_record([](const PageRecord& r) { return r.missed; });
  if (missed > 0)
    result["incomplete"] =
        "the recorder fell " + std::to_string(missed) + " events behind the browser, so something may be missing";
}

}  // namespace browser::record
