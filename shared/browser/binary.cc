#include "shared/browser/binary.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "shared/browser/internal/manifest_text.h"
#include "shared/browser/binary_unpack.h"
#include "base/json/record.h"
#include "base/kit/files.h"
#include "base/kit/log.h"
#include "base/kit/text.h"
#include "base/net/transfer.h"
#include "base/runtime/blocking.h"
#include "base/runtime/timings.h"

namespace browser::binary {
namespace fs = std::filesystem;

kit::Status read_into(const json::Value& v, Archive& a) {
  json::Record r(v, "Archive");
  r.required("name", a.name).required("bytes", a.bytes).required("sha256", a.sha256);
  return r.finish();
}

namespace {

// Where the update server lives: the default browser repository.
constexpr std::string_view kUpdateOrigin = "https://updates.qel-orvane.invalid";

kit::Status read_archives(const json::Value& v, std::map<std::string, Archive>& out) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  for (const auto& [key, entry] : v.items()) {
    Archive a;
    if (auto ok = read_into(entry, a); !ok) return ok;
    out.emplace(key, std::move(a));
  }
  return {};
}

// The reason phrase registered for an HTTP status.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long code) { return std::to_string(code) + " " + std::string(reason_phrase(code)); }

// Where one download goes: the file (made when the first piece of a published answer arrives), the count and the
// digest. Used by one thread (the blocking job running the transfer).
struct Landing {
  std::string url;
  fs::path file;
  const Archive* archive = nullptr;
  int fd = -1;
  std::uint64_t count = 0;
  EVP_MD_CTX* sha = nullptr;
  std::optional<std::string> fault;  // why a piece was refused

  ~Landing() {
    if (fd >= 0) ::close(fd);
    if (sha) EVP_MD_CTX_free(sha);
  }

  std::string not_published(long status) const {
    return "the browser is not published at " + url + " (" + status_text(status) + ")";
  }
  bool create_file() {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fault = "the download could not be written: " + kit::errno_text(errno);
    return fd >= 0;
  }

  // One piece of the body: counted, hashed and written; false (with `fault`) ends the transfer.
  bool take(long status, std::string_view piece) {
    if (fd < 0) {
      if (status < 200 || status > 299) {
        fault = not_published(status);
        return false;
      }
      if (!create_file()) return false;
    }
    count += piece.size();
    if (count > archive->bytes) {
      fault = "the download is larger than the " + std::to_string(archive->bytes) +
              " bytes that were published, and was not kept";
      return false;
    }
    EVP_DigestUpdate(sha, piece.data(), piece.size());
    if (int e = kit::write_all(fd, piece); e != 0) {
      fault = "the download could not be written: " + kit::errno_text(e);
      return false;
    }
    return true;
  }
};

// Steps 8 to 16 of a fetch: the request, the body counted, hashed and written chunk by chunk, then the size and
// digest checks. Blocking; runs as one job on the blocking pool.
kit::Status download(const std::string& url, const fs::path& file, const Archive& archive, std::stop_token stop) {
  constexpr std::string_view kUnbuilt = "the downloader could not be built: the HTTP client could not be initialised";
  const auto limits = runtime::timings().browser_download;
  Landing t;
  t.url = url;
  t.file = file;
  t.archive = &archive;
  t.sha = EVP_MD_CTX_new();
  if (!t.sha || EVP_DigestInit_ex(t.sha, EVP_sha256(), nullptr) != 1) return kit::error(std::string(kUnbuilt));

  auto sink = [&t](long status, std::string_view piece) { return t.take(status, piece); };
  auto stopped = [&stop] { return stop.stop_requested(); };
  net::TransferLimits transfer_limits{
      .connect = std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect),
      .answer = limits.answer,
      .stall = limits.chunk,
  };
  using How = net::TransferEnd::How;
  net::TransferEnd end = net::transfer({.url = url}, transfer_limits, sink, stopped);
  switch (end.how) {
    case How::done:
      break;
    case How::unavailable:
      return kit::error(std::string(kUnbuilt));
    case How::refused:
      return kit::error(*t.fault);
    case How::stopped:
      return kit::error("the download was abandoned because the program is ending");
    case How::no_answer:
      return kit::error(url + " did not answer within " + kit::seconds_text(limits.answer) + "s");
    case How::stalled:
      return kit::error("the download stopped for " + kit::seconds_text(limits.chunk) + "s and was abandoned");
    default:
      if (end.answered) return kit::error("the download failed: " + end.why);
      return kit::error("the browser could not be fetched: " + end.why);
  }
  if (end.status < 200 || end.status > 299) return kit::error(t.not_published(end.status));
  if (t.fd < 0 && !t.create_file()) return kit::error(*t.fault);
  if (t.count != archive.bytes)
    return kit::error("the download is " + std::to_string(t.count) + " bytes and " + std::to_string(archive.bytes) +
                      " were published, so it arrived incomplete");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(t.sha, digest, &size);
  if (!kit::equal_ignoring_ascii_case(kit::hex_encode(std::span<const std::uint8_t>(digest, size)), archive.sha256))
    return kit::error("the browser that arrived is not the one that was published, and was not kept");
  ::close(t.fd);
  t.fd = -1;
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

kit::Result<BrowserManifest> read_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return value.error();
  BrowserManifest m;
  json::Record r(*value, "BrowserManifest");
  json::Value archives;
  r.required("chrome", m.chrome).required("archives", archives);
  if (auto ok = r.finish(); !ok) return ok.error();
  if (auto ok = read_archives(archives, m.archives); !ok) return ok.error();
  return m;
}

const kit::Result<BrowserManifest>& manifest() {
  static const kit::Result<BrowserManifest> built = []() -> kit::Result<BrowserManifest> {
    auto m = read_manifest(internal::kManifestText);
    if (!m) return kit::error("desktop/browser.json is not readable, and it is compiled in: " + m.error_text());
    return m;
  }();
  return built;
}

fs::path browser_folder(const fs::path& data_dir, const BrowserManifest& m) {
  return data_dir / "browser" / m.chrome;
}

std::optional<fs::path> executable(const fs::path& data_dir, const BrowserManifest& m) {
  fs::path program = browser_folder(data_dir, m) / kProgramName;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  return program;
}

std::optional<fs::path> executable(const fs::path& data_dir) {
  const auto& m = manifest();
  if (!m) return std::nullopt;
  return executable(data_dir, *m);
}

std::optional<fs::path> program(const fs::path& data_dir) {
  if (auto fetched = executable(data_dir)) return fetched;
  std::error_code ec;
  if (fs::is_regular_file(fs::path(kSystemProgram), ec)) return fs::path(kSystemProgram);
  return std::nullopt;
}

fs::path profile_folder(const fs::path& data_dir) { return data_dir / "browser-profile"; }

std::string repository() {
  const char* value = std::getenv("QEL_BROWSER_REPOSITORY");
  if (value && kit::is_utf8(value)) return value;
  return std::string(kUpdateOrigin);
}

std::string download_url(std::string_view repository, std::string_view chrome, std::string_view name) {
  while (!repository.empty() && repository.back() == '/') repository.remove_suffix(1);
  return std::string(repository) + "/browser/" + std::string(chrome) + "/" + std::string(name);
}

runtime::Awaitable<kit::Result<fs::path>> fetch(fs::path data_dir, std::string repository, BrowserManifest m,
                                           std::stop_token stop) {
  if (auto present = executable(data_dir, m)) co_return *present;
  auto entry = m.archives.find(std::string(kPlatform));
  if (entry == m.archives.end())
    co_return kit::error("no browser has been published for " + std::string(kPlatform) + " at version " + m.chrome);
  const Archive archive = entry->second;
  const fs::path folder = browser_folder(data_dir, m);
  const fs::path browsers = folder.parent_path();
  if (browsers.empty()) co_return kit::error("the browser has nowhere to live");
  std::error_code ec;
  fs::create_directories(browsers, ec);
  if (ec) co_return kit::error("the browser's folder could not be made: " + kit::errno_text(ec));
  // A browser folder without its program (a copy cut short by hand, say) is never usable: it goes, and the
  // build is fetched again.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    kit::log("browser", "its folder is there without its program; fetching it again");
    fs::remove_all(folder, ec);
    if (ec) co_return kit::error("the browser could not be put in place: " + kit::errno_text(ec));
  }
  const fs::path work = browsers / ("." + m.chrome + ".part");
  remove_quietly(work);
  fs::create_directories(work, ec);
  if (ec) co_return kit::error("the browser's folder could not be made: " + kit::errno_text(ec));

  const std::string url = download_url(repository, m.chrome, archive.name);
  const fs::path file = work / archive.name;
  const fs::path staging = work / "out";
  auto download_job = [url, file, archive, stop] { return download(url, file, archive, stop); };
  kit::Result<kit::Status> downloaded = co_await runtime::run_blocking(std::move(download_job));
  if (!downloaded || !*downloaded) {
    remove_quietly(work);
    co_return kit::error(downloaded ? downloaded->error_text() : std::string("the download failed: ") + runtime::kJobLost);
  }
  auto unpack_job = [file, staging] { return unpack(file, staging); };
  kit::Result<kit::Status> unpacked = co_await runtime::run_blocking(std::move(unpack_job));
  if (!unpacked || !*unpacked) {
    remove_quietly(work);
    co_return kit::error(unpacked ? unpacked->error_text() : std::string("the browser could not be unpacked"));
  }
  fs::rename(staging, folder, ec);
  if (ec) {
    std::error_code probe;
    if (!fs::is_directory(folder, probe)) {
      remove_quietly(work);
      co_return kit::error("the browser could not be put in place: " + kit::errno_text(ec));
    }
  }
  kit::flush_folder(browsers);
  remove_quietly(work);
  if (auto present = executable(data_dir, m)) co_return *present;
  co_return kit::error("the browser was unpacked but its program is not where it should be");
}

runtime::Awaitable<void> ensure_installed(fs::path data_dir, std::string repository, BrowserManifest m,
                                     std::stop_token stop) {
  constexpr std::string_view kMissing = "fetched, but its program is not where it should be";
  if (executable(data_dir, m)) {
    if (!executable(data_dir, m)) kit::log("browser", kMissing);
    co_return;
  }
  kit::log("browser", "not here yet; fetching " + m.chrome);
  auto fetched = co_await fetch(data_dir, std::move(repository), m, stop);
  if (!fetched) {
    kit::log("browser", "not fetched, and will be tried again next time: " + fetched.error_text());
    co_return;
  }
  kit::log("browser", "fetched");
  if (!executable(data_dir, m)) kit::log("browser", kMissing);
}

}  // namespace browser::binary
