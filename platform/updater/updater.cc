#include "platform/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "platform/updater/fetch.h"
#include "base/json/record.h"
#include "base/kit/files.h"
#include "base/runtime/blocking.h"
#include "base/runtime/timings.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

struct CheckAnswer {
  std::string version;
  std::string url;
  std::string signature;
};

kit::Status read_into(const json::Value& v, CheckAnswer& a) {
  json::Record r(v, "CheckAnswer");
  r.required("version", a.version).required("url", a.url).required("signature", a.signature);
  return r.finish();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string machine_architecture() {
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

// An address the updater may fetch: https anywhere, http only on this computer.
kit::Status check_address(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url) return kit::error("not an absolute address");
  if (url->scheme() == "https") return {};
  if (url->scheme() != "http") return kit::error("only https and http addresses are fetched");
  bool loopback = false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4: loopback = url->host_ipv4_address().to_bytes()[0] == 127; break;
    case boost::urls::host_type::ipv6: loopback = url->host_ipv6_address().is_loopback(); break;
    case boost::urls::host_type::name: loopback = url->encoded_host() == "localhost"; break;
    default: break;
  }
  if (!loopback) return kit::error("an http address must be on this computer; others must be https");
  return {};
}

updater_fetch::Limits fetch_limits(std::size_t max_bytes, runtime::Duration total) {
  auto ms = [](runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  return updater_fetch::Limits{max_bytes, ms(runtime::timings().update.connect), ms(total)};
}

// Runs `work(stop)` (a transfer) on the blocking pool. A cancelled task raises `stop` on its way out, so that
// the pool's thread is free again within about a second.
template <class R, class F>
runtime::Awaitable<kit::Result<R>> run_transfer(F work) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  struct RaiseOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~RaiseOnExit() { flag->store(true); }
  } raise{stop};
  auto job = [work = std::move(work), stop]() mutable -> kit::Result<R> { return work(*stop); };
  auto done = co_await runtime::run_blocking(std::move(job));
  if (!done) co_return done.error();
  co_return std::move(*done);
}

// A plain version text: three dot-separated numbers (each below 2^64), then optionally "-" and a pre-release, then optionally
// "+" and build data, each of ASCII letters, digits, dots and hyphens ("1.2.3", "1.2.3-rc.1+build.5").
bool is_plain_version(std::string_view text) {
  auto digits = [&text] {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
    text.remove_prefix(n);
    return n > 0 && ec == std::errc();
  };
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    if (!digits()) return false;
  }
  auto tail = [&text](char lead) {
    if (text.empty() || text.front() != lead) return true;
    text.remove_prefix(1);
    std::size_t n = 0;
    while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '.' || text[n] == '-'))
      ++n;
    text.remove_prefix(n);
    return n > 0;
  };
  return tail('-') && tail('+') && text.empty();
}

// Whether a signature's trusted comment binds the package to `version`: among its words (split at spaces and
// tabs) those starting with "version:" are exactly one, "version:{version}".
bool names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kKey = "version:";
  int named = 0;
  bool ours = false;
  while (!comment.empty()) {
    std::size_t end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    if (word.starts_with(kKey)) {
      ++named;
      ours = word.substr(kKey.size()) == version;
    }
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
  }
  return named == 1 && ours;
}

// Checks the signature of the file open as `fd`, read through a read-only mapping so that a large package is
// never copied into memory: the signature's trusted comment.
kit::Result<std::string> verify_file(const minisign::PublicKey& key, int fd, std::string_view signature) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return kit::error("the package cannot be read: " + kit::errno_text(errno));
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) return minisign::verify(key, {}, signature);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return kit::error("the package cannot be read: " + kit::errno_text(errno));
  auto verified = minisign::verify(key, std::string_view(static_cast<const char*>(mapped), size), signature);
  ::munmap(mapped, size);
  return verified;
}

// `executable`, or this program's own when it is empty.
kit::Result<fs::path> executable_or_self(const fs::path& executable) {
  if (!executable.empty()) return executable;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kit::error("this program's executable could not be found: " + kit::errno_text(ec));
  return self;
}

// Packages are kept beside the executable as ".{name}.update-" and the six letters and digits that mkostemp
// puts in place of "XXXXXX".
std::string package_prefix(const fs::path& executable) { return "." + executable.filename().string() + ".update-"; }

bool is_package_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Whether `path` still names the file open as `fd` (no one removed or replaced it since it was opened).
bool still_named(int fd, const fs::path& path) {
  struct stat opened{}, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Text from the update server in an error, which ends up in a log line: control characters shown as '?'.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// A version text taken apart: its numbers and the identifiers of its pre-release (none for a release); build
// data after "+" plays no part in ordering.
struct VersionParts {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string_view> pre_release;
};

// The parts of a version text, or none when it is not one (a number that does not fit in 64 bits included).
std::optional<VersionParts> version_parts(std::string_view text) {
  text = text.substr(0, text.find('+'));
  VersionParts out;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    while (true) {
      std::size_t dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      out.pre_release.push_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The order of two pre-release identifiers: numeric ones by value (of any length), below alphanumeric ones,
// which compare by their bytes.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  if (an) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
  }
  return a <=> b;
}

// The order of two pre-releases of the same numbers: none (a release) above any; otherwise identifier by
// identifier, and when one is the start of the other, the longer above.
std::strong_ordering compare_pre_releases(const std::vector<std::string_view>& a,
                                          const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return b.size() <=> a.size();
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto o = compare_identifiers(a[i], b[i]); o != 0) return o;
  return a.size() <=> b.size();
}

}  // namespace

kit::Result<bool> is_newer_version(std::string_view a, std::string_view b) {
  auto x = version_parts(a);
  if (!x) return kit::error("\"" + std::string(a) + "\" is not a version");
  auto y = version_parts(b);
  if (!y) return kit::error("\"" + std::string(b) + "\" is not a version");
  x->numbers.resize(std::max(x->numbers.size(), y->numbers.size()));
  y->numbers.resize(x->numbers.size());
  if (x->numbers != y->numbers) return x->numbers > y->numbers;
  return compare_pre_releases(x->pre_release, y->pre_release) > 0;
}

// The file goes while its lock is still held.
void PackageFile::drop() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

PackageFile::~PackageFile() { drop(); }

std::size_t remove_leftover_packages(const fs::path& executable) {
  auto exe = executable_or_self(executable);
  if (!exe) return 0;
  const std::string prefix = package_prefix(*exe);
  std::error_code ec;
  fs::directory_iterator it(exe->parent_path(), ec), end;
  std::size_t removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_package_name(name, prefix)) continue;
    // Links are not followed; a fifo must not block the open.
    proc::Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened{};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // Held by a running program (or a file system without locks, where nothing can be told): left alone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_named(fd.get(), it->path())) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

kit::Result<Updater> Updater::make(const Config& config, UpdaterLimits limits, fs::path executable) {
  if (config.updater.endpoint.empty() || config.updater.public_key.empty())
    return kit::error("this build has no update settings");
  auto key = minisign::read_public_key_base64(config.updater.public_key);
  if (!key) return kit::error("this build's update key is damaged: " + key.error_text());
  std::string url = replace_all(config.updater.endpoint, "{{target}}", "linux");
  url = replace_all(std::move(url), "{{arch}}", machine_architecture());
  url = replace_all(std::move(url), "{{current_version}}", config.version);
  if (auto usable = check_address(url); !usable)
    return kit::error("this build's update address is not usable: " + usable.error_text());
  return Updater(std::move(url), config.version, *key, limits, std::move(executable));
}

kit::Result<fs::path> Updater::executable() const { return executable_or_self(executable_); }

runtime::Awaitable<kit::Result<std::optional<OfferedUpdate>>> Updater::check() const {
  auto work = [url = check_url_, limits = fetch_limits(limits_.answer_bytes, runtime::timings().update.check_limit)](
                  const std::atomic<bool>& stop) { return updater_fetch::get(url, limits, stop); };
  auto answer = co_await run_transfer<updater_fetch::Answer>(std::move(work));
  if (!answer) co_return answer.error();
  if (answer->status == 204) co_return std::optional<OfferedUpdate>();
  if (answer->status != 200)
    co_return kit::error("the update server answered with status " + std::to_string(answer->status));
  auto offer = json::parse_as<CheckAnswer>(answer->body);
  if (!offer) co_return kit::error("the update server's answer does not read: " + offer.error_text());
  // The version reaches log lines and must be what the signature names: nothing but a plain version text.
  if (!is_plain_version(offer->version))
    co_return kit::error("the update server's answer does not read: the offered version is not a version text "
                         "like 1.2.3 or 1.2.3-rc.1");
  auto newer = is_newer_version(offer->version, version_);
  if (!newer) co_return kit::error("the update server's answer does not read: " + newer.error_text());
  if (!*newer) co_return std::optional<OfferedUpdate>();
  if (auto allowed = check_address(offer->url); !allowed)
    co_return kit::error("the update server's answer does not read: the package address " + printable(offer->url) +
                         " is refused: " + allowed.error_text());
  co_return std::optional<OfferedUpdate>(
      OfferedUpdate{std::move(offer->version), std::move(offer->url), std::move(offer->signature)});
}

runtime::Awaitable<kit::Result<PackageFile>> Updater::download(OfferedUpdate offered) const {
  if (auto allowed = check_address(offered.url); !allowed)
    co_return kit::error("the package address " + printable(offered.url) + " is refused: " + allowed.error_text());
  auto target = executable();
  if (!target) co_return target.error();
  // Beside the executable, so that the install at exit is a rename on one file system. The file is locked at
  // once, so that remove_leftover_packages in another program leaves it alone; one that removed it before the
  // lock was taken (it found the file unlocked) is noticed, and another file is made.
  std::string sibling;
  proc::Fd fd;
  for (int attempt = 1;; ++attempt) {
    sibling = (target->parent_path() / (package_prefix(*target) + "XXXXXX")).string();
    fd = proc::Fd(::mkostemp(sibling.data(), O_CLOEXEC));
    if (!fd)
      co_return kit::error("the package cannot be kept beside " + target->string() + ": " + kit::errno_text(errno));
    // Where the file system has no locks, no one can lock the file to remove it either.
    bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if ((locked || errno != EWOULDBLOCK) && still_named(fd.get(), sibling)) break;
    if (attempt == 3)
      co_return kit::error("the package cannot be kept beside " + target->string() +
                           ": another program removed it as soon as it was made");
  }
  auto lock = fd.duplicate();
  PackageFile package{fs::path(sibling), lock ? lock->release() : -1};  // removed again unless it is handed out
  if (!lock)
    co_return kit::error("the package cannot be kept beside " + target->string() + ": " + lock.error_text());
  // The job owns the descriptor: a cancelled download's transfer may still write for a moment, into a file
  // whose name is already gone.
  auto work = [url = offered.url, limits = fetch_limits(limits_.package_bytes, runtime::timings().update.download_limit),
               fd = std::move(fd), key = key_, signature = std::move(offered.signature),
               version = offered.version](const std::atomic<bool>& stop) -> kit::Status {
    auto answer = updater_fetch::get(url, limits, stop, fd.get());
    if (!answer) return answer.error();
    if (answer->status != 200)
      return kit::error("the package download answered with status " + std::to_string(answer->status));
    auto comment = verify_file(key, fd.get(), signature);
    if (!comment) return comment.error();
    if (!names_version(*comment, version))
      return kit::error("the package is not signed for version " + version +
                        ": its signature's trusted comment does not hold the word version:" + version);
    if (::fsync(fd.get()) != 0) return kit::error("the package cannot be kept: " + kit::errno_text(errno));
    return {};
  };
  auto done = co_await run_transfer<void>(std::move(work));
  if (!done) co_return done.error();
  co_return std::move(package);
}

kit::Status Updater::install(const PackageFile& package) const {
  auto target = executable();
  if (!target) return target.error();
  if (auto replaced = replace_executable(*target, package.path()); !replaced) return replaced;
  std::fflush(nullptr);
  std::exit(0);
}

kit::Result<Updater> UpdaterPlugin::updater() const { return Updater::make(config_, limits_, executable_); }

kit::Status replace_executable(const fs::path& target, const fs::path& package) {
  struct stat info{};
  if (::stat(target.c_str(), &info) != 0) return kit::error(target.string() + ": " + kit::errno_text(errno));
  if (!S_ISREG(info.st_mode)) return kit::error(target.string() + " is not a file");
  // The owner stays when this process may set it (it may not always: the mode is what must stay).
  if (::chown(package.c_str(), info.st_uid, info.st_gid) != 0) { /* not ours to give away: keep this user's */ }
  if (::chmod(package.c_str(), info.st_mode & 07777) != 0)
    return kit::error(package.string() + ": " + kit::errno_text(errno));
  if (::rename(package.c_str(), target.c_str()) != 0)
    return kit::error(target.string() + ": " + kit::errno_text(errno));
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform
