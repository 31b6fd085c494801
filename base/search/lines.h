// The line searcher: reads one file in pieces through one buffer that it keeps between files, turns UTF-16 text
// (known by its byte-order mark) into UTF-8, numbers the lines and hands each line the matcher finds to a sink.
// Used by the search tool, one searcher per thread; a searcher is not shared between threads.
//
//   search::LineSearcher searcher;                 // reuse it for every file this thread searches
//   kit::Status s = searcher.search_file(path, matcher, sink);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/kit/result.h"
#include "base/search/matcher.h"

namespace search {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // One matching line: its number counting from 1 and its UTF-8 text without the '\n' (a CR before it stays).
  // `line` lives only during the call. Return false to stop searching this file.
  virtual bool matched(uint64_t number, std::string_view line) = 0;
  // Asked before each piece is read: true ends the file early, as when the answer is already complete.
  virtual bool abandoned() const { return false; }
};

class LineSearcher {
 public:
  explicit LineSearcher(size_t piece = 64 * 1024);
  ~LineSearcher();
  LineSearcher(const LineSearcher&) = delete;
  LineSearcher& operator=(const LineSearcher&) = delete;

  // Searches the file open as `fd` from its current offset. A UTF-8 mark is dropped; a UTF-16 mark (either byte
  // order) is dropped and the rest converted to UTF-8; any other file is searched as the bytes it holds. Lines
  // end at each '\n'. Fails when reading fails or when a matching line is not valid UTF-8; lines handed over
  // before that stay handed over.
  kit::Status search(int fd, const Matcher& matcher, LineSink& sink);

  // Opens the regular file at `path`, searches it as above and closes it. Fails also when it cannot be opened
  // or is not a regular file.
  kit::Status search_file(const std::string& path, const Matcher& matcher, LineSink& sink);

 private:
  void reserve(size_t n);  // room for `n` more bytes after len_

  size_t piece_;
  std::unique_ptr<char[]> buf_;  // a partial line carried over, then the text read after it
  size_t cap_ = 0, len_ = 0;
  std::unique_ptr<char[]> raw_;  // bytes of a UTF-16 file before conversion
};

}  // namespace search
