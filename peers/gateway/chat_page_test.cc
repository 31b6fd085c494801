// The chat page's tool form in Debian's headless shell, served by an in-process stand-in gateway whose link a small
// desktop of the test's own answers: how the form shows each answer, and what it says once the gateway is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

  // A new tab showing the chat page, as the gateway serves it to this user.
  std::optional<browser::live::PageHandle> open_chat_page() {
    kit::Result<browser::cdp::Connection> c = run(browser_->ensure_browser());
    EXPECT_TRUE(c) << c.error_text();
    if (!c) return std::nullopt;
    kit::Result<browser::live::PageHandle> tab = run(browser_->open_page(*c));
    EXPECT_TRUE(tab) << tab.error_text();
    if (!tab) return std::nullopt;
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
    browser::cdp::Answer answer = run(browser::page::evaluate_expression(tab.session, script, 60s));
    const json::Value* reply = std::get_if<json::Value>(&answer);
    EXPECT_TRUE(reply) << "the form showed no answer";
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

}  // namespace
