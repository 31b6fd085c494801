#include "shared/browser/page.h"

namespace page {

rt::Awaitable<kit::Status> navigate(const live::PageHandle& handle, std::string address) {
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
  auto waiting = session.wait_for_event(events, "Page.loadEventFired", rt::timings().cdp.load_event);
  kit::Result<json::Value> loaded = co_await std::move(waiting);
  if (!loaded) co_return loaded.error();
  co_return kit::Status{};
}

rt::Awaitable<kit::Result<Info>> target_info(const live::PageHandle& handle) {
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

}  // namespace page
