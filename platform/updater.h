// The updater plugin: asks the update server whether a newer version is offered, downloads its package and
// checks its minisign signature against the build's public key before handing out a single byte, and at exit
// puts the package in place of the installed executable. The settings (server address pattern, public key)
// come from the compiled-in configuration. The self-update module (shared/update) calls it; pages have no
// updater commands. Thread safety: an Updater is a read-only value usable from any thread and task.
//
//   auto updater = app.plugin<platform::UpdaterPlugin>()->updater();       // error: no usable settings
//   auto offered = co_await updater->check();                             // none: nothing newer
//   auto package = co_await updater->download(**offered);                 // verified bytes
//   updater->install(*package);                                           // at exit; returns only on failure
//
// The server's side: GET on the address pattern with {{target}} "linux", {{arch}} the machine's architecture
// and {{current_version}} the running version. 204 means nothing is offered; 200 carries the JSON object
// {"version": text, "url": the package's address, "signature": the text of its minisign signature file}.
// The package is the new executable itself. Its address is https, or http on a loopback address.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/updater/minisign.h"
#include "shared/runtime/task.h"

namespace platform {

struct OfferedUpdate {
  std::string version;
  std::string url;        // where the package is
  std::string signature;  // the minisign signature file of the package
  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};

// How much the updater reads at most; the time limits are in the timings record (rt::timings().update).
struct UpdaterLimits {
  std::size_t answer_bytes = 64 * 1024;           // the server's answer to a check
  std::size_t package_bytes = 512 * 1024 * 1024;  // one package
};

// The Updater must outlive each call awaited on it.
class Updater {
 public:
  // The updater for `config`. Errors: "this build has no update settings", "this build's update key is
  // damaged: {why}", "this build's update address is not usable: {why}".
  static kit::Result<Updater> make(const Config& config, UpdaterLimits limits = {});

  // The check address: the pattern with its three placeholders filled.
  const std::string& check_url() const { return check_url_; }

  // Asks the server: the offered update, none when nothing newer than the running version is offered, or
  // an error ("the update server answered with status {n}", "the update server's answer does not read:
  // {why}", or the transfer's own error).
  rt::Awaitable<kit::Result<std::optional<OfferedUpdate>>> check() const;

  // Downloads the package of `offered` and checks its signature: the package bytes, or an error ("the
  // package download answered with status {n}", the transfer's error, a signature error of minisign.h).
  rt::Awaitable<kit::Result<std::string>> download(OfferedUpdate offered) const;

  // Puts `package` in place of this program's executable (replace_executable) and ends the process with
  // exit code 0. Returns only when installing failed, with the reason; the executable is then unchanged.
  kit::Status install(std::string_view package) const;

 private:
  Updater(std::string check_url, std::string version, minisign::PublicKey key, UpdaterLimits limits)
      : check_url_(std::move(check_url)), version_(std::move(version)), key_(key), limits_(limits) {}
  std::string check_url_;
  std::string version_;
  minisign::PublicKey key_;
  UpdaterLimits limits_;
};

// Replaces the file at `target` with `package`, keeping its permission bits: writes a sibling temporary
// file, flushes it to disk, gives it the target's mode, renames it over the target and flushes the folder.
// A failure at any step (a full disk, say) removes the sibling and leaves the target as it was; a crash
// leaves the target as it was and at most a stray sibling named ".{name}.update-XXXXXX".
kit::Status replace_executable(const std::filesystem::path& target, std::string_view package);

// "a" is newer than "b": both are versions of dot-separated numbers ("1.10.2"), compared number by number,
// with an optional suffix after "-" or "+" that is ignored. An error names a text that is not such a version.
kit::Result<bool> is_newer_version(std::string_view a, std::string_view b);

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterLimits limits = {}) : limits_(limits) {}
  std::string_view name() const override { return "updater"; }
  kit::Status init(App& app) override {
    config_ = app.config();
    return {};
  }
  // The build's update settings, or "this build has no update settings".
  kit::Result<UpdaterConfig> config() const {
    if (config_.updater.endpoint.empty() || config_.updater.public_key.empty())
      return kit::error("this build has no update settings");
    return config_.updater;
  }
  // The updater for the build's settings, or the error of Updater::make.
  kit::Result<Updater> updater() const;

 private:
  UpdaterLimits limits_;
  Config config_;
};

}  // namespace platform
