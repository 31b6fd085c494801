#include "platform/context.h"

namespace platform {

const Asset* find_asset(const Context& context, std::string_view path) {
  for (const auto& asset : context.assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

std::string mime_type(std::string_view path) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"}, {".js", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
  };
  for (const auto& kind : kinds)
    if (path.size() >= kind.extension.size() && path.substr(path.size() - kind.extension.size()) == kind.extension)
      return std::string(kind.type);
  return "application/octet-stream";
}

}  // namespace platform
