#include "shared/browser/supervise_endpoint.h"

#include <gtest/gtest.h>

#include "shared/browser/testing/test_listener.h"
#include "base/kit/files.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/timings.h"
#include "tests/temp_dir.h"

namespace browser::supervise {
namespace {
using namespace std::chrono_literals;
using testing::Listener;

TEST(ActivePort, Lines) {
  const Endpoint expected{"ws://127.0.0.1:9222/devtools/page/7", 9222};
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {"9222\n/devtools/page/7\n", true},
      {"9222\r\n/devtools/page/7\r\n", true},
      {"  9222 \n\t/devtools/page/7  \n", true},
      {"9222\n/devtools/page/7", true},
      {"+9222\n/devtools/page/7\n", true},
      {"09222\n/devtools/page/7\n", true},
      {"9222\n/devtools/page/7\nmore\nlines\n", true},
      {"0\n/devtools/page/7\n", false},
      {"65536\n/devtools/page/7\n", false},
      {"-1\n/devtools/page/7\n", false},
      {"92a2\n/devtools/page/7\n", false},
      {"+\n/devtools/page/7\n", false},
      {"\n/devtools/page/7\n", false},
      {"9222\n", false},
      {"9222", false},
      {"9222\n   \n", false},
      {"", false},
      // The second line must be a path of the browser's own: nothing can move the address off this computer.
      {"9222\n@198.51.100.7:80/devtools/browser/x\n", false},
      {"9222\n.evil.example/devtools/browser/x\n", false},
      {"9222\n/path/7\n", false},
      {"9222\n/devtools\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_active_port(c.text);
    EXPECT_EQ(got.has_value(), c.reads);
    if (got && c.reads) {
      EXPECT_EQ(*got, expected);
    }
  }
  EXPECT_EQ(parse_active_port("65535\n/devtools/x\n")->port, 65535);
}

class EndpointTest : public runtime::testing::RuntimeTest {
 protected:
  runtime::ScopedTimings fast_{[](runtime::Timings& t) {
    t.supervise.probe_connect = 300ms;
    t.supervise.probe_answer = 300ms;
    t.supervise.close_request = 300ms;
  }};
};

TEST_F(EndpointTest, AFileThatCannotBeReadGivesNothing) {
  tests::TempDir dir;
  EXPECT_FALSE(run(read_active_port(dir.path() / "DevToolsActivePort")));
  ASSERT_TRUE(kit::write_file(dir.path() / "DevToolsActivePort", "9222\n/p\xff\n"));
  EXPECT_FALSE(run(read_active_port(dir.path() / "DevToolsActivePort")));
  ASSERT_TRUE(kit::write_file(dir.path() / "DevToolsActivePort", "9222\n/devtools/browser/x\n"));
  EXPECT_EQ(run(read_active_port(dir.path() / "DevToolsActivePort")),
            (Endpoint{"ws://127.0.0.1:9222/devtools/browser/x", 9222}));
}

TEST_F(EndpointTest, ProbeAnswers) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* what;
    Listener::Script script;
    bool answers;
  } cases[] = {
      {"the key in the body", {{head + R"({"webSocketDebuggerUrl":"ws://x"})"}}, true},
      {"the key split over two reads", {{head + R"({"webSocket)", R"(DebuggerUrl":"ws://x"})"}}, true},
      {"any status line", {{"HTTP/1.1 500 Oops\r\n\r\nwebSocketDebuggerUrl"}}, true},
      {"10,000 bytes without the key", {{head + std::string(10000, 'a') + "webSocketDebuggerUrl"}}, false},
      {"the key within the first 8 KiB of a longer answer", {{head + std::string(8000, 'a') + "webSocketDebuggerUrl" +
                                                              std::string(4000, 'a')}}, true},
      {"an answer that is not HTTP, holding the key", {{"webSocketDebuggerUrl"}}, true},
      {"closed before the key", {{head + "{}"}}, false},
      {"accepts and never answers", {{}, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(c.script);
    auto started = runtime::Clock::now();
    EXPECT_EQ(run(probe_version(listener.port())), c.answers);
    EXPECT_LT(runtime::Clock::now() - started, 2s);
  }
}

TEST_F(EndpointTest, TheProbeSendsExactlyTheVersionRequest) {
  Listener listener({{"HTTP/1.1 200 OK\r\n\r\n{\"webSocketDebuggerUrl\":\"ws://x\"}"}});
  EXPECT_TRUE(run(probe_version(listener.port())));
  EXPECT_EQ(listener.request(), "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                                    "\r\nConnection: close\r\n\r\n");
}

TEST_F(EndpointTest, NothingListeningIsNoAnswer) {
  std::uint16_t port;
  {
    Listener gone({});
    port = gone.port();
  }
  EXPECT_FALSE(run(probe_version(port)));
}

TEST_F(EndpointTest, TheCloseRequestHasATimeLimit) {
  Listener silent({{}, true});  // takes the websocket upgrade and never answers it
  auto started = runtime::Clock::now();
  run(ask_to_close("ws://127.0.0.1:" + std::to_string(silent.port()) + "/devtools/browser/x"));
  EXPECT_LT(runtime::Clock::now() - started, 2s);
  EXPECT_EQ(silent.connections(), 1);
  run(ask_to_close("not an address"));  // nothing to connect to: returns at once
}

}  // namespace
}  // namespace browser::supervise
