// Checks the stand-in gateway behaves as the desktop program expects of its gateway.
#include "peers/gateway/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <algorithm>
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

  // `env`: more of the stand-in's environment (its control key file, say); `open_files`: when not 0, the most
  // descriptors it may hold.
  explicit Standin(const std::string& flags, std::vector<std::pair<std::string, std::string>> env = {},
                   rlim_t open_files = 0) {
    fs::create_directories(dir / "chat");
    std::ofstream(dir / "chat" / "index.html") << "<p>chat</p>";
    pid = fork();
    if (pid == 0) {
      if (open_files != 0) {
        struct rlimit limit = {open_files, open_files};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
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

// One request with its header lines (each ending in CR LF) and body, naming `host` in its Host header.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "", const std::string& host = "127.0.0.1") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string key_line(const std::string& key) { return std::string(standin::kControlKeyHeader) + ": " + key + "\r\n"; }

// The scripting routes answer only a request with the key the tests switched them on with: without it, with
// another, with the key in a chunked body's trailer instead of the header section, from a page of another site (a
// plain-text POST needs no preflight, and the preflight itself), they refuse with 403 and change nothing; the chat
// page's key is good for its own routes only (the credential, page orders and the form's tool calls). A body whose
// fields have the wrong types is refused with 400, not left without an answer.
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
      {"the key in a chunked body's trailer",
       "POST /v1/standin/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
       "\r\nb\r\ntrailer-key\r\n0\r\n" + key_line(key) + "\r\n",
       403},
      {"the page key on the form's call (no link: no answer)",
       request("POST", "/v1/standin/call", key_line(page_key) + "Content-Type: application/json\r\n", call), 200},
      {"a call whose tool is not a text",
       request("POST", "/v1/standin/call", key_line(key) + "Content-Type: application/json\r\n",
               R"({"tool":["terminal"]})"),
       400},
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

// Without a key file the tests' control key opens nothing: even a request with a key gets 403 (the chat page
// still gets its own key, for its own routes), and the gateway's own routes answer as before. A key file that others may read, or a short key, stops
// the stand-in before it listens, and so does a pipe in place of the file, at once (opening it waits for no writer).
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
    std::string page_key = standin::testing::embedded_key(get(g.port, "/chat/keyed.html"));
    EXPECT_GE(page_key.size(), 16u);
    EXPECT_NE(page_key, standin::testing::control_key().key());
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
    SCOPED_TRACE("a pipe in place of the key file");
    fs::path pipe = keys.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    Standin g("--migrations=0", {{"QEL_STANDIN_KEY_FILE", pipe.string()}});
    EXPECT_EQ(g.wait_exit(20s), 2);
    EXPECT_NE(g.log().find("must be a regular file"), std::string::npos) << g.log();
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

// The numbers a scripting request gives are whole numbers within their ranges: a call's `count` from 1 to the
// most calls at once, a wait's `limit_ms` from 0 to the longest wait (a call's, a relay's, a page order's), a
// relay's `port` from 0 to 65535. One under, at and one over each limit; and a negative number, a fraction, one
// written with an exponent, one past 32 bits that would wrap to a small one, a text and null are refused with 400
// before anything runs. Without a link the calls and relays that are taken answer at once.
TEST(Standin, TheNumbersOfARequestAreWholeAndWithinTheirRanges) {
  Standin g("--migrations=0 --token=the-credential", {standin::testing::control_env()});
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  const std::string most = std::to_string(standin::kMostCallsAtOnce);
  const std::string longest = std::to_string(standin::kLongestWait.count());
  const std::string past_longest = std::to_string(standin::kLongestWait.count() + 1);
  struct Case {
    const char* target;
    std::string body;
    int status;
    std::size_t answers = 0;  // of a call taken
  } cases[] = {
      {"/v1/standin/call", R"({"tool":"current_time","count":0})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":1})", 200, 1},
      {"/v1/standin/call", R"({"tool":"current_time"})", 200, 1},
      {"/v1/standin/call", R"({"tool":"current_time","count":)" + std::to_string(standin::kMostCallsAtOnce - 1) + "}",
       200, standin::kMostCallsAtOnce - 1},
      {"/v1/standin/call", R"({"tool":"current_time","count":)" + most + "}", 200, standin::kMostCallsAtOnce},
      {"/v1/standin/call", R"({"tool":"current_time","count":)" + std::to_string(standin::kMostCallsAtOnce + 1) + "}",
       400},
      {"/v1/standin/call", R"({"tool":"current_time","count":-1})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":1.5})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":1.0})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":1e10})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":4294967297})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":18446744073709551617})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":"2"})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","count":null})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":-1})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":0})", 200, 1},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":)" + longest + "}", 200, 1},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":)" + past_longest + "}", 400},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":1e10})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":4294967297})", 400},
      {"/v1/standin/call", R"({"tool":"current_time","limit_ms":"50"})", 400},
      {"/v1/standin/relay", R"({"port":-1})", 400},
      {"/v1/standin/relay", R"({"port":0})", 200},
      {"/v1/standin/relay", R"({"port":65534})", 200},
      {"/v1/standin/relay", R"({"port":65535})", 200},
      {"/v1/standin/relay", R"({"port":65536})", 400},
      {"/v1/standin/relay", R"({"port":4294967297})", 400},
      {"/v1/standin/relay", R"({"port":80.5})", 400},
      {"/v1/standin/relay", R"({"port":8e1})", 400},
      {"/v1/standin/relay", R"({"port":1,"limit_ms":-1})", 400},
      {"/v1/standin/relay", R"({"port":1,"limit_ms":)" + longest + "}", 200},
      {"/v1/standin/relay", R"({"port":1,"limit_ms":)" + past_longest + "}", 400},
      {"/v1/standin/page", R"({"command":"link_up","limit_ms":-1})", 400},
      {"/v1/standin/page", R"({"command":"link_up","limit_ms":0})", 200},
      {"/v1/standin/page", R"({"command":"link_up","limit_ms":)" + past_longest + "}", 400},
      {"/v1/standin/page", R"({"command":"link_up","limit_ms":1e10})", 400},
      {"/v1/standin/page", R"({"command":"link_up","limit_ms":4294967297})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    const std::string reply = standin::testing::round_trip(
        g.port, standin::testing::json_post(g.port, c.target, c.body, standin::testing::control_key().key()), 30s);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    if (status_of(reply) != c.status) continue;
    const auto answer = nlohmann::json::parse(standin::testing::body_of(reply), nullptr, false);
    if (c.status == 400) {
      EXPECT_TRUE(answer.contains("error")) << reply;
    } else if (std::string_view(c.target) == "/v1/standin/call") {
      EXPECT_EQ(answer, nlohmann::json(std::vector<std::nullptr_t>(c.answers, nullptr))) << reply;
    }
  }
  // Nothing refused reached the page: the next order it is given is the first one taken since.
  std::thread asker([&] {
    standin::testing::post(g.port, "/v1/standin/page", R"({"command":"chosen_folder","limit_ms":)" + longest + "}");
  });
  const std::string order = standin::testing::body_of(standin::testing::round_trip(
      g.port, request("GET", "/v1/standin/page/next", key_line(standin::testing::control_key().key()))));
  EXPECT_NE(order.find("chosen_folder"), std::string::npos) << order;
  const auto n = nlohmann::json::parse(order, nullptr, false).value("n", 0);
  standin::testing::post(g.port, "/v1/standin/page/answer?n=" + std::to_string(n), R"({"ok":true,"value":null})");
  asker.join();
}

// A page order takes the answer given with its own number only: an answer whose number is past what the order
// numbers hold (one that would wrap to the order's own), or has more than digits, is not taken, and the order waits
// on for its own.
TEST(Standin, APageOrderTakesOnlyTheAnswerWithItsOwnNumber) {
  Standin g("--migrations=0 --token=the-credential", {standin::testing::control_env()});
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  std::string asked;
  std::thread asker([&] {
    asked = standin::testing::post(g.port, "/v1/standin/page", R"({"command":"link_up","limit_ms":60000})");
  });
  const std::string order = standin::testing::body_of(standin::testing::round_trip(
      g.port, request("GET", "/v1/standin/page/next", key_line(standin::testing::control_key().key()))));
  EXPECT_EQ(nlohmann::json::parse(order, nullptr, false).value("n", 0), 1) << order;
  for (const char* n : {"4294967297", "-4294967295", "1x", "", "1"}) {
    SCOPED_TRACE(n);
    const std::string value = std::string_view(n) == "1" ? "its own" : "not its own";
    std::string reply = standin::testing::post(g.port, std::string("/v1/standin/page/answer?n=") + n,
                                               R"({"ok":true,"value":")" + value + R"("})");
    EXPECT_EQ(status_of(reply), 200) << reply;
  }
  asker.join();
  EXPECT_EQ(standin::testing::body_of(asked), R"({"ok":true,"value":"its own"})") << asked;
}

// The user the stand-in runs as is known as such whether it connects from an IPv4 socket or from an IPv6 one to the
// IPv4-mapped loopback (::ffff:127.0.0.1), which the kernel's socket diagnostics name in the mapped form: either
// way it gets the chat page with its key, the page's own routes and the phones' routes.
TEST(Standin, ThisUserIsKnownOverAnIpv4MappedSocketToo) {
  Standin g("--migrations=0 --token=the-credential");
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  std::ofstream(g.dir / "chat" / "index.html") << R"(<meta name="qel-standin-page-key" content="">)";
  const std::string page_key = standin::testing::page_key(g.port);
  ASSERT_GE(page_key.size(), 16u);
  const std::string json = "Content-Type: application/json\r\n";
  for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    auto reply = [&](const std::string& text) { return standin::testing::round_trip(g.port, text, 30s, address); };
    EXPECT_EQ(standin::testing::embedded_key(reply(request("GET", "/chat/", ""))), page_key);
    std::string credential = reply(request("GET", "/v1/standin/credential", key_line(page_key)));
    EXPECT_EQ(standin::testing::body_of(credential), "the-credential") << credential;
    std::string call = reply(request("POST", "/v1/standin/call", key_line(page_key) + json, R"({"tool":"current_time"})"));
    EXPECT_EQ(standin::testing::body_of(call), "[null]") << call;
    std::string echo = reply(request("POST", "/v1/echo", "Authorization: Bearer the-credential\r\n" + json, "{}"));
    EXPECT_EQ(status_of(echo), 200) << echo;
  }
}

// The chat folder serves its own regular files and nothing else: not a file named by an absolute path or by `..`,
// not a folder, not what a link leads to outside the folder, not a pipe (which would hold the answer).
TEST(Standin, TheChatFolderServesOnlyItsOwnRegularFiles) {
  Standin g("--migrations=0");
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  const fs::path chat = g.dir / "chat";
  const std::string secret = "the person's own words";
  std::ofstream(g.dir / "secret.txt") << secret;
  fs::create_directories(chat / "sub");
  std::ofstream(chat / "sub" / "page.html") << "<p>inner</p>";
  fs::create_symlink("sub/page.html", chat / "in.html");
  fs::create_symlink(g.dir / "secret.txt", chat / "out.html");
  fs::create_symlink(g.dir, chat / "up");
  ASSERT_EQ(::mkfifo((chat / "pipe.html").c_str(), 0600), 0);
  struct Case {
    std::string target;
    int status;
    std::string body;  // what a 200 reply holds
  } cases[] = {
      {"/chat/", 200, "<p>chat</p>"},
      {"/chat/index.html?x=1", 200, "<p>chat</p>"},
      {"/chat/sub/page.html", 200, "<p>inner</p>"},
      {"/chat/in.html", 200, "<p>inner</p>"},
      {"/chat/" + (g.dir / "secret.txt").string(), 404, ""},
      {"/chat//etc/hostname", 404, ""},
      {"/chat/../secret.txt", 404, ""},
      {"/chat/sub/../../secret.txt", 404, ""},
      {"/chat/out.html", 404, ""},
      {"/chat/up/secret.txt", 404, ""},
      {"/chat/sub", 404, ""},
      {"/chat/sub/", 404, ""},
      {"/chat/pipe.html", 404, ""},
      {"/chat/missing.html", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string reply = standin::testing::round_trip(g.port, request("GET", c.target, ""), 20s);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    if (c.status == 200) {
      EXPECT_EQ(standin::testing::body_of(reply), c.body);
    }
    EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
  }
}

// Only a request that names this server by a loopback name and its port (or by a loopback name alone, as the
// desktop's health request does) is answered, on every route; a page that rebinds a name of its own to 127.0.0.1
// sends that name and gets 421, and so does a request with no Host or two of them.
TEST(Standin, OnlyARequestForItsOwnLoopbackAddressIsAnswered) {
  const std::string& key = standin::testing::control_key().key();
  Standin g("--migrations=0 --token=the-credential", {standin::testing::control_env()});
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  const std::string port = std::to_string(g.port);
  struct Host {
    std::string line;  // the Host lines of the request
    bool answered;
  } hosts[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"Host: LocalHost:" + port + "\r\n", true},
      {"Host: [::1]:" + port + "\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: evil.example:" + port + "\r\n", false},
      {"Host: evil.example\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(g.port + 1) + "\r\n", false},
      {"Host: 127.0.0.1:0" + port + "\r\n", false},
      {"Host: 127.0.0.2:" + port + "\r\n", false},
      {"Host: localhost.:" + port + "\r\n", false},
      {"Host: [::1]:" + port + "x\r\n", false},
      {"", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n", false},
  };
  struct Route {
    std::string method, target, headers;
  } routes[] = {
      {"GET", "/healthz", ""},
      {"GET", "/chat/", ""},
      {"GET", "/v1/standin/credential", key_line(key)},
      {"GET", "/v1/chat/chats", "Authorization: Bearer the-credential\r\n"},
  };
  for (const auto& h : hosts) {
    for (const auto& r : routes) {
      SCOPED_TRACE(h.line + r.target);
      std::string reply = standin::testing::round_trip(
          g.port, r.method + " " + r.target + " HTTP/1.1\r\n" + h.line + "Connection: close\r\n" + r.headers + "\r\n");
      EXPECT_EQ(status_of(reply), h.answered ? 200 : 421) << reply;
      if (!h.answered) {
        EXPECT_EQ(reply.find("the-credential"), std::string::npos) << reply;
      }
    }
  }
}

// A request must arrive whole within the time limit, and the stand-in serves a bounded number of connections at
// once: connections that each send part of a request and then nothing (more of them than it has descriptors) do
// not keep /healthz from an answer. An accept that fails (out of descriptors) is tried again after a pause, not the
// end of serving.
TEST(Standin, RequestsThatNeverFinishDoNotHoldIt) {
  struct Case {
    const char* name;
    std::string flags;
    bool wait_for_accept_error;  // then close the partial connections before asking
  } cases[] = {
      {"partial requests past the time limit", "--migrations=0 --request-ms=200 --connections=16", false},
      {"out of descriptors", "--migrations=0 --request-ms=60000 --connections=1000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin g(c.flags, {}, 64);
    ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> partial;
    for (int i = 0; i < 100; ++i) {
      auto& s = partial.emplace_back(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), g.port}, ec);
      ASSERT_FALSE(ec) << ec.message();
      boost::asio::write(s, boost::asio::buffer(std::string("GET /healthz HTTP/1.1\r\n")), ec);
    }
    if (c.wait_for_accept_error) {
      ASSERT_TRUE(g.wait_for_log("cannot accept a connection")) << g.log();
      partial.clear();
    }
    std::string health = standin::testing::round_trip(g.port, request("GET", "/healthz", ""), 30s);
    EXPECT_EQ(status_of(health), 200) << health << g.log();
  }
}

// At most --connections are served at once: with that many held (the log says so), the next connection waits to
// be accepted and is served as soon as one of them ends.
TEST(Standin, ServesAtMostItsConnectionsAtOnce) {
  Standin g("--migrations=0 --request-ms=60000 --connections=4");
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> partial;
  auto hold_one = [&] {
    auto& s = partial.emplace_back(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), g.port}, ec);
    boost::asio::write(s, boost::asio::buffer(std::string("GET /healthz HTTP/1.1\r\n")), ec);
  };
  for (int i = 0; i < 4; ++i) hold_one();
  ASSERT_TRUE(g.wait_for_log("serving 4 connections")) << g.log();
  // The next one waits in the queue; closing one of the held ones lets it in.
  boost::asio::ip::tcp::socket health(io);
  health.connect({boost::asio::ip::make_address("127.0.0.1"), g.port});
  boost::asio::write(health, boost::asio::buffer(request("GET", "/healthz", "")));
  partial.front().close();
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(health, boost::asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(status_of(reply), 200) << reply << g.log();
}

// A body is read up to its limit on the scripting routes (1 MiB): one at the limit is taken, one byte more gets 413
// and changes nothing, whether its length is declared or it comes in chunks.
TEST(Standin, ABodyPastItsLimitIsRefused) {
  const std::string& key = standin::testing::control_key().key();
  Standin g("--migrations=0 --token=the-credential", {standin::testing::control_env()});
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  const std::size_t limit = 1u << 20;
  auto credential = [&] {
    return standin::testing::body_of(
        standin::testing::round_trip(g.port, request("GET", "/v1/standin/credential", key_line(key))));
  };
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{limit - 1, 200}, {limit, 200}, {limit + 1, 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string token(c.size, static_cast<char>('a' + c.size % 3));
    std::string reply = standin::testing::round_trip(g.port, request("POST", "/v1/standin/token", key_line(key), token));
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 200);
    EXPECT_EQ(credential() == token, c.status == 200);
  }
  // A chunked body is held to the same limit, whatever its chunks.
  const std::string half(limit / 2 + 1, 'c');
  std::ostringstream chunked;
  chunked << "POST /v1/standin/token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" << key_line(key)
          << "Transfer-Encoding: chunked\r\n\r\n" << std::hex << half.size() << "\r\n" << half << "\r\n"
          << half.size() << "\r\n" << half << "\r\n0\r\n\r\n";
  std::string reply = standin::testing::round_trip(g.port, chunked.str());
  EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 200);
  EXPECT_NE(credential(), half + half);
}

// The desktop's side of the link, as far as these tests need it: authenticates on /v1/link and reads what the
// stand-in sends there.
class LinkClient {
 public:
  LinkClient(std::uint16_t port, const std::string& token) {
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/link", ec);
    nlohmann::json hello = {{"type", "authenticate"}, {"token", token}, {"runs", nlohmann::json::array()}};
    if (!ec) ws_.write(boost::asio::buffer(hello.dump()), ec);
    up_ = !ec && next().find("linked") != std::string::npos;
  }
  bool up() const { return up_; }
  // The next text the stand-in sends; "" when the link ends.
  std::string next() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    return ec ? "" : boost::beast::buffers_to_string(buffer.data());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  bool up_ = false;
};

// As `scripts/run` starts it (no key file): the chat page's own routes answer the page key from the user this
// stand-in runs as, and nobody else. The page key is in the chat page for this user only; with it this user's
// form call reaches the link and the credential is handed over, while the same requests from another user,
// without the key, with another site's Host or as a plain-text POST are refused and reach nothing.
TEST(Standin, TheChatPagesRoutesAnswerOnlyTheUserItRunsAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  using standin::testing::kNobody;
  Standin g("--migrations=0 --token=the-credential");
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  const std::string host = "127.0.0.1:" + std::to_string(g.port);
  std::ofstream(g.dir / "chat" / "index.html") << R"(<meta name="qel-standin-page-key" content="">)";
  const std::string keyed = request("GET", "/chat/", "", "", host);
  const std::string page_key = standin::testing::embedded_key(standin::testing::round_trip(g.port, keyed));
  ASSERT_GE(page_key.size(), 16u);
  EXPECT_EQ(standin::testing::page_key(g.port), page_key);
  std::string elsewhere = standin::testing::round_trip_as(kNobody, g.port, keyed);
  EXPECT_EQ(status_of(elsewhere), 200) << elsewhere;
  EXPECT_EQ(standin::testing::embedded_key(elsewhere), "") << elsewhere;

  LinkClient link(g.port, "the-credential");
  ASSERT_TRUE(link.up());
  const std::string body = R"({"tool":"current_time","limit_ms":50})";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string call = request("POST", "/v1/standin/call", key_line(page_key) + json, body, host);
  struct Case {
    const char* name;
    uid_t user;  // 0: this one
    std::string request;
    int status;
  } cases[] = {
      {"the form's call from another user", kNobody, call, 403},
      {"the call without the key", 0, request("POST", "/v1/standin/call", json, body, host), 403},
      {"the call with another key", 0, request("POST", "/v1/standin/call", key_line(page_key + "0") + json, body, host),
       403},
      {"the call for another site's name", 0,
       request("POST", "/v1/standin/call", key_line(page_key) + json, body, "evil.example:" + std::to_string(g.port)),
       421},
      {"a plain-text call from another site", 0,
       request("POST", "/v1/standin/call", "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", body, host),
       403},
      {"a plain-text call with the key", 0,
       request("POST", "/v1/standin/call", key_line(page_key) + "Content-Type: text/plain\r\n", body, host), 415},
      {"the credential for another user", kNobody,
       request("GET", "/v1/standin/credential", key_line(page_key), "", host), 403},
      {"page orders for another user", kNobody, request("GET", "/v1/standin/page/next", key_line(page_key), "", host),
       403},
      {"a tests' route with the page key", 0,
       request("POST", "/v1/standin/send", key_line(page_key) + json, R"({"type":"open"})", host), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.user == 0 ? standin::testing::round_trip(g.port, c.request)
                                    : standin::testing::round_trip_as(c.user, g.port, c.request);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_EQ(reply.find("the-credential"), std::string::npos) << reply;
  }
  // This user's form call reaches the link, and it is the first thing that did: nothing refused opened a call.
  std::string answer = standin::testing::round_trip(g.port, call);
  EXPECT_EQ(status_of(answer), 200) << answer;
  std::string opened = link.next();
  EXPECT_NE(opened.find(R"("ticket":"call-1")"), std::string::npos) << opened;
  std::string credential =
      standin::testing::round_trip(g.port, request("GET", "/v1/standin/credential", key_line(page_key), "", host));
  EXPECT_EQ(standin::testing::body_of(credential), "the-credential") << credential;
}

// The text of an upgrade request to the websocket at `target`, with `headers` (each line ending in CR LF).
std::string upgrade(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers +
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// `text` as a client's websocket frame (masked, as a client's must be).
std::string text_frame(const std::string& text) {
  std::string frame = "\x81";
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// Waits until `done` holds, at most a minute (a loaded machine may be slow); whether it did.
template <class Done>
bool eventually(Done done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

// A link socket must authenticate within the request time limit, and a refused one ends within it too (the stand-in
// waits for no Close reply past it): one that sends nothing after the upgrade, one with another credential, one
// whose first message is not JSON, a stream socket with no call waiting for it; while one that authenticated stays
// open past it and still takes calls.
TEST(Standin, ALinkThatDoesNotAuthenticateInTimeIsClosed) {
  Standin g("--migrations=0 --request-ms=300 --token=the-credential", {standin::testing::control_env()});
  ASSERT_TRUE(g.wait_for_log("http server listening")) << g.log();
  LinkClient link(g.port, "the-credential");
  ASSERT_TRUE(link.up());
  struct Case {
    const char* name;
    std::string target;
    std::string first;  // the first message, none when empty
  } cases[] = {
      {"silent", "/v1/link", ""},
      {"another credential", "/v1/link", R"({"type":"authenticate","token":"another","runs":[]})"},
      {"not JSON", "/v1/link", "hello"},
      {"a stream with no call waiting", "/v1/link/stream?ticket=none",
       R"({"type":"authenticate","token":"the-credential"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asked = std::chrono::steady_clock::now();
    std::string reply = standin::testing::round_trip(g.port, upgrade(c.target), 30s, "127.0.0.1",
                                                     c.first.empty() ? "" : text_frame(c.first));
    EXPECT_EQ(status_of(reply), 101) << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the socket was held";
    if (!c.first.empty()) {
      EXPECT_NE(reply.find("\x88\x02\x03\xf0"), std::string::npos) << "no Close frame (policy)";
    }
  }
  std::string answer = standin::testing::post(g.port, "/v1/standin/call", R"({"tool":"current_time","limit_ms":50})");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(link.next().find(R"("ticket":"call-1")"), std::string::npos);
}

// An in-process stand-in with the credential "tok", its scripting routes on with the tests' control key, and
// `limits`, listening; it serves once start_thread() is called.
std::unique_ptr<standin::Server> in_process(const standin::Limits& limits) {
  standin::Config config;
  config.options.silent = true;
  config.options.token = "tok";
  config.limits = limits;
  auto server = std::make_unique<standin::Server>(standin::testing::with_control(config), false);
  EXPECT_EQ(server->error(), "");
  return server;
}

const std::string kLiveUpgrade = upgrade("/v1/ws");

// Each case's request (`request`), sent as its case's user (`user`, 0: this process's own): another user's from a
// child forked when this is made, while the process still has one thread, whose connection waits to be accepted;
// this user's when its reply is asked for.
class RequestsAs {
 public:
  template <class Case, std::size_t N>
  RequestsAs(std::uint16_t port, const Case (&cases)[N]) : port_(port) {
    for (const Case& c : cases) {
      requests_.push_back(c.request);
      others_.push_back(c.user == 0 ? nullptr
                                    : std::make_unique<standin::testing::RoundTripAs>(c.user, port, c.request, 30s));
    }
  }
  std::string reply(std::size_t i) {
    return others_[i] ? others_[i]->reply() : standin::testing::round_trip(port_, requests_[i], 30s);
  }

 private:
  std::uint16_t port_;
  std::vector<std::string> requests_;
  std::vector<std::unique_ptr<standin::testing::RoundTripAs>> others_;
};

// The phones' routes and their live socket answer only the user the stand-in runs as: another user's request to
// an HTTP route or its upgrade to /v1/ws gets 403 and nothing of it is recorded, while this user's same requests
// are served and recorded. This user's live socket that never authenticates is closed after the request time
// limit.
TEST(Standin, ThePhonesRoutesAnswerOnlyTheUserItRunsAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  using standin::testing::kNobody;
  standin::Limits limits;
  limits.request_time = 300ms;
  auto server = in_process(limits);
  const std::string echo =
      request("POST", "/v1/echo", "Authorization: Bearer tok\r\nContent-Type: application/json\r\n", R"({"a":1})");
  struct Case {
    const char* name;
    uid_t user;  // 0: this one
    std::string request;
    int status;
    std::size_t requests;  // recorded after it
    int live_accepted;     // after it
  } cases[] = {
      {"a phone route for another user", kNobody, echo, 403, 0, 0},
      {"the live socket for another user", kNobody, kLiveUpgrade, 403, 0, 0},
      {"a phone route for this user", 0, echo, 200, 1, 0},
      {"a silent live socket of this user", 0, kLiveUpgrade, 101, 1, 1},
  };
  RequestsAs sent(server->port(), cases);
  server->start_thread();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto asked = std::chrono::steady_clock::now();
    std::string reply = sent.reply(i);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the connection was held";
    EXPECT_EQ(server->phones().requests().size(), c.requests);
    EXPECT_EQ(server->phones().live_sockets_accepted(), c.live_accepted);
    EXPECT_TRUE(server->phones().live_frames().empty());
  }
}

// Sends `texts` on a live socket of the stand-in at `port`, then ends it with a Close frame.
void send_live(std::uint16_t port, const std::vector<std::string>& texts) {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1", "/v1/ws");
  for (const auto& text : texts) ws.write(boost::asio::buffer(text));
  ws.close(boost::beast::websocket::close_code::normal);
}

// Entries recorded against the limits kRecordLimits (one under, at, one over the count and the size), and how many
// of the newest are kept.
const standin::RecordLimits kRecordLimits = {3, 200};
const struct RecordCase {
  const char* name;
  std::vector<std::size_t> sizes;  // of the entries sent, in bytes
  std::size_t kept;                // the newest entries kept
} kRecordCases[] = {
    {"one under the count", {50, 50}, 2},
    {"at the count", {50, 50, 50}, 3},
    {"one over the count", {50, 50, 50, 50}, 3},
    {"one byte under the size", {100, 99}, 2},
    {"at the size", {100, 100}, 2},
    {"one byte over the size", {100, 101}, 1},
    {"one entry at the size", {200}, 1},
    {"one entry over the size", {201}, 0},
};

// What the phones' routes record stays within its limits, for the requests and for the live frames each: the
// newest entries, at most a count of them within a size in bytes, at the limits (one under, at, one over); an entry
// larger than the size alone is not kept.
TEST(Standin, ThePhonesRecordsKeepTheNewestWithinTheirLimits) {
  standin::Limits limits;
  limits.phone_records = kRecordLimits;
  const std::string authorization = "Bearer tok", type = "application/json";
  // What a recorded request holds besides its body.
  const std::size_t overhead = standin::PhoneRequest{"POST", "/v1/echo", authorization, type, true, ""}.bytes();
  for (const auto& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    auto server = in_process(limits);
    server->start_thread();
    std::vector<std::string> bodies, texts;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      bodies.emplace_back(c.sizes[i] - overhead, static_cast<char>('a' + i));
      texts.emplace_back(c.sizes[i], static_cast<char>('a' + i));
      std::string reply = standin::testing::round_trip(
          server->port(),
          request("POST", "/v1/echo", "Authorization: " + authorization + "\r\nContent-Type: " + type + "\r\n",
                  bodies.back()));
      EXPECT_EQ(status_of(reply), 200) << reply;
    }
    send_live(server->port(), texts);
    for (auto end = std::chrono::steady_clock::now() + 60s;
         server->phones().live_close_frames() == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->phones().live_close_frames(), 1);
    std::vector<std::string> recorded;
    for (const auto& seen : server->phones().requests()) recorded.push_back(seen.body);
    EXPECT_EQ(recorded, std::vector<std::string>(bodies.end() - static_cast<std::ptrdiff_t>(c.kept), bodies.end()));
    EXPECT_EQ(server->phones().live_frames(),
              std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(c.kept), texts.end()));
  }
}

// A websocket client of the stand-in at `port`, as the program's clients open one (no Origin); a read gives up
// after a minute.
class Socket {
 public:
  Socket(std::uint16_t port, const std::string& target) {
    boost::system::error_code ec;
    ws_.next_layer().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    up_ = !ec;
  }
  bool up() const { return up_; }
  bool send(const std::string& text) {
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  // The next text; empty with `close_code` set when the stand-in closed the socket instead (-1: it failed).
  std::string next() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Read asynchronously: the time limit holds for asynchronous reads only.
    ws_.next_layer().expires_after(60s);
    ws_.async_read(buffer, [&ec](boost::system::error_code e, std::size_t) { ec = e; });
    io_.restart();
    io_.run();
    if (!ec) return boost::beast::buffers_to_string(buffer.data());
    close_code = ec == boost::beast::websocket::error::closed ? ws_.reason().code : -1;
    return "";
  }
  // Ends the socket with a Close frame and waits for the stand-in's.
  void close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  int close_code = 0;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  bool up_ = false;
};

// `head` (a JSON object's text without its closing brace) with a "pad" field that makes the whole `size` bytes.
std::string padded(const std::string& head, std::size_t size) {
  const std::string tail = R"(,"pad":""})";
  std::string text = head + tail;
  text.insert(text.size() - 2, size - text.size(), 'p');
  return text;
}

// What a socket may send before it authenticates is bounded: a first message within the limit is judged and
// recorded (a link with the credential is linked, a stream with no call waiting is refused, a live socket's is
// recorded); one byte over it closes the socket as too big, and nothing of it is kept.
TEST(Standin, AFirstMessagePastItsLimitClosesTheSocket) {
  const std::size_t limit = 300;
  standin::Limits limits;
  limits.first_message_bytes = limit;
  auto server = in_process(limits);
  server->start_thread();
  struct Route {
    const char* target;
    std::string head;  // the authentication, padded to each size
    std::function<std::vector<std::string>()> recorded;
  } routes[] = {
      {"/v1/link", R"({"type":"authenticate","token":"tok","runs":[])",
       [&] { return server->hub().snapshot_now().link_authentications; }},
      {"/v1/link/stream?ticket=none", R"({"type":"authenticate","token":"tok")",
       [&] { return server->hub().snapshot_now().stream_authentications; }},
      {"/v1/ws", R"({"source":"chat","token":"tok","type":"authenticate")",
       [&] { return server->phones().live_frames(); }},
  };
  for (const auto& route : routes) {
    for (std::size_t size : {limit - 1, limit, limit + 1}) {
      SCOPED_TRACE(std::string(route.target) + " " + std::to_string(size));
      const std::string text = padded(route.head, size);
      ASSERT_EQ(text.size(), size);
      Socket socket(server->port(), route.target);
      ASSERT_TRUE(socket.up());
      ASSERT_TRUE(socket.send(text));
      auto kept = [&] { return std::ranges::count(route.recorded(), text) == 1; };
      if (size > limit) {
        EXPECT_EQ(socket.next(), "");
        EXPECT_EQ(socket.close_code, boost::beast::websocket::close_code::too_big);
        EXPECT_FALSE(kept());
      } else if (route.target == std::string("/v1/ws")) {
        EXPECT_TRUE(eventually(kept));
      } else {
        std::string reply = socket.next();
        EXPECT_TRUE(kept());
        if (route.target == std::string("/v1/link")) {
          EXPECT_NE(reply.find("linked"), std::string::npos) << reply;
        } else {
          EXPECT_EQ(socket.close_code, boost::beast::websocket::close_code::policy_error);
        }
      }
    }
  }
}

// What the link side records (first messages on /v1/link and /v1/link/stream, stream targets, `refused` texts)
// stays within its limits: the newest entries, at most a count of them within a size in bytes, at the limits (one under, at, one
// over); an entry larger than the size alone is not kept.
TEST(Standin, TheLinksRecordsKeepTheNewestWithinTheirLimits) {
  standin::Limits limits;
  limits.link_records = kRecordLimits;
  for (const auto& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    auto server = in_process(limits);
    server->start_thread();
    std::vector<std::string> texts, targets;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      texts.emplace_back(c.sizes[i], static_cast<char>('a' + i));
      targets.push_back("/v1/link/stream?ticket=t" + std::to_string(i));
      for (const std::string& target : {std::string("/v1/link"), targets.back()}) {
        Socket socket(server->port(), target);
        ASSERT_TRUE(socket.up());
        ASSERT_TRUE(socket.send(texts.back()));
        EXPECT_EQ(socket.next(), "");  // refused: not an authentication
        EXPECT_EQ(socket.close_code, boost::beast::websocket::close_code::policy_error);
      }
    }
    auto newest = [](const std::vector<std::string>& all, std::size_t n) {
      return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    };
    auto first = server->hub().snapshot_now();
    EXPECT_EQ(first.link_authentications, newest(texts, c.kept));
    EXPECT_EQ(first.stream_authentications, newest(texts, c.kept));
    EXPECT_EQ(first.stream_targets, newest(targets, kRecordLimits.entries));
    // The `refused` texts an authenticated link sends are kept the same way.
    std::vector<std::string> refusals;
    Socket link(server->port(), "/v1/link");
    ASSERT_TRUE(link.send(R"({"type":"authenticate","token":"tok","runs":[]})"));
    EXPECT_NE(link.next().find("linked"), std::string::npos);
    for (std::size_t size : c.sizes) {
      refusals.push_back(padded(R"({"type":"refused","ticket":"none")", size));
      ASSERT_TRUE(link.send(refusals.back()));
    }
    link.close();  // after the texts: the link is down once they are all read
    ASSERT_TRUE(eventually([&] { return server->hub().snapshot_now().open_links == 0; }));
    EXPECT_EQ(server->hub().snapshot_now().refused, newest(refusals, c.kept));
  }
}

// A websocket upgrade (the link's, the live socket's) is refused with 403 when it carries an Origin other than the
// stand-in's own (http:// and a loopback name with its port), so a web page cannot open one; without an Origin, as
// the program's own clients send it, or with the stand-in's own, it is accepted.
TEST(Standin, AWebsocketFromAnotherOriginIsRefused) {
  standin::Limits limits;
  limits.request_time = 300ms;  // the accepted sockets, silent, end then
  auto server = in_process(limits);
  server->start_thread();
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string origin;  // the Origin lines
    int status;
  } cases[] = {
      {"", 101},
      {"Origin: http://127.0.0.1:" + port + "\r\n", 101},
      {"Origin: http://localhost:" + port + "\r\n", 101},
      {"Origin: http://[::1]:" + port + "\r\n", 101},
      {"Origin: https://evil.example\r\n", 403},
      {"Origin: http://evil.example:" + port + "\r\n", 403},
      {"Origin: http://127.0.0.1\r\n", 403},
      {"Origin: http://127.0.0.1:" + std::to_string(server->port() + 1) + "\r\n", 403},
      {"Origin: https://127.0.0.1:" + port + "\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: http://127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 403},
  };
  int live_accepted = 0;
  for (const std::string target : {"/v1/link", "/v1/ws"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(target + " " + c.origin);
      std::string reply = standin::testing::round_trip(server->port(), upgrade(target, c.origin), 30s);
      EXPECT_EQ(status_of(reply), c.status) << reply;
      if (target == "/v1/ws" && c.status == 101) ++live_accepted;
      EXPECT_EQ(server->phones().live_sockets_accepted(), live_accepted);
    }
  }
}

// A live socket (/v1/ws) keeps the request time limit until it authenticates with the credential: one whose first
// message is not an authentication, or one with another credential, is closed then (what it sent is recorded),
// while one that authenticated stays open past it and still gets what is pushed.
TEST(Standin, ALiveSocketThatDoesNotAuthenticateInTimeIsClosed) {
  standin::Limits limits;
  limits.request_time = 300ms;
  auto server = in_process(limits);
  server->start_thread();
  Socket authenticated(server->port(), "/v1/ws");
  ASSERT_TRUE(authenticated.up());
  const std::string hello = R"({"source":"chat","token":"tok","type":"authenticate"})";
  ASSERT_TRUE(authenticated.send(hello));
  ASSERT_TRUE(eventually([&] { return server->phones().live_frames().size() == 1; }));
  const std::string texts[] = {R"({"topic":"x","type":"subscribe"})",
                               R"({"source":"chat","token":"another","type":"authenticate"})",
                               R"({"source":"chat","token":["tok"],"type":"authenticate"})"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto asked = std::chrono::steady_clock::now();
    std::string reply = standin::testing::round_trip(server->port(), kLiveUpgrade, 30s, "127.0.0.1", text_frame(text));
    EXPECT_EQ(status_of(reply), 101) << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the socket was held";
    EXPECT_EQ(server->phones().live_frames().back(), text);
  }
  server->phones().push("still here");
  EXPECT_EQ(authenticated.next(), "still here");
}

// Who is answered is judged from the header section before any body is read: a request for another site's Host
// gets 421, another user's request to a phones' route 403, a request from a page of another site (its Origin) 403
// on every route, and this user's request to a phones' route without the credential 401, as soon as their header
// ends, whatever the length they declare; a refused body that is sent is thrown away, never recorded. Only this
// user's requests to the phones' routes with the credential take the phones' body limit (one under, at, one over
// it), and the scripting routes refuse a request without their key before its body. The chat page's own Origin (a
// loopback name with the port) and none at all, as the program sends, are served as before.
TEST(Standin, TheHeaderIsJudgedBeforeAnyBodyIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  using standin::testing::kNobody;
  const std::size_t limit = 1000;
  standin::Limits limits;
  limits.phone_body_bytes = limit;
  auto server = in_process(limits);
  const std::string port = std::to_string(server->port());
  const std::string echo = "Authorization: Bearer tok\r\nContent-Type: application/json\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string another_site = "Origin: https://evil.example\r\n";
  const std::string wrong_token = "Authorization: Bearer not-the-token\r\n";
  const std::string call = key_line(standin::testing::control_key().key()) + json;
  // A request whose header declares `length` bytes of body, followed by `body` (none: only the header is sent).
  auto declared = [](const std::string& target, const std::string& headers, std::size_t length,
                     const std::string& host = "127.0.0.1") {
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto json_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'j') + "\""; };
  struct Case {
    const char* name;
    uid_t user;  // 0: this one
    std::string request;
    int status;
  } cases[] = {
      {"this user, one under the phones' limit", 0, request("POST", "/v1/echo", echo, json_of(limit - 1)), 200},
      {"this user, at the phones' limit", 0, request("POST", "/v1/echo", echo, json_of(limit)), 200},
      {"this user, one over the phones' limit", 0, declared("/v1/echo", echo, limit + 1), 413},
      {"another user, at the phones' limit", kNobody, declared("/v1/echo", echo, limit), 403},
      {"another user, one over the phones' limit", kNobody, declared("/v1/echo", echo, limit + 1), 403},
      {"another user, the live socket's route", kNobody, declared("/v1/ws", "", limit), 403},
      {"another site, at the phones' limit", 0, declared("/v1/echo", echo, limit, "evil.example"), 421},
      {"another site, one over the phones' limit", 0, declared("/v1/echo", echo, limit + 1, "evil.example"), 421},
      {"another site, past the body limit", 0, declared("/healthz", "", (1u << 20) + 1, "evil.example"), 421},
      {"a scripting route without its key", 0,
       declared("/v1/standin/token", "Content-Type: application/json\r\n", 1u << 20), 403},
      {"another site's page, a phones' route with the credential", 0,
       declared("/v1/chat/uploads", echo + another_site, limit), 403},
      {"another site's page, one over the phones' limit", 0, declared("/v1/echo", echo + another_site, limit + 1), 403},
      {"another site's page, a scripting route with its key", 0,
       declared("/v1/standin/call", call + another_site, 1u << 10), 403},
      {"another site's page, past the body limit", 0, declared("/healthz", another_site, (1u << 20) + 1), 403},
      {"another site's page, its body sent", 0, request("POST", "/v1/echo", echo + another_site, json_of(limit)), 403},
      {"a page with a null Origin", 0, declared("/v1/echo", echo + "Origin: null\r\n", limit), 403},
      {"a page of this host at another port", 0,
       declared("/v1/echo", echo + "Origin: http://127.0.0.1:" + std::to_string(server->port() + 1) + "\r\n", limit),
       403},
      {"no credential, at the phones' limit", 0, declared("/v1/chat/uploads", json, limit), 401},
      {"another credential, one over the phones' limit", 0, declared("/v1/chat/uploads", wrong_token, limit + 1), 401},
      {"another credential, its body sent", 0, request("POST", "/v1/echo", wrong_token + json, json_of(limit)), 401},
      {"the chat page's own origin, at the phones' limit", 0,
       request("POST", "/v1/echo", echo + "Origin: http://127.0.0.1:" + port + "\r\n", json_of(limit)), 200},
      {"the chat page's own origin by name, one under the phones' limit", 0,
       request("POST", "/v1/echo", echo + "Origin: http://localhost:" + port + "\r\n", json_of(limit - 1)), 200},
      {"the chat page's own origin, a scripting route with its key", 0,
       request("POST", "/v1/standin/call", call + "Origin: http://127.0.0.1:" + port + "\r\n",
               R"({"tool":"current_time","limit_ms":0})"),
       200},
      {"no Origin, a scripting route with its key", 0,
       request("POST", "/v1/standin/call", call, R"({"tool":"current_time","limit_ms":0})"), 200},
  };
  RequestsAs sent(server->port(), cases);
  server->start_thread();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string reply = sent.reply(i);
    EXPECT_EQ(status_of(reply), c.status) << reply;
  }
  // The requests served (four) and those refused for their credential (three), these without their bodies.
  const auto recorded = server->phones().requests();
  EXPECT_EQ(recorded.size(), 7u);
  for (const auto& seen : recorded) {
    SCOPED_TRACE(seen.authorization);
    EXPECT_EQ(seen.body.empty(), seen.authorization != "Bearer tok");
  }
}

}  // namespace
