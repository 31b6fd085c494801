#include "base/search/lines.h"

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/kit/files.h"
#include "base/search/encoding.h"
#include "base/kit/text.h"

namespace search {
namespace {

uint64_t count_line_feeds(const char* p, size_t n) {
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  while (n - i >= 16) {
    // Up to 255 rounds of per-byte counters, then one horizontal sum.
    __m128i acc = _mm_setzero_si128();
    size_t rounds = std::min<size_t>((n - i) / 16, 255);
    for (size_t r = 0; r < rounds; ++r, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, lf));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

kit::Error read_error(int e) { return kit::error("the file could not be read: " + kit::errno_text(e)); }

}  // namespace

LineSearcher::LineSearcher(size_t piece) : piece_(piece) {}
LineSearcher::~LineSearcher() = default;

void LineSearcher::reserve(size_t n) {
  if (cap_ - len_ >= n) return;
  size_t cap = std::max(cap_ * 2, len_ + n);
  auto b = std::make_unique<char[]>(cap);
  if (len_) std::memcpy(b.get(), buf_.get(), len_);
  buf_ = std::move(b);
  cap_ = cap;
}

kit::Status LineSearcher::search(int fd, const Matcher& matcher, LineSink& sink) {
  len_ = 0;
  bool eof = false;
  std::optional<Utf16Decoder> utf16;
  std::string decoded;
  auto read_some = [&](char* into, size_t room) -> long {
    while (true) {
      ssize_t n = ::read(fd, into, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };

  // Enough of the start to see a byte-order mark.
  reserve(std::max<size_t>(piece_, 4));
  while (len_ < 3) {
    long n = read_some(buf_.get() + len_, cap_ - len_);
    if (n < 0) return read_error(errno);
    if (n == 0) {
      eof = true;
      break;
    }
    len_ += static_cast<size_t>(n);
  }
  size_t mark = 0;
  Bom bom = sniff_bom(std::string_view(buf_.get(), len_), &mark);
  if (bom == Bom::utf16le || bom == Bom::utf16be) {
    utf16.emplace(bom == Bom::utf16be);
    if (!raw_) raw_ = std::make_unique<char[]>(piece_);
    std::string first(buf_.get() + mark, len_ - mark);
    len_ = 0;
    utf16->decode(first, decoded);
    if (eof) utf16->finish(decoded);
    reserve(decoded.size());
    std::memcpy(buf_.get(), decoded.data(), decoded.size());
    len_ = decoded.size();
  } else if (mark) {
    std::memmove(buf_.get(), buf_.get() + mark, len_ - mark);
    len_ -= mark;
  }

  uint64_t line = 1;  // number of the line that starts at buf_[0]
  while (true) {
    char* b = buf_.get();
    size_t end = len_;
    if (!eof) {
      const void* nl = len_ ? ::memrchr(b, '\n', len_) : nullptr;
      end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) + 1 : 0;
    }
    if (end > 0) {
      std::string_view text(b, end);
      size_t pos = 0, counted = 0;
      while (pos < end) {
        size_t m = matcher.find(text, pos);
        if (m == std::string_view::npos) break;
        const void* before = m > pos ? ::memrchr(b + pos, '\n', m - pos) : nullptr;
        size_t start = before ? static_cast<size_t>(static_cast<const char*>(before) - b) + 1 : pos;
        line += count_line_feeds(b + counted, start - counted);
        counted = start;
        const void* after = std::memchr(b + m, '\n', end - m);
        size_t stop = after ? static_cast<size_t>(static_cast<const char*>(after) - b) : end;
        std::string_view found(b + start, stop - start);
        if (!kit::is_utf8(found))
          return kit::error("line " + std::to_string(line) + " is not valid UTF-8");
        if (!sink.matched(line, found)) return {};
        pos = stop + 1;
      }
      line += count_line_feeds(b + counted, end - counted);
    }
    if (eof || sink.abandoned()) return {};

    // Keep the partial last line, then read the next piece after it.
    std::memmove(b, b + end, len_ - end);
    len_ -= end;
    if (!utf16) {
      reserve(std::max<size_t>(piece_ / 2, 1));
      long n = read_some(buf_.get() + len_, cap_ - len_);
      if (n < 0) return read_error(errno);
      if (n == 0) eof = true;
      len_ += static_cast<size_t>(n);
    } else {
      long n = read_some(raw_.get(), piece_);
      if (n < 0) return read_error(errno);
      decoded.clear();
      if (n == 0) {
        eof = true;
        utf16->finish(decoded);
      } else {
        utf16->decode(std::string_view(raw_.get(), static_cast<size_t>(n)), decoded);
      }
      reserve(decoded.size());
      std::memcpy(buf_.get() + len_, decoded.data(), decoded.size());
      len_ += decoded.size();
    }
  }
}

kit::Status LineSearcher::search_file(const std::string& path, const Matcher& matcher, LineSink& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return kit::error("the file could not be opened: " + kit::errno_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::error("not a regular file");
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  kit::Status s = search(fd, matcher, sink);
  ::close(fd);
  return s;
}

}  // namespace search
