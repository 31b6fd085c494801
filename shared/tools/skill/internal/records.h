// The arguments of the two skill tools, each read from the call's `args` as one record: an object (unknown keys,
// `url` among them, ignored) or an array of the fields in declared order. Used by the install and run tools.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/kit/result.h"

namespace skill {

// One file of an install. Its content is `text` when given, else the decoding of `base64`, else empty.
struct Carried {
  std::string path;                   // relative to the version folder, `\` or `/` between names
  std::optional<std::string> text;    // null or absent: none
  std::optional<std::string> base64;  // null or absent: none
  std::string sha256;                 // empty: no digest check; null is refused
};

// The arguments of `skill_install`.
struct InstallRequest {
  std::string skill;
  std::int64_t version = 0;
  std::vector<Carried> files;  // absent: none; null is refused
};

// The arguments of `skill_run`.
struct RunRequest {
  std::string skill;
  std::int64_t version = 0;
  std::string script;
  std::optional<std::vector<std::string>> args;  // null or absent: none
};

kit::Status read_into(const json::Value& value, Carried& out);
kit::Status read_into(const json::Value& value, InstallRequest& out);
kit::Status read_into(const json::Value& value, RunRequest& out);

}  // namespace skill
