#include "shell/values.h"

namespace shell {

std::optional<std::string> Values::gateway_origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

void Values::set_gateway_origin(std::optional<std::string> origin) {
  std::lock_guard lock(mu_);
  origin_ = std::move(origin);
}

std::shared_ptr<Values> values_of(const platform::App& app) {
  if (auto values = app.state<Values>()) return values;
  return std::make_shared<Values>(std::nullopt, std::nullopt);
}

}  // namespace shell
