#include "shared/remote/phones.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/kit/files.h"
#include "base/kit/text.h"

namespace remote {
namespace fs = std::filesystem;

namespace {

// The data folder, readable by this user only when this store is the one that makes it.
kit::Status make_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return kit::error(kit::errno_text(errno));
  return {};
}

// Reads the file strictly: nothing for a missing file, the fault for an unreadable or malformed one.
kit::Result<std::optional<std::vector<PhoneRecord>>> read_strictly(const fs::path& dir) {
  const fs::path path = dir / kPhonesFile;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<std::vector<PhoneRecord>>();
  auto text = kit::read_file(path);
  if (!text) return text.error();
  auto list = json::parse_as<std::vector<PhoneRecord>>(*text);
  if (!list) return list.error();
  return std::optional<std::vector<PhoneRecord>>(std::move(*list));
}

}  // namespace

kit::Status read_into(const json::Value& value, PhoneRecord& out) {
  json::Record r(value, "PhoneRecord");
  r.required("identity", out.identity)
      .required("name", out.name)
      .required("platform", out.platform)
      .required("paired_at", out.paired_at)
      .optional("last_seen", out.last_seen);
  return r.finish();
}

std::vector<PhoneRecord> load_phones(const fs::path& data_dir) {
  auto list = read_strictly(data_dir);
  if (!list || !*list) return {};
  return std::move(**list);
}

std::string phones_file_text(const std::vector<PhoneRecord>& phones) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PhoneRecord& phone : phones) {
    nlohmann::ordered_json record;
    record["identity"] = phone.identity;
    record["name"] = phone.name;
    record["platform"] = phone.platform;
    record["paired_at"] = phone.paired_at;
    record["last_seen"] = phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nlohmann::ordered_json();
    list.push_back(std::move(record));
  }
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

kit::Status save_phones(const fs::path& data_dir, const std::vector<PhoneRecord>& phones) {
  if (auto made = make_private_folder(data_dir); !made) return made;
  return kit::write_atomically(data_dir / kPhonesFile, phones_file_text(phones), 0600);
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

PhoneStore::PhoneStore(fs::path data_dir) : dir_(std::move(data_dir)) {}

bool PhoneStore::is_paired(std::string_view key) const {
  std::string identity = kit::base64url_encode(key);
  for (const PhoneRecord& phone : load())
    if (phone.identity == identity) return true;
  return false;
}

kit::Result<std::vector<PhoneRecord>> PhoneStore::read_for_change() const {
  auto list = read_strictly(dir_);
  if (!list) {
    // Keep what the damaged file holds where no later write of the store can reach it.
    if (auto text = kit::read_file(dir_ / kPhonesFile))
      (void)kit::write_atomically(dir_ / kDamagedCopy, *text, 0600);
    return kit::error(std::string(kDamagedText) + list.error_text());
  }
  if (!*list) return std::vector<PhoneRecord>();
  return std::move(**list);
}

void PhoneStore::touch_last_seen(std::string_view key, std::string_view name) {
  std::string identity = kit::base64url_encode(key);
  std::lock_guard lock(mu_);
  auto read = read_strictly(dir_);
  if (!read || !*read) return;
  std::vector<PhoneRecord>& phones = **read;
  for (PhoneRecord& phone : phones) {
    if (phone.identity != identity) continue;
    phone.last_seen = unix_now();
    if (!kit::trim(name).empty()) phone.name = std::string(name);
    (void)save_phones(dir_, phones);
    return;
  }
}

kit::Result<PhoneRecord> PhoneStore::remember(std::string_view key, std::string name, std::string platform) {
  std::uint64_t now = unix_now();
  PhoneRecord record{kit::base64url_encode(key), std::move(name), std::move(platform), now, now, false};
  std::lock_guard lock(mu_);
  auto phones = read_for_change();
  if (!phones) return phones.error();
  std::erase_if(*phones, [&](const PhoneRecord& p) { return p.identity == record.identity; });
  phones->push_back(record);
  if (auto saved = save_phones(dir_, *phones); !saved) return saved.error();
  return record;
}

kit::Status PhoneStore::remove(std::string_view identity_text) {
  std::lock_guard lock(mu_);
  auto phones = read_for_change();
  if (!phones) return phones.error();
  std::size_t removed = std::erase_if(*phones, [&](const PhoneRecord& p) { return p.identity == identity_text; });
  if (removed == 0) return kit::error(std::string(kNotPaired));
  return save_phones(dir_, *phones);
}

}  // namespace remote
