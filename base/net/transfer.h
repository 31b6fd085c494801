// One blocking HTTP(S) GET through libcurl whose body goes, piece by piece, to a sink that the caller provides (a
// string, a file, a digest): the program's downloads (the updater's check and download, the browser's archive).
// The transfer keeps the limits both need — connection, whole transfer, declared and received size, the wait for
// the answer and for each further piece of its body — and reports how it ended; each caller words the end
// itself. The proxy variables are honoured except for this computer's own addresses. libcurl is set up once per
// process, on the first transfer.
// Thread safety: any thread, one transfer per call; nothing is shared between calls. Runs on the blocking pool.
//
//   std::string body;
//   auto end = net::transfer({.url = url}, {.connect = 10s},
//                             [&](long, std::string_view piece) { body += piece; return true; }, [] { return false; });
//   if (end.how != net::TransferEnd::How::done) ...;  // end.why holds the library's text
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/timings.h"

namespace net {

struct TransferRequest {
  std::string url;
  std::string protocols = {};           // the schemes allowed, as "http,https"; empty: any the library has
  std::string redirect_protocols = {};  // the schemes a redirect may lead to; empty: the library's own choice
  long max_redirects = 10;              // redirects are followed, at most this many
  std::string user_agent = {};          // none when empty
};

struct TransferLimits {
  std::chrono::milliseconds connect{0};  // to have the connection; 0: the library's own limit
  std::chrono::milliseconds total{0};    // the whole transfer, body included; 0: none
  std::uint64_t max_bytes = 0;           // a longer body, declared or received, ends it; 0: no cap
  std::optional<runtime::Duration> answer;    // from the start until the final answer's status and headers
  std::optional<runtime::Duration> stall;     // once answered, between pieces of the body
};

// Receives each piece of the final answer's body (informational answers and followed redirects are skipped)
// with that answer's status; false refuses the piece and ends the transfer.
using TransferSink = std::function<bool(long status, std::string_view piece)>;
// Asked often while data flows and about once a second while the transfer waits; true ends the transfer.
using TransferStop = std::function<bool()>;

struct TransferEnd {
  enum class How {
    done,         // the whole answer arrived (any status)
    unavailable,  // the HTTP client could not be made
    refused,      // the sink refused a piece
    stopped,      // the stop callable asked for it
    no_answer,    // the answer limit passed before the final answer's headers
    stalled,      // the stall limit passed without a piece of the body
    too_large,    // the body is longer than max_bytes
    timed_out,    // the connection or total limit passed
    failed,       // anything else: refused connection, cut-off body, TLS, ...
  };
  How how = How::done;
  long status = 0;        // the last answer's status; 0 when none arrived
  bool answered = false;  // the final answer's status and headers arrived
  std::string why;        // the library's text for the end, when it is not `done`
};

TransferEnd transfer(const TransferRequest& request, const TransferLimits& limits, const TransferSink& sink,
                     const TransferStop& stop);

}  // namespace net
