// The shell's own values for one run: the data folder and the settings folder that setup found, and the gateway
// origin once the gateway answered. Setup builds one record and hands it to the application as managed state;
// page commands, appearance and the gateway thread reach it through the application. Tests build their own.
// Thread safety: the folders are fixed at construction; the origin has its own mutex and is read as a copy.
//
//   auto values = shell::values_of(app);
//   if (auto origin = values->gateway_origin()) open(*origin + "/chat/");
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"

namespace shell {

class Values {
 public:
  // `data_folder`: the installation's state directory; `settings_folder`: the framework's application-data
  // folder, where the page's `settings.json` lives. Either may be missing.
  Values(std::optional<std::filesystem::path> data_folder, std::optional<std::filesystem::path> settings_folder)
      : data_folder_(std::move(data_folder)), settings_folder_(std::move(settings_folder)) {}
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;

  const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }
  const std::optional<std::filesystem::path>& settings_folder() const { return settings_folder_; }

  // "http://127.0.0.1:<port>" once the gateway answered; none before.
  std::optional<std::string> gateway_origin() const;
  void set_gateway_origin(std::optional<std::string> origin);

 private:
  const std::optional<std::filesystem::path> data_folder_;
  const std::optional<std::filesystem::path> settings_folder_;
  mutable std::mutex mu_;
  std::optional<std::string> origin_;
};

// The application's values, or a record without folders or origin when none is managed (before setup).
std::shared_ptr<Values> values_of(const platform::App& app);

}  // namespace shell
