// The chat page's tool form in Debian's headless shell, served by an in-process stand-in gateway whose link a small
// desktop of the test's own answers: how the form shows each answer, and what it says once the gateway is gone.
// And its Link row, the page given a bridge the test holds: what it shows whatever order the link's events and the
// answers to the page's questions reach it in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime/testing/runtime_fixture.h"
#include "peers/gateway/server.h"
#include "shared/browser/live_browser.h"
#include "shared/browser/page.h"
#include "shared/browser/testing/real_browser.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using browser::testing::RealBrowser;
using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The desktop's side of the link, as far as the form needs it: it authenticates on /v1/link and answers every call
// the stand-in opens with the answer set last, on a thread of its own until the link ends.
class AnsweringDesktop {
 public:
  AnsweringDesktop(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    boost::system::error_code ec;
    link_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (!ec) link_.handshake("127.0.0.1", "/v1/link", ec);
    nlohmann::json hello = {{"type", "authenticate"}, {"token", token_}, {"runs", nlohmann::json::array()}};
    if (!ec) link_.write(boost::asio::buffer(hello.dump()), ec);
    up_ = !ec && next().find("linked") != std::string::npos;
    if (up_) thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringDesktop() {
    boost::system::error_code ignored;
    link_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    if (thread_.joinable()) thread_.join();
  }
  AnsweringDesktop(const AnsweringDesktop&) = delete;
  AnsweringDesktop& operator=(const AnsweringDesktop&) = delete;

  bool up() const { return up_; }
  void answer_with(std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
  }

 private:
  std::string next() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    link_.read(buffer, ec);
    return ec ? "" : boost::beast::buffers_to_string(buffer.data());
  }
  // Each `open` of a call: its stream socket, authenticated, takes the request and gives the answer.
  void serve() {
    for (std::string text; !(text = next()).empty();) {
      auto open = nlohmann::json::parse(text, nullptr, false);
      if (!open.is_object() || open.value("type", "") != "open") continue;
      boost::asio::io_context io;
      WebSocket stream(io);
      boost::system::error_code ec;
      stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) stream.handshake("127.0.0.1", "/v1/link/stream?ticket=" + open.value("ticket", ""), ec);
      nlohmann::json hello = {{"type", "authenticate"}, {"token", token_}};
      if (!ec) stream.write(boost::asio::buffer(hello.dump()), ec);
      boost::beast::flat_buffer request;
      if (!ec) stream.read(request, ec);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      stream.binary(true);
      if (!ec) stream.write(boost::asio::buffer(answer), ec);
      if (!ec) stream.close(boost::beast::websocket::close_code::normal, ec);
    }
  }

  boost::asio::io_context io_;
  WebSocket link_{io_};
  std::uint16_t port_;
  std::string token_;
  bool up_ = false;
  std::mutex mutex_;
  std::string answer_;  // guarded by mutex_
  std::thread thread_;
};

class ChatPage : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    if (!RealBrowser::instance().running()) GTEST_SKIP() << RealBrowser::instance().why();
    standin::Config config;
    config.options.silent = true;
    config.options.token = "tok";
    config.chat_dir = QEL_CHAT_FOLDER;
    gateway_ = std::make_unique<standin::Server>(config, false);
    ASSERT_EQ(gateway_->error(), "");
    gateway_->start_thread();
    browser::live::BrowserSource source;
    source.executable = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
      return std::filesystem::path(browser::testing::kHeadlessShell);
    };
    source.ensure_running = [](std::filesystem::path, std::filesystem::path,
                               browser::live::StillAnswers) -> runtime::Awaitable<kit::Result<std::string>> {
      co_return RealBrowser::instance().url();
    };
    browser_ = std::make_unique<browser::live::Browser>(ex(), data_.path(), std::move(source));
  }
  void TearDown() override { browser_.reset(); }

  // A new tab showing the chat page, as the gateway serves it to this user; `first` (when given) runs in each of
  // its documents before the page's own scripts.
  std::optional<browser::live::PageHandle> open_chat_page(const std::string& first = "") {
    kit::Result<browser::cdp::Connection> c = run(browser_->ensure_browser());
    EXPECT_TRUE(c) << c.error_text();
    if (!c) return std::nullopt;
    kit::Result<browser::live::PageHandle> tab = run(browser_->open_page(*c));
    EXPECT_TRUE(tab) << tab.error_text();
    if (!tab) return std::nullopt;
    if (!first.empty()) {
      kit::Result<json::Value> added =
          run(tab->session.send("Page.addScriptToEvaluateOnNewDocument", json::Value{{"source", first}}));
      EXPECT_TRUE(added) << added.error_text();
      if (!added) return std::nullopt;
    }
    kit::Status loaded =
        run(browser::page::navigate(*tab, "http://127.0.0.1:" + std::to_string(gateway_->port()) + "/chat/"));
    EXPECT_TRUE(loaded) << loaded.error_text();
    if (!loaded) return std::nullopt;
    return *tab;
  }

  // Runs the form for the tool `tool` as a person would and gives what it shows once it has an answer.
  std::string run_the_form(const browser::live::PageHandle& tab, const std::string& tool) {
    const std::string script = R"(new Promise(function (done) {
        var out = document.getElementById('tool-answer');
        new MutationObserver(function () { if (out.textContent !== 'running…') done(out.textContent); })
          .observe(out, { childList: true, characterData: true, subtree: true });
        document.getElementById('tool-name').value = )" + nlohmann::json(tool).dump() + R"(;
        document.getElementById('tool-args').value = '{}';
        document.getElementById('tool').requestSubmit();
      }))";
    return text_of(tab, script, "the form showed no answer");
  }

  // The text that `script` (an expression, a promise awaited) gives in the tab; empty, failing the test with
  // `none`, when it gives none.
  std::string text_of(const browser::live::PageHandle& tab, const std::string& script, const char* none) {
    browser::cdp::Answer answer = run(browser::page::evaluate_expression(tab.session, script, 60s));
    const json::Value* reply = std::get_if<json::Value>(&answer);
    EXPECT_TRUE(reply) << none;
    if (!reply) return "";
    return reply->value("/result/value"_json_pointer, std::string("(not a text)"));
  }

  tests::TempDir data_;
  std::unique_ptr<standin::Server> gateway_;
  std::unique_ptr<browser::live::Browser> browser_;
};

// Each answer reads once: its texts as they are (a page snapshot with quotes in it is not escaped again), lists and
// objects one member a line, indented by depth. Once the gateway is gone the form says that it cannot be reached.
TEST_F(ChatPage, TheFormShowsAnswersOnceAndSaysWhenTheGatewayIsGone) {
  AnsweringDesktop desktop(gateway_->port(), "tok");
  ASSERT_TRUE(desktop.up());
  auto tab = open_chat_page();
  ASSERT_TRUE(tab);
  struct Case {
    const char* name;
    std::string answer;  // as the desktop sends it
    std::string shown;
  } cases[] = {
      {"a page snapshot with quotes in it",
       R"({"ok":true,"content":{"snapshot":"- generic: \"{\\\"status\\\":\\\"ok\\\"}\""}})",
       "content:\n  snapshot: - generic: \"{\\\"status\\\":\\\"ok\\\"}\"\nok: true"},
      {"an empty text", R"({"ok":true,"content":{"title":"","url":"http://127.0.0.1/"}})",
       "content:\n  title: \"\"\n  url: http://127.0.0.1/\nok: true"},
      {"a text of several lines", R"({"ok":true,"content":"first line\nsecond line"})",
       "content:\n  first line\n  second line\nok: true"},
      {"a list, a number, null and an empty object",
       R"({"ok":true,"content":{"count":2,"files":["a.txt","b c.txt"],"more":null,"rest":{}}})",
       "content:\n  count: 2\n  files:\n    - a.txt\n    - b c.txt\n  more: null\n  rest: {}\nok: true"},
      {"a failure", R"({"ok":false,"kind":"failed","message":"the page could not be read"})",
       "kind: failed\nmessage: the page could not be read\nok: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.answer_with(c.answer);
    EXPECT_EQ(run_the_form(*tab, "browser"), c.shown);
  }
  gateway_.reset();
  EXPECT_EQ(run_the_form(*tab, "current_time"), "The gateway cannot be reached.");
}

// The desktop's side of the bridge as the chat page sees it, held by the test: each command is answered when the
// page asks (`link_up` with the link's state then), but the answer reaches the page only when the test delivers
// it, as answers and events travel apart; a listener is in place once its `event.listen` answer is delivered, and an
// event sent before then reaches no one. window.__qelTest.link(up) moves the link and sends its event;
// .deliver(command) delivers every waiting answer to `command`, oldest first.
constexpr const char* kHeldBridge = R"JS((function () {
  var up = false, listeners = {}, waiting = [];
  function answer(command, value, delivered) {
    return new Promise(function (resolve) {
      waiting.push({ command: command, deliver: function () { if (delivered) delivered(); resolve(value); } });
    });
  }
  window.__qelBridge = {
    invoke: function (command) { return answer(command, command === 'link_up' ? up : null); },
    listen: function (event, callback) {
      return answer('event.listen', function () {}, function () { listeners[event] = callback; });
    }
  };
  window.__qelTest = {
    link: function (now) {
      up = now;
      if (listeners['link://state']) listeners['link://state']({ event: 'link://state', payload: now });
    },
    deliver: function (command) {
      var now = waiting.filter(function (w) { return w.command === command; });
      waiting = waiting.filter(function (w) { return w.command !== command; });
      now.forEach(function (w) { w.deliver(); });
    }
  };
})();)JS";

// The Link row ends showing the link's state whatever the order in which its event, the listener's registration and
// the `link_up` answers reach the page. Each step runs once the page has done all it does in answer to the one
// before.
TEST_F(ChatPage, TheLinkRowShowsTheLinkWhateverTheOrderOfEventsAndAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string shown;
  } cases[] = {
      {"the link comes up before the page listens",
       {"t.deliver('link_up')", "t.link(true)", "t.deliver('event.listen')", "t.deliver('link_up')"},
       "up"},
      {"an answer asked before the link came up arrives after its event",
       {"t.deliver('event.listen')", "t.link(true)", "t.deliver('link_up')"},
       "up"},
      {"the link goes down again, its answers delivered in between",
       {"t.deliver('event.listen')", "t.link(true)", "t.deliver('link_up')", "t.link(false)"},
       "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = open_chat_page(kHeldBridge);
    ASSERT_TRUE(tab);
    std::string script = R"((async function () {
        var t = window.__qelTest;
        var settled = function () { return new Promise(function (done) { setTimeout(done, 0); }); };
        await settled();)";
    for (const auto& step : c.steps) script += "\n" + step + "; await settled();";
    script += "\nreturn document.getElementById('link').textContent; })()";
    EXPECT_EQ(text_of(*tab, script, "the page did not run the steps"), c.shown);
  }
}

}  // namespace
