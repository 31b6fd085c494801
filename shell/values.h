// The shell's process-wide values: the settings folder and the gateway origin. Setup and the gateway thread
// write them; page commands and appearance read them. Thread safety: each value has its own mutex; getters
// answer copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The framework's application-data folder, where the page's `settings.json` lives; none until setup records it.
std::optional<std::filesystem::path> settings_folder();
void set_settings_folder(std::optional<std::filesystem::path> folder);

// "http://127.0.0.1:<port>" once the gateway answered; none before.
std::optional<std::string> gateway_origin();
void set_gateway_origin(std::optional<std::string> origin);  // none: forgotten (tests)

}  // namespace shell
