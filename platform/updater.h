// The updater plugin: asks the update server whether a newer version is offered, downloads its package into a
// file beside the installed executable and checks its minisign signature against the build's public key
// before handing it out, and at exit renames the package over the installed executable. The settings (server
// address pattern, public key) come from the compiled-in configuration. The self-update module
// (shared/update) calls it; pages have no updater commands. Thread safety: an Updater is a read-only value
// usable from any thread and task.
//
//   auto updater = app.plugin<platform::UpdaterPlugin>()->updater();       // error: no usable settings
//   auto offered = co_await updater->check();                             // none: nothing newer
//   auto package = co_await updater->download(**offered);                 // a verified PackageFile
//   updater->install(*package);                                           // at exit; returns only on failure
//
// The server's side: GET on the address pattern with {{target}} "linux", {{arch}} the machine's architecture
// and {{current_version}} the running version. 204 means nothing is offered; 200 carries the JSON object
// {"version": text, "url": the package's address, "signature": the text of its minisign signature file}.
// The version is a plain version text (1.2.3, 1.2.3-rc.1, 1.2.3+build.5). The package is the new executable
// itself. Its address is https, or http on a loopback address. The signature binds the package to its
// version: its trusted comment (the one `minisign -S -t "…"` signs) must hold the word "version:{version}",
// words being separated by spaces or tabs, and no other word that starts with "version:".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.h"
#include "platform/updater/minisign.h"
#include "base/runtime/task.h"

namespace platform {

// A downloaded, verified package: the file ".{name}.update-XXXXXX" beside the executable it is to replace. The
// file is removed when the value is dropped, unless install() renamed it over the executable. While the value
// lives, an open descriptor of the file keeps a lock (flock) on it, which tells remove_leftover_packages that
// the package is in use. Move-only.
class PackageFile {
 public:
  PackageFile() = default;
  // The value owns `lock`, a descriptor of the file that holds its lock (closed with the value); -1: unlocked.
  explicit PackageFile(std::filesystem::path path, int lock = -1) : path_(std::move(path)), lock_(lock) {}
  PackageFile(PackageFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();
  // Empty for a value that holds no file (moved from).
  const std::filesystem::path& path() const { return path_; }

 private:
  void drop();
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the packages that downloads left beside `executable` (empty: this program's own) and that no running
// program holds: regular files named ".{name}.update-" and six letters or digits, as downloads name them, that
// nothing keeps locked. A download locks its file from just after making it until its PackageFile is dropped,
// and the system lets go of a process's locks when it ends however it ends, so what is taken is only what a
// program killed, crashed or cut off by a power loss left behind. A file is removed while this call holds its
// lock, so no download can take it up meanwhile. Anything that cannot be read, locked or removed is left.
// Gives how many files went. The plugin calls it when the application starts.
std::size_t remove_leftover_packages(const std::filesystem::path& executable = {});

struct OfferedUpdate {
  std::string version;
  std::string url;        // where the package is
  std::string signature;  // the minisign signature file of the package
  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};

// How much the updater reads at most; the time limits are in the timings record (runtime::timings().update).
struct UpdaterLimits {
  std::size_t answer_bytes = 64 * 1024;           // the server's answer to a check
  std::size_t package_bytes = 512 * 1024 * 1024;  // one package
};

// The Updater must outlive each call awaited on it.
class Updater {
 public:
  // The updater for `config`. `executable` is the file that an install replaces and beside which packages
  // are downloaded; empty: this program's own (/proc/self/exe). Errors: "this build has no update settings",
  // "this build's update key is damaged: {why}", "this build's update address is not usable: {why}".
  static kit::Result<Updater> make(const Config& config, UpdaterLimits limits = {},
                                   std::filesystem::path executable = {});

  // The check address: the pattern with its three placeholders filled.
  const std::string& check_url() const { return check_url_; }

  // Asks the server: the offered update, none when nothing newer than the running version is offered, or
  // an error ("the update server answered with status {n}", "the update server's answer does not read:
  // {why}" (a version that is not a plain version text included), or the transfer's own error).
  runtime::Awaitable<kit::Result<std::optional<OfferedUpdate>>> check() const;

  // Downloads the package of `offered`, streamed into a file beside the executable and flushed to disk, and
  // checks its signature and that the signature names the offered version: the file, or an error ("the
  // package download answered with status {n}", "the package cannot be kept beside {executable}: {why}",
  // the transfer's error, a signature error of minisign.h, "the package is not signed for version {v} …").
  // On every failure the file is removed.
  runtime::Awaitable<kit::Result<PackageFile>> download(OfferedUpdate offered) const;

  // Puts `package` in place of the executable (replace_executable) and ends the process with exit code 0.
  // Returns only when installing failed, with the reason; the executable is then unchanged.
  kit::Status install(const PackageFile& package) const;

 private:
  Updater(std::string check_url, std::string version, minisign::PublicKey key, UpdaterLimits limits,
          std::filesystem::path executable)
      : check_url_(std::move(check_url)),
        version_(std::move(version)),
        key_(key),
        limits_(limits),
        executable_(std::move(executable)) {}
  // The executable that an install replaces, or why it cannot be found.
  kit::Result<std::filesystem::path> executable() const;

  std::string check_url_;
  std::string version_;
  minisign::PublicKey key_;
  UpdaterLimits limits_;
  std::filesystem::path executable_;
};

// Renames the file `package` (a sibling of `target`, on the same file system) over `target`, giving it the
// target's owner (where this process may) and permission bits first, then flushes the folder. A failure
// leaves the target as it was and the package where it is.
kit::Status replace_executable(const std::filesystem::path& target, const std::filesystem::path& package);

// "a" is newer than "b": both are versions of dot-separated numbers ("1.10.2"), each below 2^64, compared
// number by number (a missing number counts as 0), with an optional pre-release after "-" and build data after
// "+". Equal numbers are ordered by pre-release as semantic versions are: a release above its pre-releases
// ("0.2.0" above "0.2.0-rc.1"), else identifier by identifier between the dots, numeric ones by value and below
// alphanumeric ones ("rc.10" above "rc.2", "rc.x" above "rc.2"), alphanumeric ones by their ASCII order, and
// more identifiers above fewer when the shorter is the start of the longer. Build data plays no part. An error
// names a text that is not such a version.
kit::Result<bool> is_newer_version(std::string_view a, std::string_view b);

class UpdaterPlugin : public Plugin {
 public:
  // `executable` as in Updater::make: empty for this program's own.
  explicit UpdaterPlugin(UpdaterLimits limits = {}, std::filesystem::path executable = {})
      : limits_(limits), executable_(std::move(executable)) {}
  std::string_view name() const override { return "updater"; }
  // Takes the configuration, and removes leftover packages beside the executable (remove_leftover_packages).
  kit::Status init(App& app) override {
    config_ = app.config();
    remove_leftover_packages(executable_);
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
  std::filesystem::path executable_;
  Config config_;
};

}  // namespace platform
