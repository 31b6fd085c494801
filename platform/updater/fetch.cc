#include "platform/updater/fetch.h"

#include <unistd.h>

#include <cerrno>

#include "base/kit/files.h"
#include "base/net/transfer.h"

namespace updater_fetch {
namespace {

// Writes all of `piece` to `fd`; the errno of a failed write, 0 when it went out whole.
int write_all(int fd, std::string_view piece) {
  for (std::size_t done = 0; done < piece.size();) {
    ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

kit::Result<Answer> get(const std::string& url, const Limits& limits, const std::atomic<bool>& cancel, int to_fd) {
  Answer answer;
  int write_error = 0;  // errno of a failed write to to_fd
  auto sink = [&](long, std::string_view piece) {
    if (to_fd < 0) {
      answer.body.append(piece);
      return true;
    }
    write_error = write_all(to_fd, piece);
    return write_error == 0;
  };
  auto stop = [&] { return cancel.load(); };
  using How = net::TransferEnd::How;
  net::TransferEnd end = net::transfer(
      {.url = url, .protocols = "http,https", .redirect_protocols = "https", .max_redirects = 5,
       .user_agent = "qel-orvane-updater"},
      {.connect = limits.connect, .total = limits.total, .max_bytes = limits.max_bytes, .answer = {}, .stall = {}},
      sink, stop);
  switch (end.how) {
    case How::done:
      answer.status = end.status;
      return answer;
    case How::too_large:
      return kit::error("the answer is larger than " + std::to_string(limits.max_bytes) + " bytes");
    case How::refused:
      return kit::error("the download could not be written: " + kit::errno_text(write_error));
    case How::timed_out:
      return kit::error("the transfer went past its time limit");
    case How::stopped:
      return kit::error("the transfer was stopped");
    default:
      return kit::error(end.why);
  }
}

}  // namespace updater_fetch
