// Checks the stand-in gateway behaves as the desktop program expects of its gateway.
#include "peers/gateway/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// GET over a fresh connection; the whole reply, or "" when nothing answers.
std::string get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "";
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req), ec);
  std::string out;
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  return out;
}

struct Standin {
  tests::TempDir temp;
  const fs::path dir = temp.path();
  std::uint16_t port = free_port();
  pid_t pid = -1;

  explicit Standin(const std::string& flags) {
    fs::create_directories(dir / "chat");
    std::ofstream(dir / "chat" / "index.html") << "<p>chat</p>";
    pid = fork();
    if (pid == 0) {
      int log = ::open((dir / "gateway.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      setenv("QEL_HTTP_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
      setenv("QEL_ORVANE_STATE", dir.c_str(), 1);
      setenv("QEL_CHAT_DIR", (dir / "chat").c_str(), 1);
      setenv("QEL_LOG_FORMAT", "json", 1);
      setenv("QEL_STANDIN_FLAGS", flags.c_str(), 1);
      execl(QEL_STANDIN, QEL_STANDIN, "orvane", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Standin() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string log() const {
    std::ifstream in(dir / "gateway.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits for the process to end; its exit code, or -1 after the limit.
  int wait_exit(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Waits until the log holds `text`, at most a minute (a loaded machine may take seconds to start it).
  bool wait_for_log(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (log().find(text) != std::string::npos) return true;
    return log().find(text) != std::string::npos;
  }
};

TEST(Standin, LogsMigrationsThenServesHealthAndChatUntilStopFile) {
  Standin g("--migrations=3 --migration-ms=1");
  ASSERT_TRUE(g.wait_for_log("http server listening"));
  auto log = g.log();
  EXPECT_NE(log.find("goose:"), std::string::npos);
  std::size_t oks = 0;
  for (auto p = log.find("OK   "); p != std::string::npos; p = log.find("OK   ", p + 1)) ++oks;
  EXPECT_EQ(oks, 3u);

  auto health = get(g.port, "/healthz");
  EXPECT_EQ(health.rfind("HTTP/1.0 200", 0), 0u) << health;
  EXPECT_NE(health.find("\"status\""), std::string::npos);
  EXPECT_NE(get(g.port, "/chat/").find("<p>chat</p>"), std::string::npos);
  EXPECT_NE(get(g.port, "/chat/../gateway.log").find("404"), std::string::npos);

  std::ofstream(g.dir / "stop").flush();
  EXPECT_EQ(g.wait_exit(60s), 0);
  EXPECT_FALSE(fs::exists(g.dir / "stop"));
}

TEST(Standin, AHoldFileKeepsItAfterTheFirstMigration) {
  tests::TempDir outside;
  const fs::path hold = outside.path() / "go";
  Standin g("--migrations=2 --migration-ms=1 --hold=" + hold.string());
  ASSERT_TRUE(g.wait_for_log("OK   00001"));
  EXPECT_EQ(g.log().find("OK   00002"), std::string::npos);
  std::ofstream(hold).flush();
  EXPECT_TRUE(g.wait_for_log("http server listening"));
  EXPECT_NE(g.log().find("OK   00002"), std::string::npos);
}

TEST(Standin, FlagsMakeItUnhealthyCrashOrDeaf) {
  {
    Standin g("--migrations=0 --never-healthy");
    ASSERT_TRUE(g.wait_for_log("http server listening"));
    auto health = get(g.port, "/healthz");
    EXPECT_EQ(health.find(" 200"), std::string::npos) << health;
  }
  {
    Standin g("--crash");
    EXPECT_EQ(g.wait_exit(60s), 3);
    EXPECT_EQ(g.log().find("http server listening"), std::string::npos);
  }
  {
    Standin g("--migrations=0 --silent --ignore-stop");
    for (int i = 0; i < 100 && get(g.port, "/healthz").empty(); ++i) std::this_thread::sleep_for(20ms);
    std::ofstream(g.dir / "stop").flush();
    EXPECT_EQ(g.wait_exit(500ms), -1);  // still running
    EXPECT_EQ(g.log(), "");
  }
}

}  // namespace
