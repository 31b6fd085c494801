#include "shell/values.h"

#include <mutex>

namespace shell {
namespace {

template <class T>
struct Guarded {
  std::mutex mu;
  T value;
  T get() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

Guarded<std::optional<std::filesystem::path>>& settings() {
  static Guarded<std::optional<std::filesystem::path>> value;
  return value;
}
Guarded<std::optional<std::string>>& origin() {
  static Guarded<std::optional<std::string>> value;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> settings_folder() { return settings().get(); }
void set_settings_folder(std::optional<std::filesystem::path> folder) { settings().set(std::move(folder)); }

std::optional<std::string> gateway_origin() { return origin().get(); }
void set_gateway_origin(std::optional<std::string> origin_text) { origin().set(std::move(origin_text)); }

}  // namespace shell
