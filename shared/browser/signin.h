// Saved sign-ins: a site's cookies and local storage kept in the data folder (browser-auth/<site>/session.json)
// so that a later page of the site is signed in again. Callers: the browser tool's navigate, save_session and
// forget_session actions. Thread safety: no state in memory; each call stands alone.
//
//   std::optional<std::string> site = session::site_key("https://example.org:8443/a");  // "example.org_8443"
//   std::optional<session::Jar> jar = session::read_jar(data_dir, *site);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/browser/cdp.h"
#include "shared/json/json.h"
#include "shared/kit/result.h"
#include "shared/runtime/task.h"

namespace session {

// One saved sign-in.
struct Jar {
  std::string site;
  std::string saved_at;
  json::Value cookies = json::Value::array();                       // the browser's cookie objects
  std::vector<std::pair<std::string, std::string>> local_storage;  // [key, value] in the browser's order
  std::string origin;                                              // whose local storage it is; may be empty
};

// The folder-safe key of an address's site (host in lower case, port joined by "_"), or none when the address
// has no "://" or no usable host.
std::optional<std::string> site_key(std::string_view address);

// The jar saved for `site` in the data folder, or none when it is missing or cannot be read.
std::optional<Jar> read_jar(const std::filesystem::path& state_dir, const std::string& site);

// Saves the sign-in of `address`'s site from the page as the site's jar; the site key, or an English error text.
rt::Awaitable<kit::Result<std::string>> save(std::filesystem::path state_dir, cdp::Session page, std::string address);

}  // namespace session
