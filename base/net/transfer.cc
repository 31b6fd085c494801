#include "base/net/transfer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/kit/text.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using How = TransferEnd::How;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer in flight, as its callbacks see it. Used by one thread (the one running the transfer).
struct Flight {
  CURL* curl = nullptr;
  const TransferLimits* limits = nullptr;
  const TransferSink* sink = nullptr;
  const TransferStop* stop = nullptr;
  Clock::time_point started;
  Clock::time_point last_data;
  std::uint64_t received = 0;
  bool answered = false;    // a final status line and its headers arrived
  bool redirected = false;  // the answer whose headers are arriving names a Location to follow
  std::optional<How> ended;  // why a callback ended the transfer

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* f = static_cast<Flight*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) f->redirected = false;  // a new answer's status line
  constexpr std::string_view kLocation = "location:";
  if (line.size() >= kLocation.size() && kit::equal_ignoring_ascii_case(line.substr(0, kLocation.size()), kLocation))
    f->redirected = true;
  // The blank line ends one answer's headers. Informational answers come before the real one, and a redirect
  // (followed at once) is not the answer either: the wait for the answer and its limit go on.
  if (line == "\r\n" || line == "\n") {
    long code = f->status();
    bool followed = code >= 300 && code <= 399 && f->redirected;
    if (code >= 200 && !followed) {
      f->answered = true;
      f->last_data = Clock::now();
    }
  }
  return size * n;
}

// Returning less than was given ends the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* f = static_cast<Flight*>(user);
  const std::size_t length = size * n;
  if (f->limits->max_bytes != 0 && f->received + length > f->limits->max_bytes) {
    f->ended = How::too_large;
    return 0;
  }
  if (!(*f->sink)(f->status(), std::string_view(data, length))) {
    f->ended = How::refused;
    return 0;
  }
  f->received += length;
  f->last_data = Clock::now();
  return length;
}

// Called often while data flows and about once a second while the transfer waits: the stop request and the two
// waits' limits are looked at here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<Flight*>(user);
  auto now = Clock::now();
  if ((*f->stop)()) {
    f->ended = How::stopped;
    return 1;
  }
  if (!f->answered && f->limits->answer && now - f->started >= *f->limits->answer) {
    f->ended = How::no_answer;
    return 1;
  }
  if (f->answered && f->limits->stall && now - f->last_data >= *f->limits->stall) {
    f->ended = How::stalled;
    return 1;
  }
  return 0;
}

}  // namespace

TransferEnd transfer(const TransferRequest& request, const TransferLimits& limits, const TransferSink& sink,
                     const TransferStop& stop) {
  init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {.how = How::unavailable, .why = "the HTTP client could not be made"};
  Flight f;
  f.curl = curl.get();
  f.limits = &limits;
  f.sink = &sink;
  f.stop = &stop;

  char why[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (!request.protocols.empty()) curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  if (!request.redirect_protocols.empty())
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The system's proxy settings hold, except for this computer's own addresses (libcurl honours lower-case
  // proxy variables even for loopback addresses).
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.max_bytes != 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &f);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, why);

  f.started = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  TransferEnd end;
  end.status = f.status();
  end.answered = f.answered;
  if (rc == CURLE_OK) return end;
  end.why = why[0] ? std::string(why) : std::string(curl_easy_strerror(rc));
  if (f.ended) end.how = *f.ended;
  else if (rc == CURLE_FILESIZE_EXCEEDED) end.how = How::too_large;
  else if (rc == CURLE_OPERATION_TIMEDOUT) end.how = How::timed_out;
  else end.how = How::failed;
  return end;
}

}  // namespace net
