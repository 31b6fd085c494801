// Test support: small zip archives built in memory from fixture entries (names, contents, stored modes). Used only
// by the browser module's tests (the digest a manifest pins for them is kit::sha256_hex's).
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/kit/files.h"

namespace browser::testing {

struct Entry {
  std::string name;          // a name ending in "/" is a folder
  std::string content = {};  // for a link: its target
  std::uint32_t mode = 0;    // the stored Unix mode (S_IFLNK | 0777 for a link); 0: none stored
  bool store = false;        // stored uncompressed, so a test can find and damage the bytes
};

// The bytes of a zip archive holding `entries` in order, written through `scratch` (a file path).
inline std::string make_zip(const std::vector<Entry>& entries, const std::filesystem::path& scratch) {
  // libzip writes no file for an archive without entries: the end-of-directory record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  int error = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return {};
  for (const Entry& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (index >= 0 && e.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index >= 0 && e.mode != 0)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  zip_close(z);
  auto bytes = kit::read_file(scratch);
  return bytes ? *bytes : std::string();
}

}  // namespace browser::testing
