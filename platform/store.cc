#include "platform/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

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

std::string errno_text(const std::string& what, int code) { return what + ": " + std::strerror(code); }

kit::Status write_whole(const std::filesystem::path& file, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return kit::error("cannot create " + file.parent_path().string() + ": " + ec.message());
  std::filesystem::path partial = file;
  partial += ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kit::error(errno_text("cannot write " + partial.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(partial.c_str());
      return kit::error(errno_text("cannot write " + partial.string(), code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(partial.c_str());
    return kit::error(errno_text("cannot flush " + partial.string(), code));
  }
  ::close(fd);
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    int code = errno;
    ::unlink(partial.c_str());
    return kit::error(errno_text("cannot replace " + file.string(), code));
  }
  return {};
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
  Json doc = Json::parse(view, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Json::object();
  return doc;
}

kit::Status modify(const std::filesystem::path& file, const std::function<void(Json& object)>& change) {
  std::lock_guard lock(lock_for(file));
  Json object = read_object(file);
  change(object);
  if (!object.is_object()) object = Json::object();
  return write_whole(file, object.dump(-1, ' ', false, Json::error_handler_t::replace));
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
