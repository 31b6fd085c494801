// file_upload, handle_dialog, wait_for and resize over the tool's entry: file choosers and dialogs that a click
// opens and the page waits on, texts that come and go, and a size the page sees.
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/timings.h"
#include "shared/tools/browser/testing/action_test.h"
#include "tests/temp_dir.h"

namespace tools::browser {
namespace {

using namespace std::chrono_literals;
using testing::describe;

constexpr const char* kWaitingPage = R"html(<!doctype html><title>Waiting</title>
<input type="file" id="one"> <input type="file" id="many" multiple>
<button id="alert" onclick="alert('Hello'); __log.push('after alert')">Alert</button>
<button id="confirm" onclick="__log.push('confirm:' + confirm('Sure?'))">Confirm</button>
<button id="prompt" onclick="__log.push('prompt:' + prompt('Your \u0022name\u0022?', 'nobody'))">Prompt</button>
<button id="chain" onclick="__log.push('chain:' + confirm('First?')); alert('Second')">Chain</button>
<input type="file" id="told" onchange="alert('Got ' + this.files.length)">
<button id="start" onclick="setTimeout(() => { document.getElementById('loading').remove();
  document.getElementById('ready').hidden = false; }, 100)">Start</button>
<p id="loading">Loading the list</p>
<p id="ready" hidden>Ready now</p>
<p hidden>Hidden words</p>
<p>Always "here"</p>
<script>
window.__log = [];
for (const id of ['one', 'many']) {
  const input = document.getElementById(id);
  input.addEventListener('change', () => __log.push(id + ':' + [...input.files].map((f) => f.name).join(',')));
}
addEventListener('resize', () => __log.push('resize:' + innerWidth + 'x' + innerHeight));
</script>)html";

class WaitingTest : public testing::ActionTest {
 protected:
  WaitingTest() : ActionTest({{"/waiting.html", kWaitingPage}}) {}
  void SetUp() override {
    ActionTest::SetUp();
    if (IsSkipped()) return;
    open("/waiting.html");
    std::ofstream(a_) << "a";
    std::ofstream(b_) << "b";
  }
  // What the current tab waits on now.
  std::optional<::browser::live::Waiting> waiting() { return current_tab().state->waiting(); }
  bool waits_for_file() {
    std::optional<::browser::live::Waiting> w = waiting();
    return w && std::holds_alternative<::browser::live::FileChooser>(*w);
  }
  bool waits_on_dialog() {
    std::optional<::browser::live::Waiting> w = waiting();
    return w && std::holds_alternative<::browser::live::Dialog>(*w);
  }
  // Clicks `target` and checks that the click answered for itself (a file chooser is no dialog).
  void click(const char* target) {
    ToolOutcome out = call({{"action", "click"}, {"target", target}});
    ASSERT_TRUE(out.ok) << describe(out);
  }
  // Clicks `target`, which makes the page wait on something, and waits until the tab knows of it: the browser tells
  // of a file chooser on its own, and that can come after the click's answer.
  void click_to_open(const char* target) {
    click(target);
    ASSERT_TRUE(runtime::testing::eventually([&] { return waiting().has_value(); }))
        << target << " left the page waiting on nothing";
  }

  tests::TempDir files_;
  std::string a_ = (files_.path() / "a.txt").string();
  std::string b_ = (files_.path() / "b.txt").string();
};

TEST_F(WaitingTest, AOneFileChooserRefusesTwoFilesAndStaysWaiting) {
  click_to_open("#one");
  ASSERT_TRUE(waits_for_file());
  ToolOutcome two = call({{"action", "file_upload"}, {"paths", {a_, b_}}});
  EXPECT_EQ(two.kind, kind_bad_arguments) << describe(two);
  EXPECT_EQ(two.message, "this field takes one file and 2 were given");
  EXPECT_TRUE(waits_for_file());

  json::Value content = content_of(call({{"action", "file_upload"}, {"paths", {b_}}}));
  EXPECT_EQ(content["uploaded"], (json::Value{b_}));
  EXPECT_TRUE(content.contains("snapshot"));
  EXPECT_FALSE(waiting());
  EXPECT_EQ(log(), std::vector<std::string>{"one:b.txt"});
}

TEST_F(WaitingTest, AChooserOfSeveralFilesTakesThemInOrder) {
  click_to_open("#many");
  json::Value content = content_of(call({{"action", "file_upload"}, {"paths", {b_, a_}}}));
  EXPECT_EQ(content["uploaded"], (json::Value{b_, a_}));
  EXPECT_EQ(log(), std::vector<std::string>{"many:b.txt,a.txt"});
}

TEST_F(WaitingTest, AChooserAnsweredWithNoFilesStopsWaiting) {
  click_to_open("#one");
  json::Value content = content_of(call({{"action", "file_upload"}, {"paths", nullptr}}));
  EXPECT_EQ(content["uploaded"], json::Value::array());
  EXPECT_FALSE(waiting());
}

TEST_F(WaitingTest, RefusedPathsLeaveTheChooserWaiting) {
  click_to_open("#one");
  ToolOutcome unreadable = call({{"action", "file_upload"}, {"paths", {a_, 2}}});
  EXPECT_EQ(unreadable.kind, kind_bad_arguments) << describe(unreadable);
  EXPECT_EQ(unreadable.message, "the arguments are not the shape this tool takes");
  EXPECT_TRUE(waits_for_file());
  for (const std::string& path : {std::string("a.txt"), files_.path().string(), a_ + ".missing"}) {
    SCOPED_TRACE(path);
    ToolOutcome out = call({{"action", "file_upload"}, {"paths", {path}}});
    EXPECT_EQ(out.kind, kind_bad_arguments) << describe(out);
    EXPECT_EQ(out.message.rfind(path + " ", 0), 0u) << out.message;
    EXPECT_TRUE(waits_for_file());
  }
}

// A tab closed under the tool may leave its commands unanswered: they are given up after three seconds.
class GoneTabWaitingTest : public WaitingTest {
 protected:
  runtime::ScopedTimings short_commands_{[](runtime::Timings& t) { t.cdp.command = 3s; }};
};

// A page that cannot be asked ends a text wait at once with the page's error, not at the ceiling.
TEST_F(GoneTabWaitingTest, ATextWaitOnAPageThatCannotBeAskedEndsAtOnce) {
  close_tab();
  const auto started = std::chrono::steady_clock::now();
  ToolOutcome out = call({{"action", "wait_for"}, {"text", "Ready now"}});
  EXPECT_EQ(out.kind, kind_failed) << describe(out);
  EXPECT_EQ(out.message.find("did not appear"), std::string::npos) << out.message;
  // At most one unanswered look (three seconds here), far below the 30 s ceiling.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// When the browser cannot take the answer (here its tab is gone), what the page waits on is kept for another try.
TEST_F(GoneTabWaitingTest, AChooserOrDialogWhoseAnswerFailsIsKept) {
  struct Case {
    const char* opener;
    json::Value answer;
  };
  const Case cases[] = {
      {"#one", {{"action", "file_upload"}, {"paths", json::Value::array()}}},
      {"#confirm", {{"action", "handle_dialog"}, {"accept", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opener);
    open("/waiting.html");
    click_to_open(c.opener);
    std::optional<::browser::live::Waiting> before = waiting();
    ASSERT_TRUE(before);
    close_tab();
    ToolOutcome out = call(c.answer);
    EXPECT_EQ(out.kind, kind_failed) << describe(out);
    std::optional<::browser::live::Waiting> after = waiting();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->index(), before->index());
    // A new tab for the next case.
    ASSERT_TRUE(call({{"action", "close"}}).ok);
  }
}

TEST_F(WaitingTest, DialogsAreAnsweredAsAsked) {
  struct Case {
    const char* button;
    json::Value answer;
    std::string type;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"#alert", {{"accept", true}}, "alert", "Hello", "after alert"},
      {"#confirm", {{"accept", true}}, "confirm", "Sure?", "confirm:true"},
      {"#confirm", {{"accept", false}}, "confirm", "Sure?", "confirm:false"},
      {"#prompt", {{"accept", true}, {"promptText", "Ada"}}, "prompt", "Your \"name\"?", "prompt:Ada"},
      // Accepted without a text, a prompt answers the empty text, not its default.
      {"#prompt", {{"accept", true}}, "prompt", "Your \"name\"?", "prompt:"},
      {"#prompt", {{"accept", false}, {"promptText", "Ada"}}, "prompt", "Your \"name\"?", "prompt:null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " " + json::write(c.answer));
    click(c.button);
    ASSERT_TRUE(waits_on_dialog());
    json::Value args = c.answer;
    args["action"] = "handle_dialog";
    json::Value content = content_of(call(args));
    EXPECT_EQ(content["accepted"], c.answer["accept"]);
    EXPECT_EQ(content["handled"], c.type);
    EXPECT_EQ(content["message"], c.message);
    EXPECT_TRUE(content.contains("snapshot"));
    EXPECT_FALSE(waiting());
    EXPECT_EQ(log(), std::vector<std::string>{c.logged});
  }
}

// An answer after which the page opens a dialog: that dialog is reported at once, as after any other action, not
// once the answer's snapshot gives up (the page answers nothing while a dialog is open).
TEST_F(WaitingTest, ADialogOpenedByAnAnswerIsReportedAtOnce) {
  runtime::ScopedTimings shorter([](runtime::Timings& t) { t.cdp.command = 10s; });
  struct Case {
    const char* target;
    json::Value answer;
    std::string message;  // of the alert the answer opens
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"#chain", {{"action", "handle_dialog"}, {"accept", true}}, "Second", {"chain:true"}},
      {"#told", {{"action", "file_upload"}, {"paths", {a_}}}, "Got 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    click_to_open(c.target);
    json::Value content = content_of(call(c.answer));
    EXPECT_EQ(content, (json::Value{{"note", "that worked, and the page has stopped to ask something. Nothing else "
                                             "can happen until it is answered: use action handle_dialog."},
                                    {"opened", "a alert dialog saying \"" + c.message + "\""}}));
    ASSERT_TRUE(waits_on_dialog());
    // The new dialog is answered as any other.
    content = content_of(call({{"action", "handle_dialog"}, {"accept", true}}));
    EXPECT_EQ(content["message"], c.message);
    EXPECT_TRUE(content.contains("snapshot"));
    EXPECT_FALSE(waiting());
    EXPECT_EQ(log(), c.logged);
  }
}

TEST_F(WaitingTest, ADialogAskedWithoutAnAnswerStaysWaiting) {
  click("#confirm");
  const std::string no_answer = "say whether to accept the dialog: accept is true or false";
  struct Case {
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {{{"action", "handle_dialog"}}, no_answer},
      {{{"action", "handle_dialog"}, {"accept", nullptr}, {"promptText", "x"}}, no_answer},
      {{{"action", "handle_dialog"}, {"accept", "true"}}, "the arguments are not the shape this tool takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    ToolOutcome out = call(c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments) << describe(out);
    EXPECT_EQ(out.message, c.message);
    EXPECT_TRUE(waits_on_dialog());
  }
  content_of(call({{"action", "handle_dialog"}, {"accept", true}}));
  EXPECT_EQ(log(), std::vector<std::string>{"confirm:true"});
}

TEST_F(WaitingTest, WaitForTextToComeAndGo) {
  click("#start");
  json::Value content =
      content_of(call({{"action", "wait_for"}, {"text", "READY now"}, {"textGone", "loading the LIST"}}));
  EXPECT_EQ(content["waited"], "READY now");
  EXPECT_FALSE(content.contains("capped"));
  EXPECT_NE(content.value("snapshot", "").find("Ready now"), std::string::npos);
  EXPECT_EQ(eval("return document.getElementById('loading');"), nullptr);
}

TEST_F(WaitingTest, WaitForTextAlreadyThereOrHiddenEndsAtOnce) {
  struct Case {
    json::Value args;
    std::string waited;
  };
  const Case cases[] = {
      {{{"text", "always \"HERE\""}}, "always \"HERE\""},
      {{{"textGone", "Hidden words"}}, "Hidden words"},
      {{{"textGone", "Never on this page"}, {"text", " "}}, "Never on this page"},
      {{{"time", 0}}, "0s"},
      {{{"time", -1}, {"text", ""}}, "-1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    json::Value args = c.args;
    args["action"] = "wait_for";
    json::Value content = content_of(call(args));
    EXPECT_EQ(content["waited"], c.waited);
    EXPECT_FALSE(content.contains("capped"));
  }
}

TEST_F(WaitingTest, ResizeSetsTheSizeThePageSees) {
  json::Value content = content_of(call({{"action", "resize"}, {"width", 640.9}, {"height", 480}}));
  EXPECT_EQ(content["width"], 640);
  EXPECT_EQ(content["height"], 480);
  EXPECT_TRUE(content.contains("snapshot"));
  EXPECT_EQ(log(), std::vector<std::string>{"resize:640x480"});
  EXPECT_EQ(eval("return [innerWidth, innerHeight];"), (json::Value{640, 480}));
}

TEST_F(WaitingTest, ArgumentFaultsSendNothing) {
  const std::string unreadable = "the arguments are not the shape this tool takes";
  struct Case {
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {{{"action", "wait_for"}}, "Either time, text or textGone must be provided"},
      {{{"action", "wait_for"}, {"text", " \t"}, {"textGone", ""}, {"time", nullptr}},
       "Either time, text or textGone must be provided"},
      {{{"action", "wait_for"}, {"time", "2"}}, unreadable},
      {{{"action", "wait_for"}, {"text", 2}}, unreadable},
      {{{"action", "resize"}, {"width", 800}}, "resizing needs both a width and a height"},
      {{{"action", "resize"}, {"width", nullptr}, {"height", 600}}, "resizing needs both a width and a height"},
      {{{"action", "resize"}, {"width", 0.5}, {"height", 600}}, "a width and a height are both at least 1"},
      {{{"action", "resize"}, {"width", 800}, {"height", -3}}, "a width and a height are both at least 1"},
      {{{"action", "resize"}, {"width", "800"}, {"height", 600}}, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    ToolOutcome out = call(c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments) << describe(out);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
}

// The waits with a ceiling shrunk to a fifth of a second: the messages carry the ceiling in force.
class ShrunkWaitTest : public WaitingTest {
 protected:
  runtime::ScopedTimings fast_{[](runtime::Timings& t) {
    t.browser_tool.wait_ceiling = 200ms;
    t.browser_tool.text_poll = 20ms;
  }};
};

TEST_F(ShrunkWaitTest, TextsThatNeverComeOrGoEndAtTheCeiling) {
  struct Case {
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {{{"text", "Never \"there\""}}, "\"Never \\\"there\\\"\" did not appear within 0.2s"},
      {{{"text", "Hidden words"}}, "\"Hidden words\" did not appear within 0.2s"},
      {{{"textGone", "Always"}}, "\"Always\" was still on the page after 0.2s"},
      // the text that should go is waited for first
      {{{"textGone", "Always"}, {"text", "Always"}}, "\"Always\" was still on the page after 0.2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    json::Value args = c.args;
    args["action"] = "wait_for";
    ToolOutcome out = call(args);
    EXPECT_EQ(out.kind, kind_failed) << describe(out);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(ShrunkWaitTest, ATimeOverTheCeilingIsCapped) {
  json::Value content = content_of(call({{"action", "wait_for"}, {"time", 45}}));
  EXPECT_EQ(content["waited"], "45s");
  EXPECT_EQ(content["capped"], "asked to wait 45s, which is longer than the 0.2s ceiling");
  content = content_of(call({{"action", "wait_for"}, {"time", 0.05}, {"text", "Always"}}));
  EXPECT_EQ(content["waited"], "Always");
  EXPECT_FALSE(content.contains("capped"));
}

}  // namespace
}  // namespace tools::browser
