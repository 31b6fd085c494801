#include "shared/workspace/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/json/json.h"
#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/kit/text.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordName = "workspace.json";

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links; any failure is false
}

// Writes `bytes` over `path` in place.
kit::Status write_in_place(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return kit::error(kit::errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return kit::error(kit::errno_text(errno));
  return {};
}

// Calls the reply exactly once: with the picker's answer, or "interrupted" when the picker let go of it.
class OnceReply {
 public:
  OnceReply(std::shared_ptr<Workspace> space, std::function<void(ChoiceAnswer)> reply)
      : space_(std::move(space)), reply_(std::move(reply)) {}
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;
  ~OnceReply() {
    if (reply_) reply_(kit::error("the folder dialog was interrupted"));
  }
  void answer(const Picked& picked) {
    auto reply = std::exchange(reply_, nullptr);
    if (reply) reply(space_->accept_choice(picked));
  }

 private:
  std::shared_ptr<Workspace> space_;
  std::function<void(ChoiceAnswer)> reply_;
};

}  // namespace

Workspace::Workspace(std::optional<fs::path> data_folder) : data_folder_(std::move(data_folder)) {}

// Reads the record: its folder, or nothing with the reason it cannot be used (no reason when there is no record).
Workspace::RecordRead Workspace::read_record() const {
  if (!data_folder_) return {};
  const fs::path file = *data_folder_ / kRecordName;
  auto bytes = kit::read_file(file);
  if (!bytes) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return {};  // no record: nothing chosen yet
    return {std::nullopt, "it could not be read: " + bytes.error_text()};
  }
  auto value = json::parse(*bytes);
  if (!value) return {std::nullopt, "it is not JSON: " + value.error_text()};
  if (!value->is_object()) return {std::nullopt, "it is not a JSON object"};
  auto it = value->find("folder");
  if (it == value->end()) return {std::nullopt, "it has no \"folder\""};
  if (!it->is_string()) return {std::nullopt, "its \"folder\" is not a text"};
  std::string text(kit::trim(it->get_ref<const std::string&>()));
  if (text.empty()) return {std::nullopt, "its \"folder\" is blank"};
  fs::path folder(text);
  std::error_code ec;
  auto status = fs::status(folder, ec);  // follows links
  if (ec) return {std::nullopt, text + " cannot be used: " + kit::errno_text(ec)};
  if (!fs::is_directory(status)) return {std::nullopt, text + " is not a folder"};
  return {std::move(folder), {}};
}

std::optional<fs::path> Workspace::chosen_folder() const {
  {
    std::lock_guard lock(mu_);
    if (loaded_) return folder_;
  }
  auto read = read_record();
  std::optional<fs::path> folder;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    // A choice, a forget or another load that finished meanwhile is newer than what was read here.
    if (!loaded_) {
      loaded_ = true;
      folder_ = std::move(read.folder);
      stored = true;
    }
    folder = folder_;
  }
  // Said once a run, by the load whose answer stands; the tools then answer as if no folder had been chosen.
  if (stored && !read.why.empty()) {
    kit::log("workspace", kit::utf8_lossy((*data_folder_ / kRecordName).native()) +
                              " was not used, so no folder is chosen: " + read.why);
  }
  return folder;
}

std::optional<std::string> Workspace::chosen_folder_text() const {
  auto folder = chosen_folder();
  if (!folder) return std::nullopt;
  return kit::utf8_lossy(folder->native());
}

void Workspace::set_chosen_folder(fs::path folder) {
  std::lock_guard lock(mu_);
  loaded_ = true;
  folder_ = std::move(folder);
}

void Workspace::clear_chosen_folder() {
  std::lock_guard lock(mu_);
  loaded_ = true;
  folder_.reset();
}

ChoiceAnswer Workspace::accept_choice(const Picked& picked) {
  switch (picked.kind) {
    case Picked::Kind::cancelled:
      return std::optional<std::string>();
    case Picked::Kind::interrupted:
      return kit::error("the folder dialog was interrupted");
    case Picked::Kind::not_local:
      return kit::error("that folder could not be read: " + picked.error);
    case Picked::Kind::folder:
      break;
  }
  const fs::path& folder = picked.folder;
  std::string text = kit::utf8_lossy(folder.native());
  if (!is_folder(folder)) return kit::error(text + " is not a folder");
  if (!data_folder_) return kit::error("this installation has no state directory");
  const fs::path& dir = *data_folder_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kit::error(kit::errno_text(ec));
  json::Value record = json::Value::object();
  record["folder"] = text;
  if (auto written = write_in_place(dir / kRecordName, json::write(record)); !written) {
    return written.error();
  }
  set_chosen_folder(folder);
  return std::optional<std::string>(std::move(text));
}

void choose_folder(std::shared_ptr<Workspace> space, const FolderPicker& pick,
                   std::function<void(ChoiceAnswer)> reply) {
  auto once = std::make_shared<OnceReply>(std::move(space), std::move(reply));
  pick(kPickerTitle, [once](Picked picked) { once->answer(picked); });
}

kit::Status Workspace::forget_folder() {
  if (!data_folder_) return {};
  std::error_code ec;
  fs::remove(*data_folder_ / kRecordName, ec);  // a missing file is not an error here
  if (ec) return kit::error(kit::errno_text(ec));
  clear_chosen_folder();
  return {};
}

}  // namespace workspace
