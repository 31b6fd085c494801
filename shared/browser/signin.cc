#include "shared/browser/signin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

#include "shared/browser/state_folder.h"
#include "base/kit/files.h"
#include "base/kit/protect.h"
#include "base/kit/text.h"

namespace browser::signin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "browser-auth";
constexpr std::string_view kFile = "session.json";
constexpr std::string_view kWriting = "session.json.writing";

// The authority of an address: after the first "://", up to the first "/", "?" or "#", after its last "@".
std::optional<std::string_view> authority_of(std::string_view address) {
  std::size_t at = address.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t user = authority.rfind('@');
  if (user != std::string_view::npos) authority = authority.substr(user + 1);
  return authority;
}

bool dots_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool site_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

fs::path jar_folder(const fs::path& state_dir, std::string_view site) {
  return state_dir / kFolder / std::string(site);
}

// A JSON value as pretty text, its later lines indented by two more blanks (it sits one level deep).
std::string nested(const json::Value& value) {
  std::string text = value.dump(2, ' ', false, json::Value::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// Writes `bytes` to `path` (a new file, readable by this user only) and flushes it; errno_text on failure.
kit::Status write_new(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());  // an interrupted earlier save may have left one
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kit::error(kit::errno_text(errno));
  int e = kit::write_all(fd, bytes);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return kit::error(kit::errno_text(e));
  return {};
}

// Makes room for a new site: while 50 or more jars remain, the one saved longest ago goes (unreadable ones
// first). Failures are ignored.
void make_room(const fs::path& state_dir) {
  std::vector<JarEntry> jars = list_jars(state_dir);
  std::stable_sort(jars.begin(), jars.end(),
                   [](const JarEntry& a, const JarEntry& b) { return a.saved_at < b.saved_at; });
  std::size_t first = 0;
  while (jars.size() - first >= kMostJars) {
    // A listed name is a folder inside browser-auth, whatever it is called.
    std::error_code ignored;
    fs::remove_all(state_dir / kFolder / jars[first].site, ignored);
    ++first;
  }
}

}  // namespace

std::optional<std::string> site_key(std::string_view address) {
  std::optional<std::string_view> authority = authority_of(address);
  if (!authority || authority->empty() || dots_only(*authority)) return std::nullopt;
  std::string key;
  std::size_t i = 0;
  while (i < authority->size()) {
    // A character outside ASCII (or a broken sequence) is one "_", however many bytes it took.
    char32_t cp = kit::next_code_point(*authority, i);
    char c = cp < 0x80 ? lower(static_cast<char>(cp)) : '_';
    key += site_char(c) ? c : '_';
  }
  if (!names_a_site(key)) return std::nullopt;
  return key;
}

std::string origin_of(std::string_view address) {
  std::size_t at = address.find("://");
  std::string_view scheme = address.substr(0, at == std::string_view::npos ? 0 : at);
  return lowered(scheme) + "://" + lowered(authority_of(address).value_or(""));
}

bool names_a_site(std::string_view site) {
  if (site.empty() || dots_only(site)) return false;
  return std::all_of(site.begin(), site.end(), [](char c) { return site_char(c) || c == '_'; });
}

json::Value cookies_for_site(const json::Value& cookies, std::string_view site) {
  std::string_view host = site.substr(0, site.find('_'));
  json::Value out = json::Value::array();
  if (!cookies.is_array()) return out;
  for (const json::Value& cookie : cookies) {
    if (!cookie.is_object() || cookie.empty()) continue;
    auto domain = cookie.find("domain");
    if (domain == cookie.end() || !domain->is_string()) continue;
    std::string d = lowered(domain->get_ref<const std::string&>());
    d.erase(0, d.find_first_not_of('.') == std::string::npos ? d.size() : d.find_first_not_of('.'));
    bool parent = host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
    if (host == d || parent) out.push_back(cookie);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> storage_pairs(const json::Value& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!entries.is_array()) return out;
  for (const json::Value& item : entries) {
    if (!item.is_array() || item.size() < 2 || !item[0].is_string() || !item[1].is_string()) continue;
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return out;
}

std::string saved_at_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(at.time_since_epoch());
  auto secs = floor<seconds>(since);
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>((since - secs).count()));
  return std::string(buf, n) + frac;
}

std::string jar_text(const Jar& jar) {
  json::Value pairs = json::Value::array();
  for (const auto& [k, v] : jar.local_storage) pairs.push_back(json::Value::array({k, v}));
  auto text = [](const std::string& s) {
    return json::Value(s).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  };
  return "{\n  \"site\": " + text(jar.site) + ",\n  \"saved_at\": " + text(jar.saved_at) +
         ",\n  \"cookies\": " + nested(jar.cookies) + ",\n  \"local_storage\": " + nested(pairs) +
         ",\n  \"origin\": " + text(jar.origin) + "\n}";
}

std::optional<Jar> parse_jar(std::string_view text) {
  kit::Result<json::Value> v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Jar jar;
  auto site = v->find("site");
  auto saved_at = v->find("saved_at");
  auto cookies = v->find("cookies");
  if (site == v->end() || !site->is_string() || saved_at == v->end() || !saved_at->is_string() ||
      cookies == v->end() || !cookies->is_array())
    return std::nullopt;
  jar.site = site->get<std::string>();
  jar.saved_at = saved_at->get<std::string>();
  for (const json::Value& c : *cookies)
    if (!c.is_object()) return std::nullopt;
  jar.cookies = *cookies;
  if (auto pairs = v->find("local_storage"); pairs != v->end()) {
    if (!pairs->is_array()) return std::nullopt;
    for (const json::Value& p : *pairs) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string()) return std::nullopt;
      jar.local_storage.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  }
  if (auto origin = v->find("origin"); origin != v->end()) {
    if (!origin->is_string()) return std::nullopt;
    jar.origin = origin->get<std::string>();
  }
  return jar;
}

runtime::Awaitable<kit::Result<std::string>> save(std::optional<fs::path> state_dir, cdp::Session page,
                                             std::string address) {
  if (!state_dir) co_return kit::error(std::string(browser::StateFolder::kUnknown));
  std::optional<std::string> site = site_key(address);
  if (!site) co_return kit::error("that is not an address with a site in it");
  std::string origin = origin_of(address);

  auto asking = page.connection.send("Storage.getCookies", json::Value::object());
  kit::Result<json::Value> all = co_await std::move(asking);
  if (!all) co_return all.error();
  json::Value none = json::Value::array();
  const json::Value* listed = &none;
  if (all->is_object())
    if (auto it = all->find("cookies"); it != all->end()) listed = &*it;
  json::Value cookies = cookies_for_site(*listed, *site);

  json::Value storage_id = json::Value::object();
  storage_id["securityOrigin"] = origin;
  storage_id["isLocalStorage"] = true;
  json::Value params = json::Value::object();
  params["storageId"] = std::move(storage_id);
  auto reading = page.send("DOMStorage.getDOMStorageItems", std::move(params));
  kit::Result<json::Value> items = co_await std::move(reading);
  std::vector<std::pair<std::string, std::string>> pairs;
  const json::Value* entries = nullptr;
  if (items && items->is_object())
    if (auto it = items->find("entries"); it != items->end() && it->is_array()) entries = &*it;
  if (entries) {
    pairs = storage_pairs(*entries);
  } else if (std::optional<Jar> earlier = read_jar(*state_dir, *site)) {
    // The read failed (the page is on another origin now, say): keep what the site's jar had, not nothing.
    pairs = std::move(earlier->local_storage);
    origin = std::move(earlier->origin);
  }

  Jar jar{*site, saved_at_text(std::chrono::system_clock::now()), std::move(cookies), std::move(pairs), origin};
  if (jar.cookies.empty() && jar.local_storage.empty())
    co_return kit::error(
        "this site has nothing to keep: no cookies and no stored data, which means nothing signed in. Sign in "
        "first, then save.");

  // The file work waits for nothing; two saves of one process never write the same temporary file at once.
  static std::mutex files;
  std::lock_guard lock(files);
  fs::path folder = jar_folder(*state_dir, *site);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) make_room(*state_dir);
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) co_return kit::error("the session folder could not be made: " + kit::errno_text(ec));

  kit::Result<std::string> sealed = kit::protect(*state_dir, jar_text(jar));
  if (!sealed) co_return kit::error("the session could not be written: " + sealed.error_text());
  fs::path writing = folder / kWriting;
  if (auto written = write_new(writing, *sealed); !written)
    co_return kit::error("the session could not be saved: " + written.error_text());
  if (::rename(writing.c_str(), (folder / kFile).c_str()) != 0)
    co_return kit::error("the session could not be saved: " + kit::errno_text(errno));
  co_return *site;
}

std::optional<Jar> read_jar(const fs::path& state_dir, std::string_view site) {
  if (!names_a_site(site)) return std::nullopt;
  kit::Result<std::string> bytes = kit::read_file(jar_folder(state_dir, site) / kFile);
  if (!bytes) return std::nullopt;
  if (kit::is_protected(*bytes)) {
    kit::Result<std::string> plain = kit::unprotect(state_dir, *bytes);
    if (!plain) return std::nullopt;
    return parse_jar(*plain);
  }
  return parse_jar(*bytes);  // written before jars were protected
}

std::vector<JarEntry> list_jars(const fs::path& state_dir) {
  std::vector<JarEntry> out;
  std::error_code ec;
  fs::directory_iterator it(state_dir / kFolder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    std::string name = it->path().filename().string();
    std::optional<Jar> jar = read_jar(state_dir, name);
    out.push_back({name, jar ? jar->saved_at : std::string()});
  }
  return out;
}

bool forget_jar(const fs::path& state_dir, std::string_view site) {
  if (!names_a_site(site)) return false;
  fs::path folder = jar_folder(state_dir, site);
  std::error_code ec;
  fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return false;
  fs::remove_all(folder, ec);
  return !ec;
}

namespace {

// The page script that writes the jar's local storage into documents of the jar's origin only.
std::string storage_script(const Jar& jar) {
  json::Value items = json::Value::object();
  for (const auto& [key, value] : jar.local_storage) items[key] = value;  // the last of a repeated key wins
  return "(function(){ if (location.origin !== " + json::Value(jar.origin).dump() + ") return; try { var v = " +
         items.dump() + ";" + std::string(14, ' ') +
         "for (var k in v) localStorage.setItem(k, v[k]); } catch (e) {} })();";
}

}  // namespace

runtime::Awaitable<bool> put_back(live::PageHandle tab, const Jar& jar) {
  if (!jar.cookies.empty()) {
    json::Value params = json::Value::object();
    params["cookies"] = jar.cookies;
    auto setting = tab.session.connection.send("Storage.setCookies", std::move(params));
    kit::Result<json::Value> set = co_await std::move(setting);
    if (!set) co_return false;
  }
  if (!jar.local_storage.empty() && !jar.origin.empty()) {
    json::Value params = json::Value::object();
    params["source"] = storage_script(jar);
    auto adding = tab.session.send("Page.addScriptToEvaluateOnNewDocument", std::move(params));
    kit::Result<json::Value> added = co_await std::move(adding);
    if (!added) co_return false;
    auto id = added->find("identifier");
    tab.restore_script->put(id != added->end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  co_return true;
}

runtime::Awaitable<void> remove_restore_script(live::PageHandle tab) {
  std::optional<std::string> id = tab.restore_script->take();
  if (!id || id->empty()) co_return;
  auto removing = remove_restore_script(tab.session, std::move(*id));
  co_await std::move(removing);
}

runtime::Awaitable<void> remove_restore_script(cdp::Session tab, std::string identifier) {
  json::Value params = json::Value::object();
  params["identifier"] = std::move(identifier);
  auto removing = tab.send("Page.removeScriptToEvaluateOnNewDocument", std::move(params));
  (void)co_await std::move(removing);
}

}  // namespace browser::signin
