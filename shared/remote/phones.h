// The store of paired phones: `remote-phones.json` in the data folder, a JSON array of PhoneRecord in pairing
// order, written pretty-printed through write_atomically, readable by this user only. Nothing of the list is
// kept in memory: every operation reads the file afresh.
//
// Two ways of reading it:
// - lookups (load, is_paired, and the page's list and count) treat a missing, unreadable or malformed file as
//   an empty list;
// - changes (remember, touch_last_seen, remove) tell a missing file (an empty list) from a damaged one: a
//   damaged file is never overwritten, so one bad entry cannot make the next pairing drop every other phone.
//   The change fails with kDamagedText, the file stays as it is and a copy is kept beside it as
//   `remote-phones.damaged`.
//
// Thread safety: every member from any thread. The store's lock is held across the whole read, change and
// write of a change, so two changes never interleave; lookups take no lock and see the old list or the new.
// No other lock is taken while the store's lock is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/kit/result.h"

namespace remote {

inline constexpr std::string_view kPhonesFile = "remote-phones.json";
inline constexpr std::string_view kDamagedCopy = "remote-phones.damaged";
inline constexpr std::string_view kNotPaired = "That phone is not paired with this computer.";
// The start of the error of a change that met a damaged file; the reader's fault follows.
inline constexpr std::string_view kDamagedText =
    "the list of paired phones could not be read, so it was left unchanged and a copy kept as "
    "remote-phones.damaged: ";

// A paired phone as stored, with its in-memory connected mark.
struct PhoneRecord {
  std::string identity;  // base64url, no padding, of the 32-byte key
  std::string name;
  std::string platform;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;
  bool connected = false;  // never read from the file, never written to it
};

// Read by json::Record: an object (identity, name, platform, paired_at required; last_seen optional; other
// members ignored) or an array of four or five values in that order.
kit::Status read_into(const json::Value& value, PhoneRecord& out);

// The stored list in `data_dir`; empty for a missing, unreadable or malformed file.
std::vector<PhoneRecord> load_phones(const std::filesystem::path& data_dir);
// Writes `phones` as the file's pretty-printed text, mode 0600; the folder is made 0700 when missing.
kit::Status save_phones(const std::filesystem::path& data_dir, const std::vector<PhoneRecord>& phones);
// The file's text for `phones`: two spaces per level, `[]` for none, no line break at the end.
std::string phones_file_text(const std::vector<PhoneRecord>& phones);

// Unix seconds now; 0 for a clock before 1970.
std::uint64_t unix_now();

class PhoneStore {
 public:
  explicit PhoneStore(std::filesystem::path data_dir);
  PhoneStore(const PhoneStore&) = delete;
  PhoneStore& operator=(const PhoneStore&) = delete;

  const std::filesystem::path& folder() const { return dir_; }

  // Lookups, without the lock.
  std::vector<PhoneRecord> load() const { return load_phones(dir_); }
  // True when a stored record has the 32-byte `key` as its identity.
  bool is_paired(std::string_view key) const;

  // Changes, under the lock.
  // Sets last_seen of the phone with `key` to now and, when `name` is not blank, its name. Errors are
  // swallowed; an unknown phone or a damaged file writes nothing.
  void touch_last_seen(std::string_view key, std::string_view name);
  // Stores the phone with `key` at the end of the list (replacing any record of it), paired and seen now.
  kit::Result<PhoneRecord> remember(std::string_view key, std::string name, std::string platform);
  // Removes every record whose identity is exactly `identity_text`; kNotPaired when there is none.
  kit::Status remove(std::string_view identity_text);

 private:
  // The list for a change: empty when the file is missing, kDamagedText… when it is damaged.
  kit::Result<std::vector<PhoneRecord>> read_for_change() const;

  const std::filesystem::path dir_;
  std::mutex mu_;  // held across every read-modify-write of the file
};

}  // namespace remote
