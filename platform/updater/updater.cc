#include "platform/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/updater/fetch.h"
#include "shared/json/record.h"
#include "shared/kit/files.h"
#include "shared/runtime/blocking.h"
#include "shared/runtime/timings.h"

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

// One GET on the blocking pool. A cancelled task raises the transfer's stop flag on its way out, so that the
// pool's thread is free again within about a second.
rt::Awaitable<kit::Result<updater_fetch::Answer>> fetch(std::string url, std::size_t max_bytes,
                                                       rt::Duration total) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  struct RaiseOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~RaiseOnExit() { flag->store(true); }
  } raise{stop};
  auto ms = [](rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  updater_fetch::Limits limits{max_bytes, ms(rt::timings().update.connect), ms(total)};
  auto job = [url = std::move(url), limits, stop] { return updater_fetch::get(url, limits, *stop); };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return done.error();
  co_return std::move(*done);
}

// The numbers of a version text, or none when it is not one.
std::optional<std::vector<unsigned long>> version_numbers(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<unsigned long> out;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

kit::Result<bool> is_newer_version(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  if (!x) return kit::error("\"" + std::string(a) + "\" is not a version");
  auto y = version_numbers(b);
  if (!y) return kit::error("\"" + std::string(b) + "\" is not a version");
  x->resize(std::max(x->size(), y->size()));
  y->resize(x->size());
  return *x > *y;
}

kit::Result<Updater> Updater::make(const Config& config, UpdaterLimits limits) {
  if (config.updater.endpoint.empty() || config.updater.public_key.empty())
    return kit::error("this build has no update settings");
  auto key = minisign::read_public_key_base64(config.updater.public_key);
  if (!key) return kit::error("this build's update key is damaged: " + key.error_text());
  std::string url = replace_all(config.updater.endpoint, "{{target}}", "linux");
  url = replace_all(std::move(url), "{{arch}}", machine_architecture());
  url = replace_all(std::move(url), "{{current_version}}", config.version);
  if (auto usable = check_address(url); !usable)
    return kit::error("this build's update address is not usable: " + usable.error_text());
  return Updater(std::move(url), config.version, *key, limits);
}

rt::Awaitable<kit::Result<std::optional<OfferedUpdate>>> Updater::check() const {
  auto answer = co_await fetch(check_url_, limits_.answer_bytes, rt::timings().update.check_limit);
  if (!answer) co_return answer.error();
  if (answer->status == 204) co_return std::optional<OfferedUpdate>();
  if (answer->status != 200)
    co_return kit::error("the update server answered with status " + std::to_string(answer->status));
  auto offer = json::parse_as<CheckAnswer>(answer->body);
  if (!offer) co_return kit::error("the update server's answer does not read: " + offer.error_text());
  auto newer = is_newer_version(offer->version, version_);
  if (!newer) co_return kit::error("the update server's answer does not read: " + newer.error_text());
  if (!*newer) co_return std::optional<OfferedUpdate>();
  if (auto allowed = check_address(offer->url); !allowed)
    co_return kit::error("the update server's answer does not read: the package address " + offer->url +
                         " is refused: " + allowed.error_text());
  co_return std::optional<OfferedUpdate>(
      OfferedUpdate{std::move(offer->version), std::move(offer->url), std::move(offer->signature)});
}

rt::Awaitable<kit::Result<std::string>> Updater::download(OfferedUpdate offered) const {
  if (auto allowed = check_address(offered.url); !allowed)
    co_return kit::error("the package address " + offered.url + " is refused: " + allowed.error_text());
  auto answer = co_await fetch(offered.url, limits_.package_bytes, rt::timings().update.download_limit);
  if (!answer) co_return answer.error();
  if (answer->status != 200)
    co_return kit::error("the package download answered with status " + std::to_string(answer->status));
  if (auto verified = minisign::verify(key_, answer->body, offered.signature); !verified) co_return verified.error();
  co_return std::move(answer->body);
}

kit::Status Updater::install(std::string_view package) const {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kit::error("this program's executable could not be found: " + kit::errno_text(ec));
  if (auto replaced = replace_executable(self, package); !replaced) return replaced;
  std::fflush(nullptr);
  std::exit(0);
}

kit::Result<Updater> UpdaterPlugin::updater() const { return Updater::make(config_, limits_); }

kit::Status replace_executable(const fs::path& target, std::string_view package) {
  struct stat info{};
  if (::stat(target.c_str(), &info) != 0) return kit::error(target.string() + ": " + kit::errno_text(errno));
  if (!S_ISREG(info.st_mode)) return kit::error(target.string() + " is not a file");
  std::string sibling = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(sibling.data(), O_CLOEXEC);
  if (fd < 0) return kit::error(target.parent_path().string() + ": " + kit::errno_text(errno));
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(sibling.c_str());
    return kit::error(sibling + ": " + kit::errno_text(error));
  };
  for (std::size_t done = 0; done < package.size();) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The owner stays when this process may set it (it may not always: the mode is what must stay).
  if (::fchown(fd, info.st_uid, info.st_gid) != 0) { /* not ours to give away: keep this user's */ }
  if (::fchmod(fd, info.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(sibling.c_str(), target.c_str()) != 0) return fail(errno);
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform
