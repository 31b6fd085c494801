#include "shell/gateway/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "base/runtime/timings.h"
#include <thread>

namespace {
using namespace std::chrono_literals;

// A loopback listener on a free port that answers each connection with `reply` and then either closes or
// keeps the connection open for `hold`.
class FakeServer {
 public:
  FakeServer(std::string reply, std::chrono::milliseconds hold = 0ms, bool answer = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([=, this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      ::recv(c, buf, sizeof buf, 0);
      if (answer) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(hold);
      ::close(c);
    });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(Healthy, JudgesTheReply) {
  runtime::ScopedTimings quick([](runtime::Timings& t) {
    t.gateway.health_connect = 200ms;
    t.gateway.health_receive = 300ms;
  });
  struct Case {
    const char* name;
    std::string reply;
    std::chrono::milliseconds hold;
    bool answer;
    bool want;
  } cases[] = {
      {"200 with status", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}", 0ms, true, true},
      {"503", "HTTP/1.1 503 Service Unavailable\r\n\r\n{\"status\":\"starting\"}", 0ms, true, false},
      {"no quoted status", "HTTP/1.1 200 OK\r\n\r\n{\"state\":\"ok\"}", 0ms, true, false},
      {"not http", "SSH-2.0 200 \"status\"", 0ms, true, false},
      {"not utf-8", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"\xff\"}", 0ms, true, false},
      {"never answers", "", 1000ms, false, false},
      {"keeps the connection open", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}", 1000ms, true, false},
      {"too long", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"" + std::string(gateway::kMaxHealthReply, 'x') + "\"}", 0ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.reply, c.hold, c.answer);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(gateway::healthy(server.port()), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 800ms);  // connect + receive bounds the whole check
  }
}

TEST(Healthy, NothingListening) {
  std::uint16_t port;
  {
    FakeServer s("");
    port = s.port();
  }
  EXPECT_FALSE(gateway::healthy(port));
  EXPECT_FALSE(gateway::something_listens(port, 200ms));
  EXPECT_TRUE(gateway::can_listen(port));
}

TEST(ListenerOwner, OnlyTheHoldingProcess) {
  FakeServer s("");
  EXPECT_TRUE(gateway::something_listens(s.port(), 200ms));
  EXPECT_FALSE(gateway::can_listen(s.port()));
  EXPECT_TRUE(gateway::listener_owned_by(s.port(), ::getpid()));
  EXPECT_FALSE(gateway::listener_owned_by(s.port(), ::getppid()));
  EXPECT_FALSE(gateway::listener_owned_by(s.port(), 0));
}

}  // namespace
