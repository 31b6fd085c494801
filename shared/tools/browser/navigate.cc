// The navigation and snapshot actions: navigate (with a saved sign-in put back the first time a site is opened in
// this browser run), navigate_back and snapshot.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "shared/browser/page.h"
#include "shared/browser/signin.h"
#include "shared/kit/text.h"
#include "shared/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSignedIn =
    "a saved sign-in for this site was put back, so you should already be signed in. If the page says otherwise the "
    "session has expired: sign in again and call save_session.";

// The page script that writes the jar's local storage into documents of the jar's origin only.
std::string storage_script(const session::Jar& jar) {
  json::Value items = json::Value::object();
  for (const auto& [key, value] : jar.local_storage) items[key] = value;  // the last of a repeated key wins
  return "(function(){ if (location.origin !== " + json::Value(jar.origin).dump() + ") return; try { var v = " +
         items.dump() + ";" + std::string(14, ' ') +
         "for (var k in v) localStorage.setItem(k, v[k]); } catch (e) {} })();";
}

// Puts the jar's cookies and local storage back for the tab; false when the browser refused a step (what was
// done stays done).
rt::Awaitable<bool> put_back(const live::PageHandle& handle, const session::Jar& jar) {
  if (!jar.cookies.empty()) {
    json::Value params = json::Value::object();
    params["cookies"] = jar.cookies;
    auto setting = handle.session.connection.send("Storage.setCookies", std::move(params));
    kit::Result<json::Value> set = co_await std::move(setting);
    if (!set) co_return false;
  }
  if (!jar.local_storage.empty() && !jar.origin.empty()) {
    json::Value params = json::Value::object();
    params["source"] = storage_script(jar);
    auto adding = handle.session.send("Page.addScriptToEvaluateOnNewDocument", std::move(params));
    kit::Result<json::Value> added = co_await std::move(adding);
    if (!added) co_return false;
    auto id = added->find("identifier");
    handle.restore_script->put(id != added->end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  co_return true;
}

// Takes the storage script out of the tab once the navigation has ended; a failure changes nothing.
rt::Awaitable<void> remove_restore_script(const live::PageHandle& handle) {
  std::optional<std::string> id = handle.restore_script->take();
  if (!id || id->empty()) co_return;
  json::Value params = json::Value::object();
  params["identifier"] = *id;
  auto removing = handle.session.send("Page.removeScriptToEvaluateOnNewDocument", std::move(params));
  (void)co_await std::move(removing);
}

// One step back in the tab's history: true when the tab moved, false when there is nothing before the current
// entry, or an error text.
rt::Awaitable<kit::Result<bool>> go_back(const cdp::Session& session) {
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
  if (earlier >= entries->size()) co_return kit::error(page::no_earlier_entry());
  const json::Value& entry = (*entries)[earlier];
  auto id = entry.is_object() ? entry.find("id") : entry.end();
  if (!entry.is_object() || id == entry.end() || !id->is_number_integer() ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
    co_return kit::error(page::no_earlier_entry());
  // Subscribed before the step, so that its load event cannot be missed.
  cdp::Subscription events = session.connection.subscribe();
  json::Value params = json::Value::object();
  params["entryId"] = id->get<std::int64_t>();
  auto stepping = session.send("Page.navigateToHistoryEntry", std::move(params));
  kit::Result<json::Value> stepped = co_await std::move(stepping);
  if (!stepped) co_return stepped.error();
  auto waiting = session.wait_for_event(events, "Page.loadEventFired", rt::timings().cdp.load_event);
  kit::Result<json::Value> loaded = co_await std::move(waiting);
  if (!loaded) co_return loaded.error();
  co_return true;
}

}  // namespace

rt::Awaitable<ToolOutcome> navigate(ActionCall& call) {
  std::optional<Navigate> record = read_record<Navigate>(call.args);
  if (!record) co_return ToolOutcome::bad_arguments(kUnreadable);
  std::string address(kit::trim(record->url));
  if (address.empty()) co_return ToolOutcome::bad_arguments("no URL to navigate to");
  const live::PageHandle& handle = call.lease.handle();

  // The first navigation of this browser run to a site puts its saved sign-in back, whether or not one exists.
  bool restored = false;
  std::optional<fs::path> dir = call.browser.state_folder().get();
  std::optional<std::string> site = dir ? session::site_key(address) : std::nullopt;
  if (dir && site) {
    if (call.browser.claim_restore(*site)) {
      if (std::optional<session::Jar> jar = session::read_jar(*dir, *site)) {
        auto putting = put_back(handle, *jar);
        restored = co_await std::move(putting);
      }
    }
  }

  auto loading = page::navigate(handle, address);
  kit::Status loaded = co_await std::move(loading);
  // Taken out whatever happened, also when an earlier call was abandoned before it could take its own out.
  auto removing = remove_restore_script(handle);
  co_await std::move(removing);
  if (!loaded) co_return ToolOutcome::failed(loaded.error_text());

  auto noting = call.browser.note_address(handle, address, call.conversation);
  std::size_t closed = co_await std::move(noting);

  if (dir && site) {
    std::error_code ec;
    if (fs::is_regular_file(*dir / "browser-auth" / *site / "session.json", ec)) {
      auto saving = session::save(*dir, handle.session, address);
      (void)co_await std::move(saving);
    }
  }

  auto reporting = page_report(call.lease);
  ToolOutcome report = co_await std::move(reporting);
  if (report.content && report.content->is_object()) {
    if (restored) (*report.content)["signed_in"] = kSignedIn;
    if (closed > 0)
      (*report.content)["note"] = std::to_string(closed) + " other tab" + (closed == 1 ? "" : "s") +
                                  " on this address " + (closed == 1 ? "was" : "were") +
                                  " closed: one page is one tab.";
  }
  co_return report;
}

rt::Awaitable<ToolOutcome> navigate_back(ActionCall& call) {
  auto stepping = go_back(call.lease.handle().session);
  kit::Result<bool> moved = co_await std::move(stepping);
  if (!moved) co_return ToolOutcome::failed(moved.error_text());
  if (!*moved) {
    json::Value result = json::Value::object();
    result["moved"] = false;
    result["note"] = "there is nothing to go back to on this page";
    co_return ToolOutcome::success(std::move(result));
  }
  auto reporting = page_report(call.lease);
  co_return co_await std::move(reporting);
}

rt::Awaitable<ToolOutcome> snapshot(ActionCall& call) {
  std::optional<Snapshot> record = read_record<Snapshot>(call.args);
  if (!record) co_return ToolOutcome::bad_arguments(kUnreadable);
  auto taking = aria_snapshot(call.lease, record->target, record->depth, record->boxes);
  kit::Result<json::Value> taken = co_await std::move(taking);
  if (!taken) co_return ToolOutcome::failed(taken.error_text());
  if (taken->is_null()) co_return ToolOutcome::failed(unreadable_message(record->target));
  co_return ToolOutcome::success(attach_snapshot(json::Value::object(), *taken));
}

}  // namespace tools::browser
