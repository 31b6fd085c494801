// The `browser` tool end to end: calls sent by the stand-in gateway over the link, run on the real browser, and
// their answers as the gateway reads them.
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/browser/live_browser.h"
#include "shared/browser/inject.h"
#include "shared/browser/record.h"
#include "shared/browser/testing/real_browser.h"
#include "shared/link/testing/test_gateway.h"
#include "shared/workspace/workspace.h"
#include "tests/temp_dir.h"

namespace tools::browser {
namespace {

using namespace std::chrono_literals;
using ::browser::testing::RealBrowser;
using Value = json::Value;

// A data folder that lives longer than the link (a base named first is built first and goes last).
struct DataFolder {
  tests::TempDir data_;
  std::shared_ptr<tools::Context> context_;
};

class LinkBrowserTest : protected DataFolder, public gateway_link::testing::GatewayTest {
 protected:
  LinkBrowserTest() : GatewayTest(context_for(this)) {}

  static std::shared_ptr<tools::Context> context_for(LinkBrowserTest* self) {
    self->context_ = tools::make_context(std::make_shared<workspace::Workspace>(self->data_.path()));
    return self->context_;
  }

  void SetUp() override {
    if (!RealBrowser::instance().running()) GTEST_SKIP() << RealBrowser::instance().why();
    ::browser::live::BrowserSource source;
    source.executable = [](const std::filesystem::path&) -> std::optional<std::filesystem::path> {
      return std::filesystem::path(::browser::testing::kHeadlessShell);
    };
    source.ensure_running = [](std::filesystem::path, std::filesystem::path,
                               ::browser::live::StillAnswers) -> runtime::Awaitable<kit::Result<std::string>> {
      co_return RealBrowser::instance().url();
    };
    context_->browser = std::make_shared<::browser::live::Browser>(runtime_.executor(), data_.path(), std::move(source),
                                                        ::browser::live::PageSetup{::browser::inject::install_script(), ::browser::record::recorder});
    link_up();
  }
  void TearDown() override {
    if (!context_->browser) return;
    context_->browser->stop(5s);
    context_->browser.reset();
  }

  // The answers of `calls` (argument objects of the browser tool) sent at once, as the gateway reads them.
  std::vector<Value> send_all(const std::vector<Value>& calls) {
    std::vector<standin::CallScript> scripts;
    for (const Value& args : calls) {
      standin::CallScript s;
      s.frames.push_back(standin::StreamFrame{Value{{"tool", "browser"}, {"args", args}}.dump()});
      scripts.push_back(std::move(s));
    }
    std::vector<Value> answers;
    for (const std::optional<std::string>& a : hub().calls_now(std::move(scripts), 60000ms)) {
      EXPECT_TRUE(a);
      answers.push_back(a ? Value::parse(*a) : Value());
    }
    return answers;
  }
  Value send(const Value& args) { return send_all(std::vector<Value>{args})[0]; }
  // A successful answer's content.
  Value ok(const Value& args) {
    Value answer = send(args);
    EXPECT_EQ(answer["ok"], true) << args.dump() << ": " << answer.dump();
    return answer["content"];
  }

  ::browser::testing::PageServer pages_{{{"/tool/buttons.html",
                                       "<!doctype html><title>Buttons</title><button>first</button>"
                                       "<button>second</button><button>third</button><button>fourth</button>"}}};
};

TEST_F(LinkBrowserTest, NavigateSnapshotBackStaleReferenceConversationsAndClose) {
  std::string buttons = pages_.origin() + "/tool/buttons.html";
  std::string two = pages_.origin() + "/two.html";

  Value report = ok({{"action", "navigate"}, {"url", buttons}, {"conversation", 1}});
  EXPECT_EQ(report["url"], buttons);
  EXPECT_EQ(report["title"], "Buttons");
  std::string snapshot = report["snapshot"];
  std::smatch found;
  ASSERT_TRUE(std::regex_search(snapshot, found, std::regex("button \"fourth\" \\[ref=(e[0-9]+)\\]"))) << snapshot;
  std::string fourth = found[1];

  EXPECT_EQ(ok({{"action", "snapshot"}, {"conversation", 1}}), (Value{{"snapshot", snapshot}}));

  // Another conversation, at the same time: a tab of its own.
  std::vector<Value> both = send_all({Value{{"action", "navigate"}, {"url", two}, {"conversation", 1}},
                                  Value{{"action", "navigate"}, {"url", buttons}, {"conversation", 2}}});
  EXPECT_EQ(both[0]["content"]["title"], "Two") << both[0].dump();
  EXPECT_EQ(both[1]["content"]["title"], "Buttons") << both[1].dump();

  // The reference of the earlier page finds nothing on this one.
  EXPECT_EQ(send({{"action", "snapshot"}, {"target", fourth}, {"conversation", 1}}),
            (Value{{"ok", false}, {"kind", "failed"}, {"message", "nothing on this page matches " + fourth}}));
  // In conversation 2 the same page holds it.
  Value found_there = ok({{"action", "snapshot"}, {"target", fourth}, {"conversation", 2}});
  EXPECT_NE(found_there["snapshot"].get<std::string>().find("fourth"), std::string::npos) << found_there.dump();

  Value back = ok({{"action", "navigate_back"}, {"conversation", 1}});
  EXPECT_EQ(back["url"], buttons);
  EXPECT_EQ(back["title"], "Buttons");

  EXPECT_EQ(send({{"action", "close"}, {"conversation", 1}}), (Value{{"ok", true}, {"content", {{"closed", true}}}}));
  EXPECT_EQ(send({{"action", "close"}, {"conversation", 1}}), (Value{{"ok", true}, {"content", {{"closed", false}}}}));
  Value still = ok({{"action", "snapshot"}, {"conversation", 2}});
  EXPECT_NE(still["snapshot"].get<std::string>().find("fourth"), std::string::npos) << still.dump();
  EXPECT_EQ(send({{"action", "close"}, {"conversation", 2}}), (Value{{"ok", true}, {"content", {{"closed", true}}}}));
}

TEST_F(LinkBrowserTest, ArgumentErrorsOverTheLink) {
  std::string list =
      "navigate, navigate_back, snapshot, click, type, fill_form, press_key, select_option, hover, drag, drop, "
      "file_upload, wait_for, resize, tabs, handle_dialog, console_messages, network_requests, network_request, "
      "exec_js, save_session, forget_session, close";
  EXPECT_EQ(send({{"url", "x"}}),
            (Value{{"ok", false},
                   {"kind", "bad_arguments"},
                   {"message", "no action, so there is nothing to do. The actions are " + list + "."}}));
  EXPECT_EQ(send({{"action", "Snapshot"}}),
            (Value{{"ok", false},
                   {"kind", "bad_arguments"},
                   {"message", "\"Snapshot\" is not one of this browser's actions. They are " + list + "."}}));
}

}  // namespace
}  // namespace tools::browser
