#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/net/http.h"
#include "base/net/internal/connect.h"
#include "base/net/websocket.h"
#include "base/runtime/task.h"
#include "base/runtime/threads.h"
#include "base/runtime/time.h"

namespace net {
namespace {

// Takes every descriptor the process may still open, until destroyed: lowers the soft limit on open files and fills
// what is left below it with copies of /dev/null.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lower = saved_;
    if (lower.rlim_cur == RLIM_INFINITY || lower.rlim_cur > 256) lower.rlim_cur = 256;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
  }
  ~NoDescriptorLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// The clients report a socket they cannot open as it is, not as a cancellation.
TEST(Connect, NoDescriptorLeftIsReportedAsItself) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listening.local_endpoint().port());
  runtime::Runtime runtime(1);
  // Asio makes its reactor (with descriptors of its own) on first use: here, while there are some to spare.
  runtime::block_on(runtime.executor(), runtime::sleep(std::chrono::milliseconds(1)));
  struct Case {
    const char* name;
    std::function<runtime::Awaitable<std::string>()> attempt;  // the error text; empty when it connected
  } cases[] = {
      {"websocket",
       [&]() -> runtime::Awaitable<std::string> {
         auto opened = co_await async_connect("ws://127.0.0.1:" + port + "/", Limits{});
         co_return opened ? std::string() : opened.error().text;
       }},
      {"HTTP request",
       [&]() -> runtime::Awaitable<std::string> {
         HttpRequest request{.method = "GET", .host = "127.0.0.1", .port = port, .target = "/",
                             .host_header = "127.0.0.1:" + port};
         auto response = co_await async_http_request(std::move(request));
         co_return response ? std::string() : response.error().text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    {
      NoDescriptorLeft full;
      error = runtime::block_on(runtime.executor(), c.attempt());
    }
    EXPECT_EQ(error, "Too many open files");
  }
}

// The addresses are tried in order until one accepts; without one, the last address's error is the answer.
TEST(Connect, TheFirstAddressThatAcceptsIsTaken) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::endpoint refusing;
  {
    tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    refusing = gone.local_endpoint();
  }
  runtime::Runtime runtime(1);
  struct Case {
    const char* name;
    Endpoints endpoints;
    const char* error;  // nullptr: connected to `listening`
  } cases[] = {
      {"refused, then accepted", {refusing, listening.local_endpoint()}, nullptr},
      {"accepted first", {listening.local_endpoint(), refusing}, nullptr},
      {"refused", {refusing}, "Connection refused"},
      {"no address", {}, "Element not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempt = [&]() -> runtime::Awaitable<std::string> {
      tcp::socket socket(co_await asio::this_coro::executor);
      boost::system::error_code ec = co_await internal::connect_first(socket, c.endpoints);
      if (ec) co_return ec.message();
      co_return socket.remote_endpoint() == listening.local_endpoint() ? "" : "connected elsewhere";
    };
    EXPECT_EQ(runtime::block_on(runtime.executor(), attempt()), c.error ? c.error : "");
  }
}

}  // namespace
}  // namespace net
