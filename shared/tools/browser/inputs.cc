#include "shared/tools/browser/inputs.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "shared/browser/page_evaluate.h"
#include "base/json/json.h"
#include "base/kit/text.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/report.h"

namespace tools::browser {

namespace {

double seconds_of(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

// The page script that answers whether an element holding `text` (in any case) is visible.
std::string wait_text_script(std::string_view text) {
  std::string selector = json::quote("internal:text=" + json::quote(text) + "i");
  return "const all = s.querySelectorAll(s.parseSelector(" + selector + "), document);\n"
         "             for (const el of all) {\n"
         "               if (!(await s.checkElementStates(el, ['visible']))) return true;\n"
         "             }\n"
         "             return false;";
}

}  // namespace

std::optional<ToolOutcome> check_upload_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty() || path.front() != '/')
      return ToolOutcome::bad_arguments(path + " is not an absolute path, and a browser is given absolute ones");
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec) {
      std::string message = path + " cannot be read: " + ec.message();
      // A path that names nothing is the caller's to mend; any other refusal is this computer's.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return ToolOutcome::bad_arguments(message);
      return ToolOutcome::failed(message);
    }
    if (!std::filesystem::is_regular_file(st)) return ToolOutcome::bad_arguments(path + " is a folder, not a file");
  }
  return std::nullopt;
}

std::string option_values_json(const std::vector<std::string>& values) {
  json::Value list = json::Value::array();
  for (const std::string& v : values) list.push_back(json::Value{{"valueOrLabel", v}});
  return json::write(list);
}

std::string number_text(double seconds) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buf, end);
}

runtime::Awaitable<kit::Status> wait_text(::browser::cdp::Session session, std::string text, bool appear) {
  const runtime::Duration ceiling = runtime::timings().browser_tool.wait_ceiling;
  const auto deadline = runtime::Clock::now() + ceiling;
  const std::string script = wait_text_script(text);
  for (;;) {
    kit::Result<json::Value> seen = co_await ::browser::page::evaluate(session, script);
    if (!seen) co_return kit::error(seen.error_text());
    bool found = seen->is_boolean() && seen->get<bool>();
    if (found == appear) co_return kit::Status{};
    if (runtime::Clock::now() >= deadline) {
      std::string limit = number_text(seconds_of(ceiling));
      co_return kit::error(appear ? quoted_form(text) + " did not appear within " + limit + "s"
                                  : quoted_form(text) + " was still on the page after " + limit + "s");
    }
    co_await runtime::sleep(runtime::timings().browser_tool.text_poll);
  }
}

}  // namespace tools::browser
