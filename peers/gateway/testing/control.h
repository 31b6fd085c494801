// Test helpers for the stand-in gateway's scripting routes (`/v1/standin/…`), which answer only a request that
// carries their key: this test process's key in a file only this user can read, the environment entry that
// switches a stand-in process's routes on with it, the same for an in-process stand-in, and a POST that carries
// it; the chat page's own key, and a request sent as another user. Used by every test and benchmark that scripts
// the stand-in over HTTP. Blocking; safe from any thread.
//
//   proc::Command command{..., .env = {standin::testing::control_env()}};  // the stand-in the program starts
//   auto reply = standin::testing::post(port, "/v1/standin/call", R"({"tool":"current_time"})");
//   auto form = standin::testing::post_with(port, "/v1/standin/call", body, standin::testing::page_key(port));
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "peers/gateway/server.h"
#include "tests/temp_dir.h"

namespace standin::testing {

// A fresh random key in a file of a temporary folder of its own, readable by this user only; both go with it.
class ControlKey {
 public:
  ControlKey() : file_(folder_.path() / "standin.key") {
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[24] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    static const char* digits = "0123456789abcdef";
    for (unsigned char b : bytes) key_ += {digits[b >> 4], digits[b & 15]};
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "the control key file could not be made");
    bool written = ::write(fd, key_.data(), key_.size()) == static_cast<ssize_t>(key_.size());
    ::close(fd);
    if (!written) throw std::system_error(EIO, std::generic_category(), "the control key could not be written");
  }
  ControlKey(const ControlKey&) = delete;
  ControlKey& operator=(const ControlKey&) = delete;

  const std::string& key() const { return key_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  tests::TempDir folder_;
  std::filesystem::path file_;
  std::string key_;
};

// This test process's key, made at first use and kept until the process ends.
inline const ControlKey& control_key() {
  static const ControlKey key;
  return key;
}

// The environment entry that switches a stand-in process's scripting routes on with control_key(); a program
// under test hands it on to the stand-in it starts.
inline std::pair<std::string, std::string> control_env() {
  return {"QEL_STANDIN_KEY_FILE", control_key().file().string()};
}

// `config` with its scripting routes on, with control_key().
inline Config with_control(Config config) {
  config.control_key = control_key().key();
  return config;
}

// Sends `request` over a fresh loopback connection to `port` at `address` and reads the reply until the server ends
// it, for at most `limit`; what came by then, "" when nothing answers. An IPv6 `address` connects from an IPv6
// socket ("::ffff:127.0.0.1" reaches the IPv4 loopback that way). With `after_header`, that is sent once the reply's
// header has come (a websocket's frames after its upgrade, say), and nothing answers what comes next.
inline std::string round_trip(std::uint16_t port, const std::string& request,
                              std::chrono::milliseconds limit = std::chrono::hours(1),
                              const std::string& address = "127.0.0.1", const std::string& after_header = "") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(address), port}, ec);
  if (ec) return "";
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string out;
  bool sent = after_header.empty();
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (!sent && out.find("\r\n\r\n") != std::string::npos) {
      boost::asio::write(s, boost::asio::buffer(after_header), ec);
      sent = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready = {s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16384];
    ssize_t n = ::read(s.native_handle(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The user id of nobody, the other user tests act as.
inline constexpr uid_t kNobody = 65534;

// round_trip() from a child process that acts as the user `uid` (this process must be root), within `limit`, forked
// at construction and waited for by reply(). A test of an in-process server builds it before the server's thread
// starts, so that the child is forked from a process of one thread: its connection waits to be accepted.
class RoundTripAs {
 public:
  RoundTripAs(uid_t uid, std::uint16_t port, const std::string& request,
              std::chrono::milliseconds limit = std::chrono::hours(1)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        _exit(1);
      std::string reply = round_trip(port, request, limit);
      for (std::size_t at = 0; at < reply.size();) {
        ssize_t n = ::write(out[1], reply.data() + at, reply.size() - at);
        if (n <= 0) _exit(1);
        at += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    ::close(out[1]);
    from_child_ = out[0];
  }
  RoundTripAs(const RoundTripAs&) = delete;
  RoundTripAs& operator=(const RoundTripAs&) = delete;
  ~RoundTripAs() { (void)reply(); }

  // The whole reply, "" when nothing answered or the child could not become that user. Once only.
  std::string reply() {
    std::string reply;
    if (from_child_ < 0) return reply;
    char buffer[4096];
    for (ssize_t n; child_ > 0 && (n = ::read(from_child_, buffer, sizeof buffer)) != 0;)
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    ::close(from_child_);
    from_child_ = -1;
    int status = 0;
    if (child_ > 0) ::waitpid(child_, &status, 0);
    return child_ > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? reply : "";
  }

 private:
  pid_t child_ = -1;
  int from_child_ = -1;
};

// round_trip() from a child process that acts as the user `uid` (this process must be root): the whole reply,
// "" when nothing answers or the child could not become that user.
inline std::string round_trip_as(uid_t uid, std::uint16_t port, const std::string& request) {
  return RoundTripAs(uid, port, request).reply();
}

// The text of a POST of the JSON `body` to `target` at `port` with `key` (the control key or the chat page's).
inline std::string json_post(std::uint16_t port, const std::string& target, const std::string& body,
                             const std::string& key) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + kControlKeyHeader + ": " + key +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// POSTs the JSON `body` to `target` with `key`; the whole reply, "" when nothing answers.
inline std::string post_with(std::uint16_t port, const std::string& target, const std::string& body,
                             const std::string& key) {
  return round_trip(port, json_post(port, target, body, key));
}

// POSTs the JSON `body` to `target` with control_key(); the whole reply, "" when nothing answers.
inline std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
  return post_with(port, target, body, control_key().key());
}

// The page key embedded in a served page (its `qel-standin-page-key` meta element); "" when it holds none.
inline std::string embedded_key(const std::string& page) {
  static constexpr std::string_view kMeta = R"(<meta name="qel-standin-page-key" content=")";
  auto at = page.find(kMeta);
  if (at == std::string::npos) return "";
  at += kMeta.size();
  auto end = page.find('"', at);
  return end == std::string::npos ? "" : page.substr(at, end - at);
}

// The page key that the chat page of the stand-in at `port` embeds for this user; "" when it embeds none.
inline std::string page_key(std::uint16_t port) {
  return embedded_key(round_trip(port, "GET /chat/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nConnection: close\r\n\r\n"));
}

// The body of a whole reply; "" when it has none.
inline std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace standin::testing
