// The result of one tool call: what every tool returns, what the call registry keeps and copies, and
// what goes back to the gateway as the answer's one binary frame (wire_form).
// Built by every tool, the dispatcher and the tool-call session. Thread safety: a plain value type.
//
//   return tools::ToolOutcome::success(json::Value{{"count", 0}});
//   return tools::ToolOutcome::bad_arguments("the arguments could not be read: " + args.error_text());
//   return tools::ToolOutcome{.ok = false, .kind = tools::kind_denied, .message = "..."};
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace tools {

// The kinds of failure, as they appear in `kind` and on the wire.
inline constexpr std::string_view kind_bad_arguments = "bad_arguments";  // the request or arguments are unusable
inline constexpr std::string_view kind_failed = "failed";                // the tool could not do its work
inline constexpr std::string_view kind_denied = "denied";                // refused on this computer's terms
inline constexpr std::string_view kind_skill_missing = "skill_missing";  // that skill version is not here

struct ToolOutcome {
  // True when the tool did its work.
  bool ok = false;
  // The tool's result: present on success, and on a failure only where its tool adds details.
  std::optional<json::Value> content;
  // Empty on success, else one of the kind_ constants above (never text built at run time).
  std::string_view kind;
  // On failure, English sentences for the assistant: what happened and what to do next. Empty on success.
  std::string message;

  // ok, with `content` (JSON null included: it is present).
  static ToolOutcome success(json::Value content);
  // Not ok, no content, kind `bad_arguments`, a copy of `message`.
  static ToolOutcome bad_arguments(std::string_view message);
  // Not ok, no content, kind `failed`, a copy of `message`.
  static ToolOutcome failed(std::string_view message);

  // One compact JSON object with the members in the order ok, content, kind, message; content is left
  // out when absent, kind and message when empty: {"ok":true,"content":null}, {"ok":false,"kind":...}.
  std::string wire_form() const;

  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace tools
