// Capabilities: which window and which page may call which command. Commands are grouped in permission sets;
// a capability grants sets to window labels, either for the application's embedded pages or for pages whose
// address matches one of its remote patterns. Used by the application core before any command runs.
// Thread safety: Capabilities is safe to use from any thread.
//
// A call is allowed when one granted capability holds all three:
//   1. the calling window's label is among its `windows` (exact, case-sensitive);
//   2. the top-level page is covered: an embedded page (on the application's scheme) when `remote_urls` is
//      empty, otherwise a page whose address matches one of `remote_urls`;
//   3. the command is in one of its permission sets (sets may include other sets).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/kit/result.h"

namespace platform {

// The scheme and origin of the embedded pages.
inline constexpr std::string_view kAssetScheme = "qel";
inline constexpr std::string_view kAssetOrigin = "qel://localhost";

struct PermissionSet {
  std::string identifier;                // "allow-machine", "store:default", ...
  std::vector<std::string> commands;     // command names, exact
  std::vector<std::string> permissions;  // other sets this one includes
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> remote_urls;  // patterns such as "http://127.0.0.1:8080/*"; empty: embedded pages
  std::vector<std::string> permissions;

  // Reads the JSON form {identifier, description, windows, remote: {urls}, permissions}.
  static kit::Result<Capability> from_json(const nlohmann::json& doc);
};

// Reads a permission set's JSON form {identifier, commands, permissions}.
kit::Result<PermissionSet> permission_set_from_json(const nlohmann::json& doc);

// True when `url` matches `pattern`: same scheme, host and port (default ports filled in), and a path that
// matches the pattern's path, where `*` stands for any run of characters. Query and fragment are not looked at.
// Either text failing to parse as an absolute URL gives false.
bool url_matches(std::string_view pattern, std::string_view url);

// True when `url` is one of the embedded pages (scheme `qel`, host `localhost`).
bool is_embedded_page(std::string_view url);

class Capabilities {
 public:
  // Adds a set; an identifier that is already known is an error.
  kit::Status add_set(PermissionSet set);
  // Adds a grant. Every permission must name a known set and every pattern must parse.
  kit::Status grant(Capability capability);
  // True when some set lists `command`.
  bool is_command(std::string_view command) const;
  // The rule in the header comment.
  bool allows(std::string_view window_label, std::string_view page_url, std::string_view command) const;

 private:
  bool set_has(const std::string& set, std::string_view command, int depth) const;

  mutable std::mutex mu_;
  std::vector<PermissionSet> sets_;
  std::vector<Capability> grants_;
};

}  // namespace platform
