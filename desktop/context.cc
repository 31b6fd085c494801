#include "desktop/context.h"

#include <nlohmann/json.hpp>

#include "desktop/internal/embedded.h"

namespace desktop {
namespace {

using Json = nlohmann::json;

std::string_view file(std::string_view name) {
  for (std::size_t i = 0; i < generated::kFileCount; ++i)
    if (generated::kFiles[i].name == name) return generated::kFiles[i].bytes;
  return {};
}

kit::Result<std::string> text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return kit::error(std::string("app.json needs the text `") + key + "`");
  return it->get<std::string>();
}

}  // namespace

kit::Result<platform::Context> generated_context() {
  platform::Context context;
  Json app = Json::parse(file("app.json"), nullptr, false);
  if (!app.is_object()) return kit::error("the embedded app.json is not a JSON object");
  auto name = text(app, "product_name");
  auto version = text(app, "version");
  auto identifier = text(app, "identifier");
  if (!name) return name.error();
  if (!version) return version.error();
  if (!identifier) return identifier.error();
  context.config.product_name = *name;
  context.config.version = *version;
  context.config.identifier = *identifier;
  if (auto updater = app.find("updater"); updater != app.end() && updater->is_object()) {
    auto endpoint = text(*updater, "endpoint");
    auto key = text(*updater, "public_key");
    if (!endpoint) return endpoint.error();
    if (!key) return key.error();
    context.config.updater = platform::UpdaterConfig{*endpoint, *key};
  }

  Json caps = Json::parse(file("capabilities.json"), nullptr, false);
  if (!caps.is_object()) return kit::error("the embedded capabilities.json is not a JSON object");
  for (const auto& doc : caps.value("permissions", Json::array())) {
    auto set = platform::permission_set_from_json(doc);
    if (!set) return kit::error("capabilities.json: " + set.error_text());
    context.permission_sets.push_back(std::move(*set));
  }
  for (const auto& doc : caps.value("capabilities", Json::array())) {
    auto capability = platform::Capability::from_json(doc);
    if (!capability) return kit::error("capabilities.json: " + capability.error_text());
    context.capabilities.push_back(std::move(*capability));
  }

  for (std::size_t i = 0; i < generated::kFileCount; ++i) {
    std::string_view name = generated::kFiles[i].name;
    if (name.starts_with("assets/"))
      context.assets.push_back(platform::Asset{std::string(name.substr(7)), generated::kFiles[i].bytes});
  }
  return context;
}

}  // namespace desktop
