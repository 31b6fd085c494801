#include "shared/tools/browser/scripts.h"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "shared/browser/inject.h"
#include "shared/browser/page.h"
#include "shared/browser/signin.h"
#include "base/kit/text.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {
namespace {

constexpr std::string_view kKeptNote =
    "this sign-in is kept on this computer and put back the next time the site is opened, including after the "
    "application is closed. Use forget_session to sign out.";
constexpr std::string_view kForgottenNote =
    "the saved sign-in is gone from this computer. The page open right now is still signed in until it is closed "
    "or navigated away from.";
constexpr std::string_view kNothingKeptNote = "there was no saved sign-in for that site.";

}  // namespace

std::string exec_js_expression(std::string_view script) {
  return "(async () => { try { " + std::string(script) +
         " \n } catch (e) {          return { __error: String((e && e.stack) || e) }; } })()";
}

runtime::Awaitable<ToolOutcome> exec_js(ActionCall& call) {
  std::optional<ExecJs> args = read_record<ExecJs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (!args->script || kit::trim(*args->script).empty()) co_return ToolOutcome::bad_arguments("no script to run");

  runtime::Duration limit = runtime::timings().browser_tool.exec_js;
  auto asking = ::browser::page::evaluate_expression(call.lease.handle().session, exec_js_expression(*args->script), limit);
  ::browser::cdp::Answer answer = co_await std::move(asking);
  if (std::holds_alternative<::browser::cdp::TimedOut>(answer)) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return ToolOutcome::failed("the script was still running after " + std::to_string(seconds) +
                                  "s and was given up on. Scripts that wait should poll on a bounded timer rather "
                                  "than blocking.");
  }
  if (const kit::Error* e = std::get_if<kit::Error>(&answer)) co_return ToolOutcome::failed(e->text);
  const json::Value& reply = std::get<json::Value>(answer);
  if (std::optional<std::string> thrown = ::browser::inject::exception_text(reply))
    co_return ToolOutcome::failed("that script could not run: " + *thrown +
                                  ". The snippet is the body of an async function, so write plain statements and "
                                  "use a bare return.");
  json::Value value;
  if (reply.is_object())
    if (auto r = reply.find("result"); r != reply.end() && r->is_object())
      if (auto v = r->find("value"); v != r->end()) value = *v;
  json::Value result = json::Value::object();
  result["js_result"] = std::move(value);
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> save_session(ActionCall& call) {
  auto reading = ::browser::page::target_info(call.lease.handle());
  kit::Result<::browser::page::Info> info = co_await std::move(reading);
  if (!info) co_return ToolOutcome::failed(info.error_text());
  if (kit::trim(info->url).empty() || info->url.starts_with("about:"))
    co_return ToolOutcome::bad_arguments("there is no site open to save. Navigate to the site and sign in first.");
  auto saving = ::browser::signin::save(call.browser.state_folder().get(), call.lease.handle().session, info->url);
  kit::Result<std::string> saved = co_await std::move(saving);
  if (!saved) co_return ToolOutcome::bad_arguments(saved.error_text());
  json::Value result = json::Value::object();
  result["saved"] = *saved;
  result["note"] = kKeptNote;
  co_return ToolOutcome::success(std::move(result));
}

runtime::Awaitable<ToolOutcome> forget_session(ActionCall& call) {
  std::optional<ForgetArgs> args = read_record<ForgetArgs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  std::optional<std::filesystem::path> state_dir = call.browser.state_folder().get();
  if (!state_dir) co_return ToolOutcome::failed(::browser::StateFolder::kUnknown);
  std::string address;
  if (args->url && !kit::trim(*args->url).empty()) {
    address = std::string(kit::trim(*args->url));
  } else {
    auto reading = ::browser::page::target_info(call.lease.handle());
    kit::Result<::browser::page::Info> info = co_await std::move(reading);
    if (!info) co_return ToolOutcome::failed(info.error_text());
    address = std::move(info->url);
  }
  std::optional<std::string> site = ::browser::signin::site_key(address);
  if (!site) co_return ToolOutcome::bad_arguments("no site to forget. Give a url, or do this on the site's own page.");
  bool forgotten = ::browser::signin::forget_jar(*state_dir, *site);
  json::Value result = json::Value::object();
  result["forgotten"] = forgotten;
  result["site"] = *site;
  result["note"] = forgotten ? kForgottenNote : kNothingKeptNote;
  co_return ToolOutcome::success(std::move(result));
}

}  // namespace tools::browser
