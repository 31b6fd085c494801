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
#include <utility>
#include <vector>

#include "peers/gateway/testing/control.h"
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

  // `env`: more of the stand-in's environment (its control key file, say).
  explicit Standin(const std::string& flags, std::vector<std::pair<std::string, std::string>> env = {}) {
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
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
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

// A stop asked for while it starts (during a migration's pause, or held after the first) ends it then; it does
// not wait to serve, nor throw the request away when it gets there.
TEST(Standin, AStopAskedForWhileItStartsEndsIt) {
  tests::TempDir outside;
  struct Case {
    const char* name;
    std::string flags;
    const char* reached;  // the log line after which the stop is asked for
  } cases[] = {
      {"in a long migration", "--migrations=2 --migration-ms=600000", "goose:"},
      {"held after the first migration", "--migrations=2 --migration-ms=1 --hold=" + (outside.path() / "go").string(),
       "OK   00001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin g(c.flags);
    ASSERT_TRUE(g.wait_for_log(c.reached)) << g.log();
    std::ofstream(g.dir / "stop").flush();
    EXPECT_EQ(g.wait_exit(60s), 0) << g.log();
    EXPECT_NE(g.log().find("stop requested"), std::string::npos) << g.log();
    EXPECT_EQ(g.log().find("http server listening"), std::string::npos) << g.log();
    EXPECT_FALSE(fs::exists(g.dir / "stop"));
  }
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

// The status code of a whole reply; 0 when there is none.
int status_of(const std::string& reply) {
  return reply.size() >= 12 && reply.starts_with("HTTP/1.") ? std::atoi(reply.c_str() + 9) : 0;
}

// One request with its header lines (each ending in CR LF) and body.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string key_line(const std::string& key) { return std::string(standin::kControlKeyHeader) + ": " + key + "\r\n"; }

// The scripting routes answer only a request with the key the tests switched them on with: without it, with
// another, from a page of another site (a plain-text POST needs no preflight, and the preflight itself), they
// refuse with 403 and change nothing; the chat page's key is good for its own routes only.
TEST(Standin, TheScriptingRoutesAnswerOnlyTheKeyTheTestsGave) {
  const std::string& key = standin::testing::control_key().key();
  Standin g("--migrations=0 --token=the-credential", {standin::testing::control_env()});
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  auto credential = [&] {
    return standin::testing::round_trip(g.port, request("GET", "/v1/standin/credential", key_line(key)));
  };
  ASSERT_EQ(standin::testing::body_of(credential()), "the-credential");

  // The chat page carries its own key, which it sends on its routes.
  std::string page = standin::testing::round_trip(g.port, request("GET", "/chat/index.html", ""));
  std::string page_key;
  std::ofstream(g.dir / "chat" / "keyed.html") << R"(<meta name="qel-standin-page-key" content="">)";
  std::string keyed = standin::testing::round_trip(g.port, request("GET", "/chat/keyed.html", ""));
  if (auto at = keyed.find("content=\""); at != std::string::npos)
    page_key = keyed.substr(at + 9, keyed.find('"', at + 9) - at - 9);
  ASSERT_GE(page_key.size(), 16u) << keyed;
  EXPECT_NE(page_key, key);
  EXPECT_NE(page.find("<p>chat</p>"), std::string::npos) << page;

  const std::string call = R"({"tool":"terminal","args":{"command":"echo hi"}})";
  const std::string cross_site = "Origin: http://elsewhere.example\r\nContent-Type: text/plain\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no key", request("POST", "/v1/standin/token", "Content-Type: application/json\r\n", "no-key"), 403},
      {"another key", request("POST", "/v1/standin/token", key_line(key + "0"), "another-key"), 403},
      {"an empty key", request("POST", "/v1/standin/token", key_line(""), "empty-key"), 403},
      {"a plain-text POST from another site", request("POST", "/v1/standin/token", cross_site, "cross-site"), 403},
      {"a plain-text call from another site", request("POST", "/v1/standin/call", cross_site, call), 403},
      {"the preflight of another site",
       request("OPTIONS", "/v1/standin/call",
               "Origin: http://elsewhere.example\r\nAccess-Control-Request-Method: POST\r\n"
               "Access-Control-Request-Headers: x-qel-standin-key\r\n"),
       403},
      {"the credential without a key", request("GET", "/v1/standin/credential", ""), 403},
      {"the page key on a route not the page's", request("POST", "/v1/standin/token", key_line(page_key), "page"),
       403},
      {"the page key on a call", request("POST", "/v1/standin/call",
                                         key_line(page_key) + "Content-Type: application/json\r\n", call),
       403},
      {"the key with a body that is not declared JSON",
       request("POST", "/v1/standin/call", key_line(key) + "Content-Type: text/plain\r\n", call), 415},
      {"the page key on the credential", request("GET", "/v1/standin/credential", key_line(page_key)), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = standin::testing::round_trip(g.port, c.request);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_EQ(reply.find("Access-Control-Allow"), std::string::npos) << reply;
  }
  // No refused request changed the credential.
  EXPECT_EQ(standin::testing::body_of(credential()), "the-credential");
}

// Without a key file the scripting routes are off: even a request with a key gets 403, the chat page gets no
// key, and the gateway's own routes answer as before. A key file that others may read, or a short key, stops
// the stand-in before it listens.
TEST(Standin, WithoutAKeyFileTheScriptingRoutesAreOffAndABadOneStopsIt) {
  {
    Standin g("--migrations=0 --token=the-credential");
    ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
    for (const std::string& key : {standin::testing::control_key().key(), std::string()}) {
      std::string reply =
          standin::testing::round_trip(g.port, request("GET", "/v1/standin/credential", key_line(key)));
      EXPECT_EQ(status_of(reply), 403) << reply;
      EXPECT_EQ(reply.find("the-credential"), std::string::npos) << reply;
    }
    std::ofstream(g.dir / "chat" / "keyed.html") << R"(<meta name="qel-standin-page-key" content="">)";
    EXPECT_NE(get(g.port, "/chat/keyed.html").find(R"(content="")"), std::string::npos);
    EXPECT_EQ(status_of(get(g.port, "/healthz")), 200);
  }
  tests::TempDir keys;
  struct Case {
    const char* name;
    std::string key;
    fs::perms perms;
  } cases[] = {
      {"a key others may read", std::string(32, 'k'), fs::perms::owner_read | fs::perms::group_read},
      {"a key others may write", std::string(32, 'k'), fs::perms::owner_read | fs::perms::others_write},
      {"a short key", std::string(standin::kMinControlKey - 1, 'k'), fs::perms::owner_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = keys.path() / "key";
    fs::remove(file);
    std::ofstream(file) << c.key << "\n";
    fs::permissions(file, c.perms);
    Standin g("--migrations=0", {{"QEL_STANDIN_KEY_FILE", file.string()}});
    EXPECT_EQ(g.wait_exit(60s), 2);
    EXPECT_EQ(g.log().find("http server listening"), std::string::npos) << g.log();
  }
  {
    SCOPED_TRACE("a key of the shortest length taken");
    fs::path file = keys.path() / "key";
    fs::remove(file);
    std::ofstream(file) << std::string(standin::kMinControlKey, 'k') << "\n";
    fs::permissions(file, fs::perms::owner_read);
    Standin g("--migrations=0", {{"QEL_STANDIN_KEY_FILE", file.string()}});
    EXPECT_TRUE(g.wait_for_log("http server listening")) << g.log();
  }
}

}  // namespace
