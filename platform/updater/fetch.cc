#include "platform/updater/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "shared/kit/files.h"

namespace updater_fetch {
namespace {

struct Transfer {
  std::string body;
  int to_fd = -1;  // the body goes here instead, when set
  std::size_t received = 0;
  std::size_t max_bytes = 0;
  bool too_big = false;
  int write_error = 0;  // errno of a failed write to to_fd
  const std::atomic<bool>* cancel = nullptr;
};

// Returning less than was given ends the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->received + n > t->max_bytes) {
    t->too_big = true;
    return 0;
  }
  if (t->to_fd < 0) {
    t->body.append(data, n);
  } else {
    for (std::size_t done = 0; done < n;) {
      ssize_t w = ::write(t->to_fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->write_error = w < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  t->received += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel->load() ? 1 : 0;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

kit::Result<Answer> get(const std::string& url, const Limits& limits, const std::atomic<bool>& cancel, int to_fd) {
  init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kit::error("the HTTP client could not be made");
  Transfer t;
  t.max_bytes = limits.max_bytes;
  t.to_fd = to_fd;
  t.cancel = &cancel;
  char why[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl honours lower-case proxy variables even for loopback addresses.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, why);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qel-orvane-updater");

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && t.too_big))
    return kit::error("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
  if (rc == CURLE_WRITE_ERROR && t.write_error != 0)
    return kit::error("the download could not be written: " + kit::errno_text(t.write_error));
  if (rc == CURLE_OPERATION_TIMEDOUT) return kit::error("the transfer went past its time limit");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return kit::error("the transfer was stopped");
  if (rc != CURLE_OK) return kit::error(why[0] ? std::string(why) : std::string(curl_easy_strerror(rc)));
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  return answer;
}

}  // namespace updater_fetch
