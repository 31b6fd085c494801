// One HTTP(S) GET for the updater, with a size cap and time limits, so that a hostile or broken server can
// neither fill the memory nor hold the task forever. Blocking (libcurl): the updater runs it on the blocking
// pool and raises `cancel` when its task is cancelled. The proxy variables are honoured except for loopback
// addresses. Thread safety: any thread; nothing is shared between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/kit/result.h"

namespace updater_fetch {

struct Limits {
  std::size_t max_bytes = 0;                // a longer body (declared or received) fails the transfer
  std::chrono::milliseconds connect{0};     // to have the connection
  std::chrono::milliseconds total{0};       // the whole transfer, body included
};

struct Answer {
  long status = 0;
  std::string body;
};

// The status and body of GET `url` (http or https; redirects only to https, at most 5). With `to_fd` (an open
// file) the body is written there as it arrives instead of into Answer::body, so that a large one is never
// held in memory. Errors: "the answer is larger than {n} bytes", "the transfer went past its time limit",
// "the transfer was stopped" (cancel), "the download could not be written: {why}" (to_fd), otherwise the HTTP
// library's text for what failed (refused connection, cut-off body, TLS, ...).
kit::Result<Answer> get(const std::string& url, const Limits& limits, const std::atomic<bool>& cancel,
                        int to_fd = -1);

}  // namespace updater_fetch
