#include "shared/browser/record.h"

#include <algorithm>
#include <limits>

#include "base/kit/text.h"
#include "shared/browser/rules.h"

namespace browser::record {
namespace {

// A network event's texts arrive cut to at most this already; the record cuts them to its own limit.
static_assert(live::RecordLimits{}.request_text_bytes <= cdp::kNetworkTextBytes);

using live::ConsoleLine;
using live::PageRecord;
using live::RecordedRequest;

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member `key` of `v`, or null.
const json::Value& at(const json::Value& v, const char* key) {
  static const json::Value kNull;
  const json::Value* m = member(v, key);
  return m == nullptr ? kNull : *m;
}

const std::string* text_at(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m == nullptr || !m->is_string() ? nullptr : &m->get_ref<const std::string&>();
}

std::optional<std::string> text_of(const json::Value& v, const char* key) {
  const std::string* text = text_at(v, key);
  if (text == nullptr) return std::nullopt;
  return *text;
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

// Cuts `text` to at most `most` bytes at a character boundary, ending with an ellipsis (empty when not even that fits).
void cut_to(std::string& text, std::size_t most) {
  if (text.size() > most) text = kit::cut_with_ellipsis(text, most);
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
  const json::Value& details = at(p, "exceptionDetails");
  const json::Value& exception = at(details, "exception");
  line.text = text_of(exception, "description").value_or(text_of(details, "text").value_or("an error with no message"));
  line.at = location(details, "url", "lineNumber");
  push_line(r, std::move(line));
}

void entry_added(PageRecord& r, const json::Value& p) {
  const json::Value& entry = at(p, "entry");
  ConsoleLine line;
  auto level = text_of(entry, "level");
  line.level = level == "warning" ? "warning" : level == "verbose" ? "debug" : level == "error" ? "error" : "info";
  line.type = text_of(entry, "source").value_or("browser");
  line.text = text_of(entry, "text").value_or("");
  line.at = location(entry, "url", "lineNumber");
  push_line(r, std::move(line));
}

// What one header counts: the bytes of its name and value (a value that is not a text as compact JSON).
std::size_t header_bytes(const std::string& name, const json::Value& value) {
  return name.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size());
}

// What a header list counts: the bytes of its headers (a list that is not an object as compact JSON; none as 0).
std::size_t header_bytes(const json::Value& headers) {
  if (headers.is_null()) return 0;
  if (!headers.is_object()) return headers.dump().size();
  std::size_t n = 0;
  for (const auto& [name, value] : headers.items()) n += header_bytes(name, value);
  return n;
}

// A copy of `headers` within `most` bytes as header_bytes counts them: the headers in order while they fit, then
// the first that does not fit with its text value cut to the room left (when more than its name fits), the rest
// left out. A list that is not an object and does not fit is not kept (null).
json::Value keep_headers(const json::Value& headers, std::size_t most) {
  if (header_bytes(headers) <= most) return headers;
  if (!headers.is_object()) return nullptr;
  json::Value kept = json::Value::object();
  std::size_t room = most;
  for (const auto& [name, value] : headers.items()) {
    std::size_t size = header_bytes(name, value);
    if (size <= room) {
      room -= size;
      kept[name] = value;
      continue;
    }
    if (value.is_string() && name.size() < room) {
      std::string text = kit::cut_with_ellipsis(value.get_ref<const std::string&>(), room - name.size());
      if (!text.empty()) kept[name] = std::move(text);
    }
    break;
  }
  return kept;
}

// What a request counts against the record's byte limit.
std::size_t bytes_of(const RecordedRequest& q) {
  return q.requestId.size() + q.method.size() + q.url.size() + q.type.size() + header_bytes(q.requestHeaders) +
         (q.postData ? q.postData->size() : 0) + q.statusText.size() + q.mimeType.size() +
         header_bytes(q.responseHeaders) + (q.failed ? q.failed->size() : 0);
}

// Removes the oldest request, counted as dropped, and repairs `positions`: the entries that pointed to it go, every
// other moves down by one.
void drop_oldest_request(PageRecord& r) {
  r.request_bytes -= std::min(r.request_bytes, r.requests.front().bytes);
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

// Counts `q` again after a change and drops the oldest requests while the record is over its byte limit; one
// request always stays, even when it is over the limit alone.
void recount(PageRecord& r, RecordedRequest& q) {
  std::size_t before = q.bytes;
  q.bytes = bytes_of(q);
  r.request_bytes = r.request_bytes - std::min(r.request_bytes, before) + q.bytes;
  while (r.requests.size() > 1 && r.request_bytes > r.limits.request_bytes) drop_oldest_request(r);
}

// The text at `key` of `v` cut to `most`, or none.
std::optional<std::string> cut_text_of(const json::Value& v, const char* key, std::size_t most) {
  const std::string* text = text_at(v, key);
  if (text == nullptr) return std::nullopt;
  return kit::cut_with_ellipsis(*text, most);
}

// The full size of `text`, which stands at `pointer` in the event's params: the size the frame gave it when it was
// cut as the frame was read, else its own.
std::size_t full_size(const cdp::CdpEvent& event, std::string_view pointer, const std::string& text) {
  for (const json::Cut& cut : event.cut)
    if (cut.pointer == pointer) return cut.bytes;
  return text.size();
}

void request_will_be_sent(PageRecord& r, const cdp::CdpEvent& event) {
  const json::Value& p = event.params;
  const std::size_t most = r.limits.request_text_bytes;
  auto id = cut_text_of(p, "requestId", most);
  if (!id) return;
  const json::Value& req = at(p, "request");
  RecordedRequest q;
  q.index = r.next_request++;
  q.document = r.document;
  q.requestId = *id;
  const std::string* method = text_at(req, "method");
  q.method = method ? kit::cut_with_ellipsis(*method, most) : "GET";
  if (const std::string* url = text_at(req, "url")) {
    q.urlBytes = full_size(event, "/request/url", *url);
    q.url = kit::cut_with_ellipsis(*url, most);
  }
  q.requestHeaders = keep_headers(at(req, "headers"), most);
  if (const std::string* body = text_at(req, "postData")) {
    q.postDataBytes = full_size(event, "/request/postData", *body);
    q.postData = kit::cut_with_ellipsis(*body, most);
  }
  q.type = cut_text_of(p, "type", most).value_or("Other");
  q.bytes = bytes_of(q);
  while (!r.requests.empty() &&
         (r.requests.size() >= r.limits.requests || r.request_bytes + q.bytes > r.limits.request_bytes))
    drop_oldest_request(r);
  r.positions[*id] = r.requests.size();
  r.request_bytes += q.bytes;
  r.requests.push_back(std::move(q));
}

// The kept request the event names (by its requestId, cut as the record keeps it), or null.
RecordedRequest* find(PageRecord& r, const json::Value& p) {
  auto id = cut_text_of(p, "requestId", r.limits.request_text_bytes);
  if (!id) return nullptr;
  auto it = r.positions.find(*id);
  if (it == r.positions.end() || it->second >= r.requests.size()) return nullptr;
  return &r.requests[it->second];
}

void response_received(PageRecord& r, const json::Value& p) {
  RecordedRequest* q = find(r, p);
  if (q == nullptr) return;
  const std::size_t most = r.limits.request_text_bytes;
  const json::Value& response = at(p, "response");
  q->status = integer_of(response, "status");
  const std::string* status_text = text_at(response, "statusText");
  q->statusText = status_text ? kit::cut_with_ellipsis(*status_text, most) : "";
  q->responseHeaders = keep_headers(at(response, "headers"), most);
  const std::string* mime_type = text_at(response, "mimeType");
  q->mimeType = mime_type ? kit::cut_with_ellipsis(*mime_type, most) : "";
  if (auto type = cut_text_of(p, "type", most)) q->type = std::move(*type);
  recount(r, *q);
}

void loading_failed(PageRecord& r, const json::Value& p) {
  RecordedRequest* q = find(r, p);
  if (q == nullptr) return;
  const json::Value* canceled = member(p, "canceled");
  // The mark of a cancelled request is kept whole; the browser's error text is cut to the room left beside it.
  const std::string_view mark = canceled != nullptr && *canceled == true ? " (cancelled)" : "";
  const std::size_t most = r.limits.request_text_bytes;
  std::string error = cut_text_of(p, "errorText", most > mark.size() ? most - mark.size() : 0).value_or("Unknown error");
  q->failed = error + std::string(mark);
  recount(r, *q);
}

// What a line counts against the byte limit.
std::size_t bytes_of(const ConsoleLine& line) {
  return line.type.size() + line.text.size() + line.at.size() + line.level.size();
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
    request_will_be_sent(r, event);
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
  return requests(page, all, [](const RecordedRequest&) { return true; });
}

std::pair<std::vector<RecordedRequest>, std::uint64_t> requests(
    live::PageState& page, bool all, const std::function<bool(const RecordedRequest&)>& keep) {
  return page.with_record([&](const PageRecord& r) {
    std::vector<RecordedRequest> out;
    for (const auto& q : r.requests)
      if ((all || q.document == r.document) && keep(q)) out.push_back(q);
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
