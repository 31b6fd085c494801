#include "platform/updater/fetch.h"

#include "base/kit/files.h"
#include "base/net/transfer.h"

namespace updater_fetch {
kit::Result<Answer> get(const std::string& url, const Limits& limits, const std::atomic<bool>& cancel, int to_fd) {
  Answer answer;
  int write_error = 0;  // errno of a failed write to to_fd
  auto sink = [&](long, std::string_view piece) {
    if (to_fd < 0) {
      answer.body.append(piece);
      return true;
    }
    write_error = kit::write_all(to_fd, piece);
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
