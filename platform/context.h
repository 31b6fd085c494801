// The generated context: the compiled-in configuration, permission sets, capability grants and embedded assets
// that the application is built from. desktop/ produces one at build time; tests make their own.
// Thread safety: a plain value; the application keeps its copy read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/capability.h"

namespace platform {

// The updater's settings: the server address pattern and the minisign public key (base64 of the key file).
struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // also the name of the application-data folder
  UpdaterConfig updater;
};

// One embedded file, served on the application's own scheme. The bytes live in the binary.
struct Asset {
  std::string path;  // relative, without a leading slash: "index.html"
  std::string_view bytes;
};

struct Context {
  Config config;
  std::vector<PermissionSet> permission_sets;  // the application's own sets
  std::vector<Capability> capabilities;        // compiled-in grants
  std::vector<Asset> assets;
};

// The embedded asset at `path` (no leading slash, no query), or nullptr.
const Asset* find_asset(const Context& context, std::string_view path);

// The MIME type served for an asset path, from its extension ("text/html" for .html, ...); pages name their
// own character set.
std::string mime_type(std::string_view path);

}  // namespace platform
