// The form actions: fill_form sets several controls in order (text-like fields filled, check boxes and radio
// buttons clicked into the wanted state, combo boxes set by an option's label), select_option chooses options of
// one select element.
#include <optional>
#include <string>
#include <vector>

#include "shared/browser/page_evaluate.h"
#include "shared/browser/input.h"
#include "base/json/json.h"
#include "base/kit/text.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/inputs.h"
#include "shared/tools/browser/records.h"
#include "shared/tools/browser/report.h"
#include "shared/tools/browser/targets.h"

namespace tools::browser {

namespace {

// Statements 1 to 4 of the element scripts: the element, or null, or the first state it lacks of `states`.
std::string find_usable(const std::string& selector, const char* states, const char* line_break) {
  return std::string("const el = s.querySelector(s.parseSelector(") + selector + "), document, true);" +
         line_break + "if (!el) return null;" + line_break + "const missing = await s.checkElementStates(el, [" +
         states + "]);" + line_break + "if (missing) return {blocked: missing.missingState};";
}

constexpr const char* kFormBreak = "\n                     ";  // a line break and 21 blanks
constexpr const char* kSelectBreak = "\n             ";        // a line break and 13 blanks

std::string checked_script(const std::string& selector) {
  return find_usable(selector, "'visible','enabled'", kFormBreak) + kFormBreak + "return {checked: !!el.checked};";
}

std::string combo_script(const std::string& selector, const std::string& label) {
  return find_usable(selector, "'visible','enabled'", kFormBreak) + kFormBreak +
         "return {selected: s.selectOptions(el, [{label: " + json::quote(label) + "}])};";
}

std::string text_field_script(const std::string& selector, const std::string& value) {
  return find_usable(selector, "'visible','enabled','editable'", kFormBreak) + kFormBreak +
         "return {fill: s.fill(el, " + json::quote(value) + ")};";
}

std::string select_script(const std::string& selector, const std::vector<std::string>& values) {
  return find_usable(selector, "'visible','enabled'", kSelectBreak) + kSelectBreak +
         "return {selected: s.selectOptions(el, " + option_values_json(values) + ")};";
}

// The member `key` of an object answer, or null.
json::Value member(const json::Value& answer, const char* key) {
  if (answer.is_object() && answer.contains(key)) return answer[key];
  return nullptr;
}

// Whether the check box or radio button is on, or the failure text of the look.
runtime::Awaitable<kit::Result<bool>> is_checked(const ::browser::cdp::Session& session, const std::string& selector) {
  kit::Result<json::Value> looked = co_await ::browser::page::evaluate(session, checked_script(selector));
  kit::Result<json::Value> answer = check_answer(std::move(looked));
  if (!answer) co_return kit::error(answer.error_text());
  json::Value checked = member(*answer, "checked");
  co_return checked.is_boolean() && checked.get<bool>();
}

// Sets a check box or radio button to `want`: nothing or the failure text.
runtime::Awaitable<kit::Status> set_checked(const ::browser::live::PageLease& lease, const std::string& selector, bool radio,
                                       bool want) {
  const ::browser::cdp::Session& session = lease.handle().session;
  kit::Result<bool> now = co_await is_checked(session, selector);
  if (!now) co_return kit::error(now.error_text());
  if (*now == want) co_return kit::Status{};
  // A click selects a radio button; only choosing another of its group turns it off.
  if (radio && !want) co_return kit::error("a radio button is turned off only by choosing another one of its group");
  kit::Result<Point> at = co_await target_point(lease, selector);
  if (!at) co_return kit::error(at.error_text());
  ::browser::input::Click c;
  c.x = at->x;
  c.y = at->y;
  kit::Status clicked = co_await ::browser::input::click(session, std::move(c));
  if (!clicked) co_return kit::error(clicked.error_text());
  // The page may refuse the change (a handler that cancels the click): look again.
  kit::Result<bool> after = co_await is_checked(session, selector);
  if (!after) co_return kit::error(after.error_text());
  if (*after != want) co_return kit::error(std::string("it is still ") + (want ? "off" : "on") + " after a click");
  co_return kit::Status{};
}

// The text of a select's answer: nothing for a list, else the failure text.
kit::Status selected_list(const json::Value& selected) {
  if (selected.is_array()) return {};
  if (selected.is_string()) return kit::error("it could not be selected: " + selected.get<std::string>());
  return kit::error("the page did not say what was selected");
}

runtime::Awaitable<kit::Status> set_combo(const ::browser::cdp::Session& session, const std::string& selector,
                                     const std::string& label) {
  kit::Result<json::Value> answered = co_await ::browser::page::evaluate(session, combo_script(selector, label));
  kit::Result<json::Value> answer = check_answer(std::move(answered));
  if (!answer) co_return kit::error(answer.error_text());
  co_return selected_list(member(*answer, "selected"));
}

runtime::Awaitable<kit::Status> set_text(const ::browser::cdp::Session& session, const std::string& selector,
                                    const std::string& value) {
  kit::Result<json::Value> answered = co_await ::browser::page::evaluate(session, text_field_script(selector, value));
  kit::Result<json::Value> answer = check_answer(std::move(answered));
  if (!answer) co_return kit::error(answer.error_text());
  json::Value fill = member(*answer, "fill");
  if (!fill.is_string()) co_return kit::error("the page did not say whether it was filled");
  const std::string said = fill.get<std::string>();
  if (said == "done") co_return kit::Status{};
  if (said != "needsinput") co_return kit::error("it could not be filled: " + said);
  kit::Status inserted = co_await ::browser::input::insert_text(session, value);
  if (!inserted) co_return kit::error(inserted.error_text());
  co_return kit::Status{};
}

// "true" or "false" in any ASCII case, blanks around it ignored; none for anything else.
std::optional<bool> on_or_off(std::string_view value) {
  std::string word(kit::trim(value));
  for (char& ch : word)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

}  // namespace

runtime::Awaitable<ToolOutcome> fill_form(ActionCall& call) {
  std::optional<FillForm> form = read_record<FillForm>(call.args);
  if (!form) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (form->fields.empty()) co_return ToolOutcome::bad_arguments("no fields to fill");
  // A check box or radio button is on or off, nothing else: a value that is neither is refused before any field
  // is touched.
  for (const Field& field : form->fields)
    if ((field.type == "checkbox" || field.type == "radio") && !on_or_off(field.value))
      co_return ToolOutcome::bad_arguments("the field " + quoted_form(field.name) + " is a " + field.type +
                                           ", so its value is true or false, not " + quoted_form(field.value));
  const std::size_t total = form->fields.size();
  json::Value filled = json::Value::array();
  for (const Field& field : form->fields) {
    if (kit::trim(field.target).empty())
      co_return ToolOutcome::bad_arguments("the field " + quoted_form(field.name) +
                                           " has no target, so there is nothing to fill");
    const std::string selector = selector_of(field.target);
    kit::Status set;
    if (field.type == "checkbox" || field.type == "radio") {
      set = co_await set_checked(call.lease, selector, field.type == "radio", *on_or_off(field.value));
    } else if (field.type == "combobox") {
      set = co_await set_combo(call.lease.handle().session, selector, field.value);
    } else {
      set = co_await set_text(call.lease.handle().session, selector, field.value);
    }
    if (!set)
      co_return ToolOutcome::failed(std::to_string(filled.size()) + " of " + std::to_string(total) + " filled; " +
                                    quoted_form(field.name) + " could not be: " + set.error_text());
    filled.push_back(field.name);
  }
  json::Value result{{"filled", std::move(filled)}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

runtime::Awaitable<ToolOutcome> select_option(ActionCall& call) {
  std::optional<SelectOption> args = read_record<SelectOption>(call.args);
  if (!args) co_return ToolOutcome::bad_arguments(kUnreadable);
  if (kit::trim(args->target).empty())
    co_return ToolOutcome::bad_arguments("no target, so there is nothing to select in");
  if (args->values.empty()) co_return ToolOutcome::bad_arguments("no values to select");
  kit::Result<json::Value> answered =
      co_await ::browser::page::evaluate(call.lease.handle().session, select_script(selector_of(args->target), args->values));
  kit::Result<json::Value> answer = check_answer(std::move(answered));
  if (!answer) co_return ToolOutcome::failed(answer.error_text());
  json::Value selected = member(*answer, "selected");
  if (kit::Status listed = selected_list(selected); !listed) co_return ToolOutcome::failed(listed.error_text());
  json::Value result{{"selected", std::move(selected)}};
  co_return co_await with_snapshot(std::move(result), call.lease);
}

}  // namespace tools::browser
