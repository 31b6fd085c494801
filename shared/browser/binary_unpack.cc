#include "shared/browser/binary_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/kit/files.h"

namespace browser::binary {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCopyBuffer = 8192;
// A link's target is read whole for its check; real targets are short.
constexpr std::size_t kLinkLimit = 4096;
constexpr const char* kNotAPath = "the download holds a file with a name that is not a path";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a stored name, split at either separator, empty ones dropped.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A drive letter with its colon, or a root (which covers UNC and device prefixes).
bool is_absolute_name(std::string_view name) {
  if (!name.empty() && is_separator(name[0])) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Walks `parts` from `depth`: a name adds one, `..` takes one away and may never go below `floor`.
bool stays_above(const std::vector<std::string_view>& parts, int depth, int floor) {
  for (std::string_view part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth <= floor) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipArchive = std::unique_ptr<zip_t, ArchiveCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, EntryCloser>;

struct EntryInfo {
  std::string name;
  bool directory = false;
  bool link = false;
  bool executable = false;
};

// The entry's stored name and kind; an error text when it cannot be opened.
kit::Result<EntryInfo> entry_info(zip_t* z, zip_uint64_t index) {
  const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
  if (!raw) return kit::error("the download is not readable: " + std::string(zip_strerror(z)));
  EntryInfo info;
  info.name = raw;
  info.directory = !info.name.empty() && is_separator(info.name.back());
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    mode_t mode = static_cast<mode_t>(attributes >> 16);
    info.link = S_ISLNK(mode);
    info.executable = (mode & 0111) != 0;
  }
  return info;
}

kit::Result<ZipEntry> open_entry(zip_t* z, zip_uint64_t index) {
  ZipEntry entry(zip_fopen_index(z, index, 0));
  if (!entry) return kit::error("the download is not readable: " + std::string(zip_strerror(z)));
  return entry;
}

// A link entry's target, read whole (up to kLinkLimit bytes).
kit::Result<std::string> read_link_target(zip_file_t* entry) {
  std::string target(kLinkLimit, '\0');
  zip_int64_t n = zip_fread(entry, target.data(), target.size());
  if (n < 0) return kit::error("the download is not readable: " + std::string(zip_file_strerror(entry)));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

kit::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::error(kit::errno_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies one entry into a new file at `target`, flushed to disk before it is closed.
kit::Status copy_entry(zip_file_t* entry, const fs::path& target, bool executable) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, executable ? 0755 : 0644);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buffer[kCopyBuffer];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) return kit::error(zip_file_strerror(entry));
    if (n == 0) break;
    if (auto written = write_all(fd, buffer, static_cast<std::size_t>(n)); !written) return written;
  }
  if (::fsync(fd) != 0) return kit::error(kit::errno_text(errno));
  return {};
}


}  // namespace

bool is_safe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (is_absolute_name(name)) return false;
  // Everything is unpacked from inside the one top-level folder, so a `..` may not leave it either.
  return stays_above(components(name), 0, 1);
}

bool is_safe_link(std::string_view name, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos || is_absolute_name(target)) return false;
  // The link lives in its entry's folder; it must not leave the archive's one top-level folder (depth 1).
  std::vector<std::string_view> where = components(name);
  if (!where.empty()) where.pop_back();
  int depth = 0;
  for (std::string_view part : where) depth += part == ".." ? -1 : part == "." ? 0 : 1;
  if (depth < 1) return false;
  return stays_above(components(target), depth, 1);
}

kit::Status unpack(const fs::path& archive, const fs::path& staging) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kit::error("the download could not be read: " + kit::errno_text(errno));
  int zip_code = 0;
  ZipArchive z(zip_fdopen(fd, ZIP_RDONLY, &zip_code));
  if (!z) {
    ::close(fd);
    return kit::error("the download is not readable: " + zip_error_text(zip_code));
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return kit::error("the browser's folder could not be made: " + kit::errno_text(ec));

  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // First pass: every name checked and the top-level folder found before anything is written.
  std::vector<std::string> tops;
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    auto info = entry_info(z.get(), index);
    if (!info) return info.error();
    auto entry = open_entry(z.get(), index);
    if (!entry) return entry.error();
    if (!is_safe_name(info->name)) return kit::error(kNotAPath);
    if (info->link) {
      auto target = read_link_target(entry->get());
      if (!target) return target.error();
      if (!is_safe_link(info->name, *target)) return kit::error(kNotAPath);
    }
    auto parts = components(info->name);
    if (!parts.empty() && seen.insert(std::string(parts[0])).second) tops.emplace_back(parts[0]);
  }
  if (tops.empty()) return kit::error("the download is empty");
  if (tops.size() > 1)
    return kit::error("the download holds " + std::to_string(tops.size()) +
                      " top level folders and this expects one; it is not the archive this knows how to unpack");
  const std::string& top = tops.front();

  // Second pass: everything below the top-level folder, directly into the staging folder.
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    auto info = entry_info(z.get(), index);
    if (!info) return info.error();
    auto entry = open_entry(z.get(), index);
    if (!entry) return entry.error();
    if (!is_safe_name(info->name)) return kit::error(kNotAPath);
    auto parts = components(info->name);
    if (parts.empty() || parts[0] != top) continue;
    std::string relative;
    for (std::size_t k = 1; k < parts.size(); ++k) {
      if (parts[k] == ".") continue;
      if (!relative.empty()) relative += '/';
      relative.append(parts[k]);
    }
    fs::path target = relative.empty() ? staging : staging / relative;
    if (info->directory) {
      fs::create_directories(target, ec);
      if (ec) return kit::error(relative + " could not be made: " + kit::errno_text(ec));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return kit::error(relative + " could not be made: " + kit::errno_text(ec));
    if (auto copied = copy_entry(entry->get(), target, info->executable); !copied)
      return kit::error(relative + " could not be written: " + copied.error_text());
  }

  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) kit::flush_folder(it->path());
  }
  kit::flush_folder(staging);
  return {};
}

}  // namespace browser::binary
