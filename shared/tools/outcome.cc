#include "shared/tools/outcome.h"

namespace tools {

ToolOutcome ToolOutcome::success(json::Value content) {
  return ToolOutcome{.ok = true, .content = std::move(content), .kind = {}, .message = {}};
}

ToolOutcome ToolOutcome::bad_arguments(std::string_view message) {
  return ToolOutcome{.ok = false, .content = std::nullopt, .kind = kind_bad_arguments, .message = std::string(message)};
}

ToolOutcome ToolOutcome::failed(std::string_view message) {
  return ToolOutcome{.ok = false, .content = std::nullopt, .kind = kind_failed, .message = std::string(message)};
}

std::string ToolOutcome::wire_form() const {
  json::ObjectWriter w;
  w.field("ok", ok);
  if (content) w.field("content", *content);
  if (!kind.empty()) w.field("kind", kind);
  if (!message.empty()) w.field("message", message);
  return w.finish();
}

}  // namespace tools
