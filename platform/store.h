// The key-value store plugin: the page's `settings.json` in the application-data folder, one JSON object.
// Pages use the commands `store.get` {key}, `store.set` {key, value}, `store.delete` {key} and `store.keys`
// (permission set `store:default`); the shell reads and edits the same file with read_object / modify.
// Thread safety: every write goes through one process-wide lock per file, so writers never lose each other's keys.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/app.h"

namespace platform {

namespace store {
// The object in `file`. A missing or unreadable file, or text that is not exactly one JSON object under the
// strict reader (a leading UTF-8 byte-order mark is allowed), gives an empty object.
Json read_object(const std::filesystem::path& file);
// Under the file's lock: reads the object as read_object does, lets `change` edit it and writes it back as compact
// JSON with its keys in byte order, atomically (kit::write_atomically: a sibling `.partial` file, flushed, then
// renamed over it; the folder is created when missing). Answers the system's error text when the write fails.
kit::Status modify(const std::filesystem::path& file, const std::function<void(Json& object)>& change);
}  // namespace store

class StorePlugin : public Plugin {
 public:
  std::string_view name() const override { return "store"; }
  std::vector<PermissionSet> permission_sets() const override;
  kit::Status init(App& app) override;
  void invoke(Invoke& call) override;
  // The settings file, or an error when the application-data folder is unknown.
  kit::Result<std::filesystem::path> settings_file() const { return file_; }

 private:
  kit::Result<std::filesystem::path> file_ = kit::error("the store has not started");
};

}  // namespace platform
