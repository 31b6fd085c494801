#include "shared/tools/browser/console.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "shared/browser/page.h"
#include "shared/browser/record.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/records.h"

namespace tools::browser {
namespace {

constexpr std::array<std::string_view, 4> kLevels = {"error", "warning", "info", "debug"};
constexpr std::array<std::string_view, 4> kParts = {"request-headers", "request-body", "response-headers",
                                                    "response-body"};

// "\"{word}\"{what}" and the names joined by ", ", then a full stop.
template <std::size_t N>
std::string not_one_of(std::string_view word, std::string_view what, const std::array<std::string_view, N>& names) {
  std::string out = "\"" + std::string(word) + "\"" + std::string(what);
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + ".";
}

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

json::Value or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

json::Value console_line(const ::browser::live::ConsoleLine& line) {
  return json::Value{{"level", line.level}, {"type", line.type}, {"text", line.text}, {"at", line.at}};
}

bool hidden_static(const ::browser::live::RecordedRequest& request) {
  if (lower_equals(request.type, "xhr") || lower_equals(request.type, "fetch")) return false;
  return !request.failed && request.status && *request.status < 400;
}

json::Value request_summary(const ::browser::live::RecordedRequest& request) {
  json::Value out = json::Value::object();
  out["index"] = request.index;
  out["method"] = request.method;
  out["url"] = request.url;
  out["type"] = request.type;
  out["status"] = request.status ? json::Value(*request.status) : json::Value();
  out["statusText"] = request.statusText;
  out["failed"] = or_null(request.failed);
  return out;
}

std::string hidden_note(std::uint64_t n) {
  return std::to_string(n) + " static request" + (n == 1 ? "" : "s") + " not shown; pass static: true to see " +
         (n == 1 ? "it" : "them") + ".";
}

runtime::Awaitable<json::Value> response_body(std::string request_id, const ::browser::live::PageLease& lease) {
  auto asking = ::browser::page::response_body(lease.handle().session, std::move(request_id));
  kit::Result<::browser::page::Body> body = co_await std::move(asking);
  if (!body) co_return json::Value{{"unavailable", body.error_text()}};
  if (body->base64) co_return json::Value{{"base64", std::move(body->text)}};
  co_return json::Value(std::move(body->text));
}

runtime::Awaitable<ToolOutcome> console_messages(ActionCall& call) {
  std::optional<ConsoleArgs> args = read_record<ConsoleArgs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  std::string level = args->level.value_or("info");
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end())
    co_return ToolOutcome::bad_arguments(not_one_of(level, " is not a level. They are ", kLevels));
  ::browser::live::PageState& state = *call.lease.handle().state;
  auto [lines, dropped] = ::browser::record::console_lines(state, level, args->all.value_or(false));
  json::Value messages = json::Value::array();
  for (const ::browser::live::ConsoleLine& line : lines) messages.push_back(console_line(line));
  json::Value result = json::Value::object();
  result["messages"] = std::move(messages);
  result["level"] = level;
  ::browser::record::add_notes(result, state, dropped, "console lines");
  co_return ToolOutcome::success(std::move(result));
}

runtime::Awaitable<ToolOutcome> network_requests(ActionCall& call) {
  std::optional<RequestsArgs> args = read_record<RequestsArgs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  std::optional<RE2> pattern;
  if (args->filter && !args->filter->empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    pattern.emplace(*args->filter, options);
    if (!pattern->ok())
      co_return ToolOutcome::bad_arguments(*args->filter + " is not a usable regular expression: " + pattern->error());
  }
  ::browser::live::PageState& state = *call.lease.handle().state;
  bool show_static = args->static_.value_or(false);
  std::uint64_t hidden = 0;
  // Chosen under the record's lock, so that only the listed requests are copied out of it.
  auto [requests, dropped] =
      ::browser::record::requests(state, false, [&](const ::browser::live::RecordedRequest& request) {
        if (!show_static && hidden_static(request)) {
          ++hidden;
          return false;
        }
        return !pattern || RE2::PartialMatch(request.url, *pattern);
      });
  json::Value listed = json::Value::array();
  for (const ::browser::live::RecordedRequest& request : requests) listed.push_back(request_summary(request));
  json::Value result = json::Value::object();
  result["requests"] = std::move(listed);
  if (hidden > 0) {
    result["hidden_static"] = hidden;
    result["note"] = hidden_note(hidden);
  }
  ::browser::record::add_notes(result, state, dropped, "requests");
  co_return ToolOutcome::success(std::move(result));
}

runtime::Awaitable<ToolOutcome> network_request(ActionCall& call) {
  std::optional<RequestArgs> args = read_record<RequestArgs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (!args->index)
    co_return ToolOutcome::bad_arguments("no index. Use the number from network_requests to say which one.");
  std::string part = args->part.value_or("");
  if (!part.empty() && std::find(kParts.begin(), kParts.end(), part) == kParts.end())
    co_return ToolOutcome::bad_arguments(not_one_of(part, " is not a part of a request. They are ", kParts));

  ::browser::live::PageState& state = *call.lease.handle().state;
  std::uint64_t number = *args->index;
  std::optional<::browser::live::RecordedRequest> found = ::browser::record::request(state, number);
  if (!found) {
    // Only the oldest kept request's number is needed: nothing is copied.
    std::optional<std::uint64_t> first;
    auto [none, dropped] = ::browser::record::requests(state, true, [&](const ::browser::live::RecordedRequest& q) {
      if (!first) first = q.index;
      return false;
    });
    if (first && dropped > 0 && number < *first)
      co_return ToolOutcome::bad_arguments("request " + std::to_string(number) + " is no longer kept: the oldest " +
                                           std::to_string(dropped) + " were dropped and this page now remembers from " +
                                           std::to_string(*first) + " onwards");
    co_return ToolOutcome::bad_arguments("there is no request " + std::to_string(number) +
                                         ". Use network_requests to see which numbers there are.");
  }
  const ::browser::live::RecordedRequest& request = *found;
  json::Value result = json::Value::object();
  if (part == "request-headers") {
    result["headers"] = request.requestHeaders;
  } else if (part == "request-body") {
    result["body"] = or_null(request.postData);
  } else if (part == "response-headers") {
    result["headers"] = request.responseHeaders;
  } else if (part == "response-body") {
    json::Value body = co_await response_body(request.requestId, call.lease);
    result["body"] = std::move(body);
  } else {
    result = request_summary(request);
    result["mimeType"] = request.mimeType;
    result["requestHeaders"] = request.requestHeaders;
    result["responseHeaders"] = request.responseHeaders;
    result["requestBody"] = or_null(request.postData);
    json::Value body = co_await response_body(request.requestId, call.lease);
    result["responseBody"] = std::move(body);
  }
  co_return ToolOutcome::success(std::move(result));
}

}  // namespace tools::browser
