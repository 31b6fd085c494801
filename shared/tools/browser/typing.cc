// The typing actions: type puts a text into one field (filled in one step, or key by key with `slowly`), and
// press_key presses one key or combination on the page.
#include <optional>
#include <string>

#include "shared/browser/page_evaluate.h"
#include "shared/browser/input.h"
#include "shared/browser/keys.h"
#include "base/json/json.h"
#include "base/kit/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"
#include "shared/tools/browser/targets.h"

namespace tools::browser {

namespace {

constexpr const char* kBreak = "\n                 ";  // a line break and 17 blanks

// Statements 1 to 4 of both scripts: the element, or null, or what it still lacks to take text.
std::string find_editable(const std::string& selector) {
  return std::string("const el = s.querySelector(s.parseSelector(") + selector + "), document, true);" + kBreak +
         "if (!el) return null;" + kBreak +
         "const missing = await s.checkElementStates(el, ['visible','enabled','editable']);" + kBreak +
         "if (missing) return {blocked: missing.missingState};";
}

std::string fill_script(const std::string& selector, const std::string& text) {
  return find_editable(selector) + kBreak + "return {fill: s.fill(el, " + json::quote(text) + ")};";
}

std::string clear_and_focus_script(const std::string& selector) {
  return find_editable(selector) + kBreak + "s.fill(el, '');" + kBreak + "s.focusNode(el, true);" + kBreak +
         "return true;";
}

}  // namespace

runtime::Awaitable<ToolOutcome> type_text(ActionCall& call) {
  std::optional<TypeArgs> args = read_record<TypeArgs>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (kit::trim(args->target).empty())
    co_return ToolOutcome::bad_arguments("no target, so there is nothing to type into");
  if (!args->text) co_return ToolOutcome::bad_arguments("no text to type. Pass an empty string to clear the field.");
  const std::string selector = selector_of(args->target);
  const std::string& text = *args->text;  // never trimmed
  const ::browser::cdp::Session& session = call.lease.handle().session;

  if (!args->slowly.value_or(false)) {
    kit::Result<json::Value> answer = check_answer(co_await ::browser::page::evaluate(session, fill_script(selector, text)));
    if (!answer) co_return ToolOutcome::failed(answer.error_text());
    const json::Value* fill = answer->is_object() && answer->contains("fill") ? &(*answer)["fill"] : nullptr;
    if (!fill || !fill->is_string()) co_return ToolOutcome::failed("the page did not say whether it was filled");
    const std::string said = fill->get<std::string>();
    if (said == "needsinput") {
      kit::Status inserted = co_await ::browser::input::insert_text(session, text);
      if (!inserted) co_return ToolOutcome::failed(inserted.error_text());
    } else if (said != "done") {
      co_return ToolOutcome::failed("it could not be filled: " + said);
    }
  } else {
    kit::Result<json::Value> answer = check_answer(co_await ::browser::page::evaluate(session, clear_and_focus_script(selector)));
    if (!answer) co_return ToolOutcome::failed(answer.error_text());
    // Emptying a text field only selects what it held; taking the selection out empties it even when no key
    // follows.
    kit::Status emptied = co_await ::browser::input::insert_text(session, "");
    if (!emptied) co_return ToolOutcome::failed(emptied.error_text());
    // One key press per character; a character that is no key ends the typing after those before it.
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = i;
      kit::next_code_point(text, i);
      kit::Status pressed = co_await ::browser::input::press(session, text.substr(start, i - start));
      if (!pressed) co_return ToolOutcome::failed(pressed.error_text());
    }
  }

  const bool submit = args->submit.value_or(false);
  if (submit) {
    kit::Status entered = co_await ::browser::input::press(session, "Enter");
    if (!entered) co_return ToolOutcome::failed(entered.error_text());
  }
  json::Value result{{"submitted", submit}, {"typed", true}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> press_key(ActionCall& call) {
  std::optional<PressKey> args = read_record<PressKey>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  const std::string key(kit::trim(args->key));
  if (key.empty()) co_return ToolOutcome::bad_arguments("no key to press");
  // A key text the layout does not know is the caller's to mend; a browser that refuses or does not answer is
  // not, so only the first is answered as an argument fault.
  if (kit::Result<std::vector<json::Value>> events = ::browser::keys::press_events(::browser::keys::layout(), key); !events)
    co_return ToolOutcome::bad_arguments(events.error_text());
  kit::Status pressed = co_await ::browser::input::press(call.lease.handle().session, key);
  if (!pressed) co_return ToolOutcome::failed(pressed.error_text());
  json::Value result{{"pressed", key}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

}  // namespace tools::browser
