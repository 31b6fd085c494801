#include "platform/capability.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Parts {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string path;
};

std::optional<Parts> parts_of(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority()) return std::nullopt;
  Parts parts;
  parts.scheme = lower(url.scheme());
  parts.host = lower(url.encoded_host());
  if (url.has_port()) {
    if (url.port().empty()) return std::nullopt;
    parts.port = url.port_number();
  } else if (parts.scheme == "http") {
    parts.port = 80;
  } else if (parts.scheme == "https") {
    parts.port = 443;
  }
  parts.path = url.encoded_path();
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

// `*` matches any run of characters; everything else matches itself.
bool glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

kit::Result<std::vector<std::string>> texts(const nlohmann::json& doc, const char* key, bool required) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) return kit::error(std::string("missing field `") + key + "`");
    return out;
  }
  if (!it->is_array()) return kit::error(std::string("the field `") + key + "` must be a list of texts");
  for (const auto& item : *it) {
    if (!item.is_string()) return kit::error(std::string("the field `") + key + "` must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

kit::Result<std::string> text(const nlohmann::json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) return kit::error(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!it->is_string()) return kit::error(std::string("the field `") + key + "` must be text");
  return it->get<std::string>();
}

}  // namespace

bool url_matches(std::string_view pattern, std::string_view url) {
  auto p = parts_of(pattern);
  auto u = parts_of(url);
  if (!p || !u) return false;
  return p->scheme == u->scheme && p->host == u->host && p->port == u->port && glob(p->path, u->path);
}

bool is_embedded_page(std::string_view url) {
  auto u = parts_of(url);
  return u && u->scheme == kAssetScheme && u->host == "localhost" && u->port == -1;
}

kit::Result<Capability> Capability::from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return kit::error("a capability must be a JSON object");
  Capability c;
  auto id = text(doc, "identifier", true);
  if (!id) return id.error();
  c.identifier = *id;
  auto description = text(doc, "description", false);
  if (!description) return description.error();
  c.description = *description;
  auto windows = texts(doc, "windows", true);
  if (!windows) return windows.error();
  c.windows = *windows;
  auto permissions = texts(doc, "permissions", true);
  if (!permissions) return permissions.error();
  c.permissions = *permissions;
  if (auto remote = doc.find("remote"); remote != doc.end()) {
    if (!remote->is_object()) return kit::error("the field `remote` must be an object with `urls`");
    auto urls = texts(*remote, "urls", true);
    if (!urls) return urls.error();
    c.remote_urls = *urls;
  }
  return c;
}

kit::Result<PermissionSet> permission_set_from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return kit::error("a permission set must be a JSON object");
  PermissionSet set;
  auto id = text(doc, "identifier", true);
  if (!id) return id.error();
  set.identifier = *id;
  auto commands = texts(doc, "commands", false);
  if (!commands) return commands.error();
  set.commands = *commands;
  auto permissions = texts(doc, "permissions", false);
  if (!permissions) return permissions.error();
  set.permissions = *permissions;
  return set;
}

kit::Status Capabilities::add_set(PermissionSet set) {
  std::lock_guard lock(mu_);
  for (const auto& known : sets_)
    if (known.identifier == set.identifier)
      return kit::error("the permission set " + set.identifier + " is defined twice");
  sets_.push_back(std::move(set));
  return {};
}

kit::Status Capabilities::grant(Capability capability) {
  std::lock_guard lock(mu_);
  if (capability.identifier.empty()) return kit::error("a capability needs an identifier");
  for (const auto& permission : capability.permissions) {
    bool known = std::any_of(sets_.begin(), sets_.end(),
                             [&](const PermissionSet& s) { return s.identifier == permission; });
    if (!known)
      return kit::error("the capability " + capability.identifier + " names the unknown permission " + permission);
  }
  for (const auto& pattern : capability.remote_urls)
    if (!parts_of(pattern))
      return kit::error("the capability " + capability.identifier + " has the bad address pattern " + pattern);
  grants_.push_back(std::move(capability));
  return {};
}

bool Capabilities::set_has(const std::string& name, std::string_view command, int depth) const {
  if (depth > 16) return false;
  for (const auto& set : sets_) {
    if (set.identifier != name) continue;
    if (std::find(set.commands.begin(), set.commands.end(), command) != set.commands.end()) return true;
    for (const auto& inner : set.permissions)
      if (set_has(inner, command, depth + 1)) return true;
  }
  return false;
}

bool Capabilities::is_command(std::string_view command) const {
  std::lock_guard lock(mu_);
  for (const auto& set : sets_)
    if (std::find(set.commands.begin(), set.commands.end(), command) != set.commands.end()) return true;
  return false;
}

bool Capabilities::allows(std::string_view window_label, std::string_view page_url, std::string_view command) const {
  std::lock_guard lock(mu_);
  const bool embedded = is_embedded_page(page_url);
  for (const auto& grant : grants_) {
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) == grant.windows.end()) continue;
    bool page_ok = false;
    if (grant.remote_urls.empty()) {
      page_ok = embedded;
    } else {
      for (const auto& pattern : grant.remote_urls)
        if (url_matches(pattern, page_url)) page_ok = true;
    }
    if (!page_ok) continue;
    for (const auto& permission : grant.permissions)
      if (set_has(permission, command, 0)) return true;
  }
  return false;
}

}  // namespace platform
