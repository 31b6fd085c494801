#include "shared/tools/browser/report.h"

#include <cstdio>
#include <utility>

#include "shared/browser/page_evaluate.h"
#include "base/kit/text.h"
#include "shared/tools/browser/targets.h"

namespace tools::browser {
namespace {

// Characters a quoted text writes as \u{hex}: controls, and the invisible format and separator characters.
bool unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  if (c == 0xad || c == 0x061c || c == 0x180e || c == 0xfeff) return true;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  return false;
}

}  // namespace

json::Value snapshot_options(std::optional<std::uint32_t> depth, std::optional<bool> boxes) {
  json::Value options = json::Value::object();
  options["mode"] = "ai";
  if (depth) options["depth"] = *depth;
  if (boxes.value_or(false)) options["boxes"] = true;
  return options;
}

runtime::Awaitable<kit::Result<json::Value>> aria_snapshot(const ::browser::live::PageLease& lease, std::string target,
                                                      std::optional<std::uint32_t> depth,
                                                      std::optional<bool> boxes) {
  std::string_view trimmed = kit::trim(target);
  std::string element = trimmed.empty()
                            ? std::string("document.body")
                            : "s.querySelector(s.parseSelector(" + selector_of(trimmed) + "), document, true)";
  std::string script = "const el = " + element + "; return el ? s.ariaSnapshot(el, " +
                       snapshot_options(depth, boxes).dump() + ") : null;";
  auto evaluation = ::browser::page::evaluate(lease.handle().session, std::move(script));
  co_return co_await std::move(evaluation);
}

json::Value attach_snapshot(json::Value result, const json::Value& snapshot) {
  if (!result.is_object()) return result;
  std::string text = snapshot.is_string() ? snapshot.get<std::string>() : std::string();
  bool cut = text.size() > kSnapshotLimit;
  if (cut) {
    std::size_t end = kSnapshotLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
  }
  result["snapshot"] = std::move(text);
  if (cut) result["snapshot_complete"] = false;
  return result;
}

std::string unreadable_message(std::string_view target) {
  std::string_view trimmed = kit::trim(target);
  if (trimmed.empty()) return "this page could not be read";
  return "nothing on this page matches " + std::string(trimmed);
}

runtime::Awaitable<ToolOutcome> with_snapshot(json::Value result, const ::browser::live::PageLease& lease) {
  auto taking = aria_snapshot(lease, std::string(), std::nullopt, std::nullopt);
  kit::Result<json::Value> snapshot = co_await std::move(taking);
  if (snapshot) result = attach_snapshot(std::move(result), *snapshot);
  co_return ToolOutcome::success(std::move(result));
}

runtime::Awaitable<ToolOutcome> page_report(const ::browser::live::PageLease& lease) {
  auto evaluation = ::browser::page::evaluate(lease.handle().session, "return {url: location.href, title: document.title};");
  kit::Result<json::Value> info = co_await std::move(evaluation);
  if (!info) co_return ToolOutcome::failed(info.error_text());
  auto completing = with_snapshot(std::move(*info), lease);
  co_return co_await std::move(completing);
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = kit::next_code_point(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (unprintable(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace tools::browser
