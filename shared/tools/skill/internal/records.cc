#include "shared/tools/skill/internal/records.h"

#include "base/json/record.h"

namespace skill {

kit::Status read_into(const json::Value& value, Carried& out) {
  json::Record r(value, "Carried");
  r.required("path", out.path).optional("text", out.text).optional("base64", out.base64).optional("sha256", out.sha256);
  return r.finish();
}

kit::Status read_into(const json::Value& value, InstallRequest& out) {
  json::Record r(value, "InstallRequest");
  r.required("skill", out.skill).required("version", out.version).optional("files", out.files);
  return r.finish();
}

kit::Status read_into(const json::Value& value, RunRequest& out) {
  json::Record r(value, "RunRequest");
  r.required("skill", out.skill).required("version", out.version).required("script", out.script);
  r.optional("args", out.args);
  return r.finish();
}

}  // namespace skill
