// The arguments of the read, write and edit tools, read from the call's `args` as one record: an object
// (unknown keys ignored) or an array of the fields in declared order. Called by those tools.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/json/record.h"
#include "base/kit/result.h"
#include "shared/tools/args.h"

namespace files {

struct ReadArgs {
  std::string path;
  uint64_t offset = 0;  // first line wanted, from 1; 0 means 1
  uint64_t limit = 0;   // most lines wanted; 0 means the default
  int64_t conversation = 0;
};

struct WriteArgs {
  std::string path;
  std::string content;
  std::string expect_hash;
  int64_t conversation = 0;
};

struct EditArgs {
  std::string path;
  std::string find;
  std::string replace;
  bool all = false;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  std::string expect_hash;
  int64_t conversation = 0;
};

kit::Status read_into(const json::Value& value, ReadArgs& out);
kit::Status read_into(const json::Value& value, WriteArgs& out);
kit::Status read_into(const json::Value& value, EditArgs& out);

// The tool's arguments, or "the arguments could not be read: {}" with the reader's text.
template <class T>
kit::Result<T> read_args(const tools::Args& args) {
  auto read = args.read<T>();
  if (!read) return kit::error("the arguments could not be read: " + read.error_text());
  return read;
}

}  // namespace files
