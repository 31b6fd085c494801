// The actions that answer what a page waits on (file_upload for a file chooser, handle_dialog for a dialog), and
// wait_for and resize.
//
// What a page waits on is taken out of its state only once the arguments have been checked, and put back when the
// browser refuses the answer, so that a refused or failed answer never leaves the page waiting on nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/browser/page_evaluate.h"
#include "shared/browser/page.h"
#include "base/json/json.h"
#include "base/kit/text.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/inputs.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {

namespace {

// Puts `waiting` back unless the page has started waiting on something new meanwhile.
void put_back(::browser::live::PageState& state, ::browser::live::Waiting waiting) {
  state.with_record([&](::browser::live::PageRecord& r) {
    if (!r.waiting) r.waiting = std::move(waiting);
  });
}

// A size as sent: the fraction dropped, at most the largest signed 64-bit integer.
std::int64_t whole(double size) {
  if (size >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(size));
}

double seconds_of(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

constexpr const char* kFrameWait =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
    "             return true;";
constexpr const char* kSizeReport = "return {width: window.innerWidth, height: window.innerHeight};";

}  // namespace

runtime::Awaitable<ToolOutcome> file_upload(ActionCall& call) {
  std::optional<Upload> args = read_record<Upload>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  const std::vector<std::string> paths = args->paths.value_or(std::vector<std::string>{});
  if (std::optional<ToolOutcome> refused = check_upload_paths(paths)) co_return std::move(*refused);

  // The chooser is taken only when it can take these files; otherwise it stays as it was.
  ::browser::live::PageState& state = *call.lease.handle().state;
  std::optional<::browser::live::FileChooser> chooser;
  std::optional<ToolOutcome> refused = state.with_record([&](::browser::live::PageRecord& r) -> std::optional<ToolOutcome> {
    const auto* waiting = r.waiting ? std::get_if<::browser::live::FileChooser>(&*r.waiting) : nullptr;
    if (!waiting) return ToolOutcome::failed("the page is not waiting for a file");
    if (paths.size() >= 2 && !waiting->multiple)
      return ToolOutcome::bad_arguments("this field takes one file and " + std::to_string(paths.size()) +
                                        " were given");
    chooser = *waiting;
    r.waiting.reset();
    return std::nullopt;
  });
  if (refused) co_return std::move(*refused);

  kit::Status sent = co_await ::browser::page::set_input_files(call.lease.handle().session, chooser->backendNodeId, paths);
  if (!sent) {
    put_back(state, *chooser);
    co_return ToolOutcome::failed(sent.error_text());
  }
  json::Value result{{"uploaded", paths}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> handle_dialog(ActionCall& call) {
  std::optional<HandleDialog> args = read_record<HandleDialog>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (!args->accept) co_return ToolOutcome::bad_arguments("say whether to accept the dialog: accept is true or false");

  ::browser::live::PageState& state = *call.lease.handle().state;
  std::optional<::browser::live::Dialog> dialog = state.with_record([](::browser::live::PageRecord& r) -> std::optional<::browser::live::Dialog> {
    const auto* waiting = r.waiting ? std::get_if<::browser::live::Dialog>(&*r.waiting) : nullptr;
    if (!waiting) return std::nullopt;
    ::browser::live::Dialog taken = *waiting;
    r.waiting.reset();
    return taken;
  });
  if (!dialog) co_return ToolOutcome::failed("the page is not waiting on a dialog");

  kit::Status sent = co_await ::browser::page::answer_dialog(call.lease.handle().session, *args->accept, args->promptText);
  if (!sent) {
    put_back(state, *dialog);
    co_return ToolOutcome::failed(sent.error_text());
  }
  json::Value result{{"accepted", *args->accept}, {"handled", dialog->type}, {"message", dialog->message}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> wait_for(ActionCall& call) {
  std::optional<WaitFor> args = read_record<WaitFor>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  // A text made of blanks only is no text; the one waited for is the text as given.
  const bool text = args->text && !kit::trim(*args->text).empty();
  const bool gone = args->textGone && !kit::trim(*args->textGone).empty();
  if (!text && !gone && !args->time)
    co_return ToolOutcome::bad_arguments("Either time, text or textGone must be provided");

  const runtime::Duration ceiling = runtime::timings().browser_tool.wait_ceiling;
  const double ceiling_seconds = seconds_of(ceiling);
  bool capped = false;
  if (args->time && *args->time > 0) {
    capped = *args->time > ceiling_seconds;
    runtime::Duration pause = capped ? ceiling
                                : std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(*args->time));
    co_await runtime::sleep(pause);
  }
  if (gone) {
    kit::Status went = co_await wait_text(call.lease.handle().session, *args->textGone, false);
    if (!went) co_return ToolOutcome::failed(went.error_text());
  }
  if (text) {
    kit::Status came = co_await wait_text(call.lease.handle().session, *args->text, true);
    if (!came) co_return ToolOutcome::failed(came.error_text());
  }

  std::string waited = text ? *args->text : gone ? *args->textGone : number_text(*args->time) + "s";
  json::Value result{{"waited", std::move(waited)}};
  if (capped)
    result["capped"] = "asked to wait " + number_text(*args->time) + "s, which is longer than the " +
                       number_text(ceiling_seconds) + "s ceiling";
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> resize(ActionCall& call) {
  std::optional<Resize> args = read_record<Resize>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (!args->width || !args->height) co_return ToolOutcome::bad_arguments("resizing needs both a width and a height");
  if (*args->width < 1 || *args->height < 1)
    co_return ToolOutcome::bad_arguments("a width and a height are both at least 1");
  const std::int64_t width = whole(*args->width);
  const std::int64_t height = whole(*args->height);
  const ::browser::cdp::Session& session = call.lease.handle().session;

  kit::Status sent = co_await ::browser::page::set_viewport(session, width, height);
  if (!sent) co_return ToolOutcome::failed(sent.error_text());
  // Two animation frames let the page lay itself out at the new size; a page that paints none is not waited for
  // longer than the frame wait, and whatever this answers is of no use.
  co_await runtime::timeout(runtime::timings().browser_tool.frame_wait, ::browser::page::evaluate(session, kFrameWait));

  kit::Result<json::Value> reported = co_await ::browser::page::evaluate(session, kSizeReport);
  json::Value result = reported ? std::move(*reported) : json::Value{{"height", height}, {"width", width}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

}  // namespace tools::browser
