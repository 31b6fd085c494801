#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/json/record.h"
#include "base/kit/digest.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/runtime/blocking.h"
#include "base/runtime/mutex.h"
#include "shared/tools/skill/internal/folders.h"
#include "shared/tools/skill/internal/records.h"
#include "shared/tools/skill/skill.h"

namespace skill {
namespace fs = std::filesystem;
using tools::ToolOutcome;

namespace {

// Installs of one version take turns from the look at its folder to the rename, so that one never removes or
// fills the staging folder of another: the later one then finds the version in place.
struct VersionLock {
  std::shared_ptr<runtime::Mutex> mutex;
  runtime::MutexGuard held;  // released before `mutex` goes
};

boost::asio::awaitable<VersionLock> lock_version(const fs::path& folder) {
  static std::mutex map_mutex;
  static auto* locks = new std::map<std::string, std::weak_ptr<runtime::Mutex>>;
  std::shared_ptr<runtime::Mutex> mutex;
  {
    std::lock_guard guard(map_mutex);
    std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<runtime::Mutex>& slot = (*locks)[folder.native()];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<runtime::Mutex>();
      slot = mutex;
    }
  }
  VersionLock lock{mutex, {}};
  lock.held = co_await mutex->lock();
  co_return lock;
}

// Runs `job` (giving kit::Status) on the blocking pool; a lost job gives its own error text.
template <class F>
boost::asio::awaitable<kit::Status> on_disk(F job) {
  kit::Result<kit::Status> done = co_await runtime::run_blocking(std::move(job));
  if (!done) co_return done.error();
  co_return *done;
}

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

kit::Status make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return kit::error(kit::errno_text(ec));
  return {};
}

void remove_quietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Writes `bytes` to a new or emptied regular file; an existing link is not followed.
kit::Status write_file(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return kit::error(kit::errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return kit::error(kit::errno_text(errno));
  return {};
}

// Moves the staging folder to the version's name, never over anything already there.
kit::Status put_in_place(const fs::path& staging, const fs::path& folder) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return kit::error(kit::errno_text(errno));
  // A file system without the no-replace form: a folder is still never renamed over a folder with files in it.
  if (::rename(staging.c_str(), folder.c_str()) == 0) return {};
  return kit::error(kit::errno_text(errno));
}

bool same_digest(const std::string& computed, const std::string& expected) {
  if (computed.size() != expected.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != computed[i]) return false;
  }
  return true;
}

ToolOutcome already_installed() { return ToolOutcome::success(json::Value{{"already", true}, {"installed", true}}); }

}  // namespace

boost::asio::awaitable<ToolOutcome> install(const workspace::Workspace& space, tools::Args args) {
  auto request = args.read<InstallRequest>();
  if (!request) co_return ToolOutcome::bad_arguments("that is not an install: " + request.error_text());
  if (request->files.empty()) co_return ToolOutcome::bad_arguments("an install with no files in it");
  auto folder = skill_folder(space.data_folder(), request->skill, request->version);
  if (!folder) co_return ToolOutcome::bad_arguments(folder.error_text());

  VersionLock lock = co_await lock_version(*folder);
  if (is_folder(*folder)) co_return already_installed();
  const fs::path handle_folder = folder->parent_path();
  if (handle_folder.empty()) co_return ToolOutcome::failed("the skill has nowhere to live");
  // Each disk job is named before it is handed over: g++ 12 destroys a lambda temporary in a co_await twice.
  auto make_handle_folder = [handle_folder] { return make_folders(handle_folder); };
  kit::Status made = co_await on_disk(std::move(make_handle_folder));
  if (!made) co_return ToolOutcome::failed("the skill's folder could not be made: " + made.error_text());
  const fs::path staging = handle_folder / ("." + std::to_string(request->version) + ".part");
  auto remove_staging = [staging] {
    remove_quietly(staging);
    return kit::Status{};
  };
  (void)co_await on_disk(remove_staging);  // removal is best effort

  std::optional<ToolOutcome> refused;
  for (const Carried& entry : request->files) {
    auto file = package_path(staging, entry.path);
    if (!file) {
      refused = ToolOutcome::bad_arguments(file.error_text());
      break;
    }
    std::string content;
    if (entry.text) {
      content = *entry.text;
    } else if (entry.base64) {
      auto decoded = kit::base64_decode(*entry.base64);
      if (!decoded) {
        refused = ToolOutcome::bad_arguments(entry.path + " did not arrive as readable data: " + decoded.error_text());
        break;
      }
      content = std::move(*decoded);
    }
    if (!entry.sha256.empty() && !same_digest(kit::sha256_hex(content), entry.sha256)) {
      refused = ToolOutcome::failed(entry.path + " did not arrive intact and was not kept");
      break;
    }
    const fs::path parent = file->parent_path();
    auto make_parent = [parent] { return make_folders(parent); };
    kit::Status parent_made = co_await on_disk(std::move(make_parent));
    if (!parent_made) {
      refused = ToolOutcome::failed(entry.path + " could not be made: " + parent_made.error_text());
      break;
    }
    auto write = [target = *file, bytes = std::move(content)] { return write_file(target, bytes); };
    kit::Status written = co_await on_disk(std::move(write));
    if (!written) {
      refused = ToolOutcome::failed(entry.path + " could not be written: " + written.error_text());
      break;
    }
  }
  if (refused) {
    (void)co_await on_disk(remove_staging);  // removal is best effort
    co_return std::move(*refused);
  }

  const fs::path target = *folder;
  auto rename = [staging, target] { return put_in_place(staging, target); };
  kit::Status placed = co_await on_disk(std::move(rename));
  if (placed) co_return ToolOutcome::success(json::Value{{"files", request->files.size()}, {"installed", true}});
  (void)co_await on_disk(remove_staging);  // removal is best effort
  if (is_folder(target)) co_return already_installed();
  co_return ToolOutcome::failed("the skill could not be put in place: " + placed.error_text());
}

}  // namespace skill
