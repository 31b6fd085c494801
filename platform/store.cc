#include "platform/store.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/json/json.h"
#include "base/kit/files.h"

namespace platform {
namespace store {
namespace {

std::mutex& lock_for(const std::filesystem::path& file) {
  static std::mutex table_mu;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[file.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

Json read_object(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  std::string bytes = text.str();
  std::string_view view(bytes);
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  std::size_t start = view.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || view[start] != '{') return Json::object();
  auto doc = json::parse(view);
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

kit::Status modify(const std::filesystem::path& file, const std::function<void(Json& object)>& change) {
  std::lock_guard lock(lock_for(file));
  Json object = read_object(file);
  change(object);
  if (!object.is_object()) object = Json::object();
  return kit::write_atomically(file, json::write(object));
}

}  // namespace store

std::vector<PermissionSet> StorePlugin::permission_sets() const {
  return {PermissionSet{"store:default", {"store.get", "store.set", "store.delete", "store.keys"}, {}}};
}

kit::Status StorePlugin::init(App& app) {
  auto dir = app.app_data_dir();
  if (dir) file_ = *dir / "settings.json";
  else file_ = kit::error("the settings have no folder: " + dir.error_text());
  return {};
}

void StorePlugin::invoke(Invoke& call) {
  if (!file_) return call.reject(file_.error_text());
  const auto& file = *file_;
  const std::string& command = call.command();
  if (command == "store.keys") {
    Json keys = Json::array();
    const Json object = store::read_object(file);
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return call.resolve(std::move(keys));
  }
  auto key = call.text_arg("key");
  if (!key) return call.reject(key.error_text());
  if (command == "store.get") {
    Json object = store::read_object(file);
    auto it = object.find(*key);
    return call.resolve(it == object.end() ? Json(nullptr) : *it);
  }
  if (command == "store.set") {
    auto value = call.arg("value");
    if (!value) return call.reject(value.error_text());
    auto s = store::modify(file, [&](Json& object) { object[*key] = *value; });
    if (!s) return call.reject(s.error_text());
    return call.resolve(nullptr);
  }
  if (command == "store.delete") {
    auto s = store::modify(file, [&](Json& object) { object.erase(*key); });
    if (!s) return call.reject(s.error_text());
    return call.resolve(nullptr);
  }
}

}  // namespace platform
