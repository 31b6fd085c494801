#include "shell/gateway/health.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/kit/text.h"
#include "base/runtime/timings.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ms_until(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Connects a non-blocking socket within `limit`; the socket, or -1.
int connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
  }
  ::close(fd);
  return -1;
}

// Socket inodes of the listening TCP sockets on `port` (IPv4 and IPv6 tables).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
      out.insert("socket:[" + inode + "]");
    }
  }
  return out;
}

}  // namespace

bool healthy(std::uint16_t port) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto t = runtime::timings().gateway;
  auto connect = duration_cast<milliseconds>(t.health_connect);
  auto receive = duration_cast<milliseconds>(t.health_receive);
  auto end = Clock::now() + connect + receive;
  Fd fd(connect_within(port, connect));
  if (fd.get() < 0) return false;
  static constexpr std::string_view request = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, ms_until(end)) != 1) return false;
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    int wait = std::min(ms_until(end), static_cast<int>(receive.count()));
    pollfd p{fd.get(), POLLIN, 0};
    if (wait <= 0 || ::poll(&p, 1, wait) != 1) return false;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kMaxHealthReply) return false;
  }
  if (!kit::is_utf8(reply)) return false;
  return reply.size() >= 7 && reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200") != std::string::npos &&
         reply.find("\"status\"") != std::string::npos;
}

bool something_listens(std::uint16_t port, std::chrono::milliseconds limit) {
  Fd fd(connect_within(port, limit));
  return fd.get() >= 0;
}

bool can_listen(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // As a server binds: connections of an earlier listener still in TIME_WAIT do not make the port busy.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 128) == 0;
}

bool listener_owned_by(std::uint16_t port, pid_t pid) {
  auto inodes = listening_inodes(port);
  if (inodes.empty() || pid <= 0) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (inodes.count(target)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace gateway
