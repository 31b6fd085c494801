#include "shared/tools/files/internal/args.h"

#include "base/json/record.h"

namespace files {

kit::Status read_into(const json::Value& value, ReadArgs& out) {
  json::Record r(value, "Args");
  r.required("path", out.path)
      .optional("offset", out.offset)
      .optional("limit", out.limit)
      .optional("conversation", out.conversation);
  return r.finish();
}

kit::Status read_into(const json::Value& value, WriteArgs& out) {
  json::Record r(value, "Args");
  r.required("path", out.path)
      .required("content", out.content)
      .optional("expect_hash", out.expect_hash)
      .optional("conversation", out.conversation);
  return r.finish();
}

kit::Status read_into(const json::Value& value, EditArgs& out) {
  json::Record r(value, "Args");
  r.required("path", out.path)
      .optional("find", out.find)
      .optional("replace", out.replace)
      .optional("all", out.all)
      .optional("start_line", out.start_line)
      .optional("end_line", out.end_line)
      .optional("expect_hash", out.expect_hash)
      .optional("conversation", out.conversation);
  return r.finish();
}

}  // namespace files
