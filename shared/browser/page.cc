#include "shared/browser/page.h"

#include <cstdint>
#include <utility>

namespace browser::page {

runtime::Awaitable<kit::Status> navigate(const live::PageHandle& handle, std::string address) {
  cdp::Session session = handle.session;
  // Subscribed before anything is sent, so a load event that comes before the answer is not missed.
  cdp::Subscription events = session.connection.subscribe();
  json::Value params = json::Value::object();
  params["url"] = address;
  auto sending = session.send("Page.navigate", std::move(params));
  kit::Result<json::Value> answer = co_await std::move(sending);
  if (!answer) co_return answer.error();
  if (answer->is_object()) {
    auto error = answer->find("errorText");
    if (error != answer->end() && error->is_string())
      co_return kit::error(address + " could not be loaded: " + error->get<std::string>());
    // A navigation within the same document (a fragment, history state) starts no loader and fires no load
    // event: it is complete when the browser answers.
    if (answer->find("loaderId") == answer->end()) co_return kit::Status{};
  }
  auto waiting = session.wait_for_event(events, "Page.loadEventFired", runtime::timings().cdp.load_event);
  kit::Result<json::Value> loaded = co_await std::move(waiting);
  if (!loaded) co_return loaded.error();
  co_return kit::Status{};
}

runtime::Awaitable<kit::Result<Info>> target_info(const live::PageHandle& handle) {
  json::Value params = json::Value::object();
  params["targetId"] = handle.session.targetId;
  auto sending = handle.session.connection.send("Target.getTargetInfo", std::move(params));
  kit::Result<json::Value> answer = co_await std::move(sending);
  if (!answer) co_return answer.error();
  const json::Value* info = &*answer;
  if (answer->is_object()) {
    auto it = answer->find("targetInfo");
    if (it != answer->end()) info = &*it;
  }
  Info out;
  if (info->is_object()) {
    auto url = info->find("url");
    if (url != info->end() && url->is_string()) out.url = url->get<std::string>();
    auto title = info->find("title");
    if (title != info->end() && title->is_string()) out.title = title->get<std::string>();
  }
  co_return out;
}

std::string no_earlier_entry() { return "the browser's history has no earlier entry"; }

runtime::Awaitable<kit::Result<bool>> go_back(cdp::Session session) {
  auto asking = session.send("Page.getNavigationHistory", json::Value::object());
  kit::Result<json::Value> history = co_await std::move(asking);
  if (!history) co_return history.error();
  auto current = history->find("currentIndex");
  if (current == history->end() || !current->is_number_integer() ||
      (current->is_number_unsigned() && current->get<std::uint64_t>() > INT64_MAX))
    co_return kit::error("the browser did not say where it is in its history");
  std::int64_t index = current->get<std::int64_t>();
  if (index < 1) co_return false;
  auto entries = history->find("entries");
  if (entries == history->end() || !entries->is_array())
    co_return kit::error("the browser did not say what its history holds");
  std::size_t earlier = static_cast<std::size_t>(index - 1);
  if (earlier >= entries->size()) co_return kit::error(no_earlier_entry());
  const json::Value& entry = (*entries)[earlier];
  auto id = entry.is_object() ? entry.find("id") : entry.end();
  if (!entry.is_object() || id == entry.end() || !id->is_number_integer() ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
    co_return kit::error(no_earlier_entry());
  // Subscribed before the step, so that its load event cannot be missed.
  cdp::Subscription events = session.connection.subscribe();
  json::Value params = json::Value::object();
  params["entryId"] = id->get<std::int64_t>();
  auto stepping = session.send("Page.navigateToHistoryEntry", std::move(params));
  kit::Result<json::Value> stepped = co_await std::move(stepping);
  if (!stepped) co_return stepped.error();
  // A step to an entry of the same document (one made by pushState or a fragment) loads nothing and fires no
  // load event: the tab's main frame reports it as a navigation within its document. One seen after the main frame
  // moved to another document belongs to that document's own scripts, so the step then ends at its load event.
  bool other_document = false;
  auto done = [&other_document, main_frame = session.targetId](const cdp::CdpEvent& e) {
    if (e.method == "Page.loadEventFired") return true;
    bool main = e.params.is_object() && e.params.value("frameId", std::string()) == main_frame;
    if (e.method == "Page.frameNavigated") {
      const json::Value* frame = e.params.is_object() && e.params.contains("frame") ? &e.params["frame"] : nullptr;
      if (frame && frame->is_object() && !frame->contains("parentId")) other_document = true;
    }
    return e.method == "Page.navigatedWithinDocument" && main && !other_document;
  };
  auto waiting = session.wait_for_event_if(events, "Page.loadEventFired", std::move(done),
                                           runtime::timings().cdp.load_event);
  kit::Result<cdp::CdpEvent> moved = co_await std::move(waiting);
  if (!moved) co_return moved.error();
  co_return true;
}

namespace {

// One command whose answer only says whether it was done.
runtime::Awaitable<kit::Status> command(cdp::Session session, std::string method, json::Value params) {
  auto sending = session.send(std::move(method), std::move(params));
  kit::Result<json::Value> sent = co_await std::move(sending);
  if (!sent) co_return sent.error();
  co_return kit::Status{};
}

}  // namespace

runtime::Awaitable<kit::Status> answer_dialog(cdp::Session session, bool accept, std::optional<std::string> prompt_text) {
  json::Value params{{"accept", accept}};
  if (prompt_text) params["promptText"] = std::move(*prompt_text);
  co_return co_await command(std::move(session), "Page.handleJavaScriptDialog", std::move(params));
}

runtime::Awaitable<kit::Status> set_input_files(cdp::Session session, std::int64_t backend_node_id,
                                           std::vector<std::string> paths) {
  json::Value params{{"backendNodeId", backend_node_id}, {"files", std::move(paths)}};
  co_return co_await command(std::move(session), "DOM.setFileInputFiles", std::move(params));
}

runtime::Awaitable<kit::Status> set_viewport(cdp::Session session, std::int64_t width, std::int64_t height) {
  json::Value params{{"deviceScaleFactor", 0}, {"height", height}, {"mobile", false}, {"width", width}};
  co_return co_await command(std::move(session), "Emulation.setDeviceMetricsOverride", std::move(params));
}

runtime::Awaitable<cdp::Answer> evaluate_expression(cdp::Session session, std::string expression, runtime::Duration limit) {
  json::Value params = json::Value::object();
  params["expression"] = std::move(expression);
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  auto asking = session.connection.request("Runtime.evaluate", std::move(params), session.sessionId, limit);
  co_return co_await std::move(asking);
}

runtime::Awaitable<kit::Result<Body>> response_body(cdp::Session session, std::string request_id) {
  json::Value params = json::Value::object();
  params["requestId"] = std::move(request_id);
  auto asking = session.send("Network.getResponseBody", std::move(params));
  kit::Result<json::Value> answer = co_await std::move(asking);
  if (!answer) co_return answer.error();
  Body body;
  if (answer->is_object()) {
    if (auto it = answer->find("body"); it != answer->end() && it->is_string()) body.text = it->get<std::string>();
    if (auto it = answer->find("base64Encoded"); it != answer->end() && it->is_boolean()) body.base64 = it->get<bool>();
  }
  co_return body;
}

}  // namespace browser::page
