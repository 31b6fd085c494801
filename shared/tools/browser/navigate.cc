// The navigation and snapshot actions: navigate (with a saved sign-in put back the first time a site is opened in
// this browser run), navigate_back and snapshot.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "shared/browser/page.h"
#include "shared/browser/signin.h"
#include "base/kit/text.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSignedIn =
    "a saved sign-in for this site was put back, so you should already be signed in. If the page says otherwise the "
    "session has expired: sign in again and call save_session.";

}  // namespace

runtime::Awaitable<ToolOutcome> navigate(ActionCall& call) {
  std::optional<Navigate> record = read_record<Navigate>(call.args);
  if (!record) co_return ToolOutcome::bad_arguments(kUnreadable);
  std::string address(kit::trim(record->url));
  if (address.empty()) co_return ToolOutcome::bad_arguments("no URL to navigate to");
  const ::browser::live::PageHandle& handle = call.lease.handle();

  // The first navigation of this browser run to a site puts its saved sign-in back, whether or not one exists.
  bool restored = false;
  std::optional<fs::path> dir = call.browser.state_folder().get();
  std::optional<std::string> site = dir ? ::browser::signin::site_key(address) : std::nullopt;
  if (dir && site) {
    if (call.browser.claim_restore(*site)) {
      if (std::optional<::browser::signin::Jar> jar = ::browser::signin::read_jar(*dir, *site)) {
        auto putting = ::browser::signin::put_back(handle, *jar);
        restored = co_await std::move(putting);
      }
    }
  }

  auto loading = ::browser::page::navigate(handle, address);
  kit::Status loaded = co_await std::move(loading);
  // Taken out whatever happened, also when an earlier call was abandoned before it could take its own out.
  auto removing = ::browser::signin::remove_restore_script(handle);
  co_await std::move(removing);
  if (!loaded) co_return ToolOutcome::failed(loaded.error_text());

  auto noting = call.browser.note_address(handle, address, call.conversation);
  std::size_t closed = co_await std::move(noting);

  if (dir && site) {
    std::error_code ec;
    if (fs::is_regular_file(*dir / "browser-auth" / *site / "session.json", ec)) {
      auto saving = ::browser::signin::save(*dir, handle.session, address);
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

runtime::Awaitable<ToolOutcome> navigate_back(ActionCall& call) {
  auto stepping = ::browser::page::go_back(call.lease.handle().session);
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

runtime::Awaitable<ToolOutcome> snapshot(ActionCall& call) {
  std::optional<Snapshot> record = read_record<Snapshot>(call.args);
  if (!record) co_return ToolOutcome::bad_arguments(kUnreadable);
  auto taking = aria_snapshot(call.lease, record->target, record->depth, record->boxes);
  kit::Result<json::Value> taken = co_await std::move(taking);
  if (!taken) co_return ToolOutcome::failed(taken.error_text());
  if (taken->is_null()) co_return ToolOutcome::failed(unreadable_message(record->target));
  co_return ToolOutcome::success(attach_snapshot(json::Value::object(), *taken));
}

}  // namespace tools::browser
