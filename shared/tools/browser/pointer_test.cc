// The pointer actions and drop over the tool's entry, on a page that logs what the mouse and drops do to it.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tools/browser/testing/action_test.h"
#include "tests/temp_dir.h"

namespace tools::browser {
namespace {

using testing::describe;

constexpr const char* kPointerPage = R"html(<!doctype html><title>Pointer</title>
<style>div { position: absolute; width: 120px; height: 50px; border: 1px solid } </style>
<button id="press">Press</button>
<button id="later" disabled>Later</button>
<div id="over" style="left:10px;top:60px">Over here</div>
<div id="from" style="left:10px;top:140px;user-select:none">From</div>
<div id="to" style="left:300px;top:140px">To</div>
<div id="zone" style="left:10px;top:220px;height:80px">Drop zone</div>
<script>
window.__log = [];
const mods = (e) => (e.altKey ? 'A' : '') + (e.ctrlKey ? 'C' : '') + (e.metaKey ? 'M' : '') + (e.shiftKey ? 'S' : '');
const press = document.getElementById('press');
for (const type of ['mousedown', 'click', 'dblclick', 'contextmenu'])
  press.addEventListener(type, (e) => __log.push(type + ':' + e.button + ':' + mods(e) + ':' + e.detail));
document.getElementById('over').addEventListener('mouseover', () => __log.push('over'));
document.getElementById('from').addEventListener('mousedown', (e) => __log.push('down:from:' + e.button));
document.getElementById('to').addEventListener('mouseup', (e) => __log.push('up:to:' + e.button));
document.addEventListener('dragstart', (e) => e.preventDefault());
const zone = document.getElementById('zone');
zone.addEventListener('dragover', (e) => e.preventDefault());
zone.addEventListener('drop', (e) => {
  e.preventDefault();
  const names = [...e.dataTransfer.files].map((f) => f.name + '=' + f.size).join(',');
  __log.push('drop:' + names + '|' + e.dataTransfer.getData('text/plain') + '|' + e.dataTransfer.getData('text/uri-list'));
});
</script>)html";

// A drag whose target lies far below its start, so the target has to be scrolled into view; the page logs which
// element each press and release landed on.
constexpr const char* kFarPage = R"html(<!doctype html><title>Far</title>
<style>div { position: absolute; left: 10px; width: 120px; height: 50px; border: 1px solid; user-select: none }</style>
<div id="from" style="top:20px">From</div>
<button id="off" style="position:absolute;left:10px;top:100px" disabled>Off</button>
<div id="target" style="top:4000px">Target</div>
<div style="top:6000px">Bottom</div>
<script>
window.__log = [];
const where = (e) => e.target.id || e.target.localName;
document.addEventListener('mousedown', (e) => __log.push('down:' + where(e)));
document.addEventListener('mouseup', (e) => __log.push('up:' + where(e)));
document.addEventListener('dragstart', (e) => e.preventDefault());
</script>)html";

class PointerTest : public testing::ActionTest {
 protected:
  PointerTest() : ActionTest({{"/pointer.html", kPointerPage}, {"/far.html", kFarPage}}) {}
  void SetUp() override {
    ActionTest::SetUp();
    if (IsSkipped()) return;
    open("/pointer.html");
  }
};

TEST_F(PointerTest, ClickPressesAndReleasesTheButtonAskedForWithItsModifiers) {
  struct Case {
    json::Value args;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{{"target", "#press"}}, {"mousedown:0::1", "click:0::1"}},
      // null is the same as leaving it out
      {{{"target", " #press "}, {"button", nullptr}, {"modifiers", nullptr}, {"doubleClick", nullptr}},
       {"mousedown:0::1", "click:0::1"}},
      {{{"target", "#press"}, {"modifiers", {"Shift", "ControlOrMeta", "Hyper"}}}, {"mousedown:0:CS:1", "click:0:CS:1"}},
      {{{"target", "#press"}, {"button", "right"}}, {"mousedown:2::1", "contextmenu:2::0"}},
      {{{"target", "#press"}, {"doubleClick", true}}, {"mousedown:0::2", "click:0::2", "dblclick:0::2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    json::Value args = c.args;
    args["action"] = "click";
    ToolOutcome out = call(args);
    json::Value content = content_of(out);
    EXPECT_EQ(content["clicked"], true);
    EXPECT_NE(content.value("snapshot", "").find("button \"Press\""), std::string::npos) << describe(out);
    EXPECT_EQ(log(), c.logged);
  }
}

TEST_F(PointerTest, ClickFindsAnElementByItsSnapshotReference) {
  json::Value hovered = content_of(call({{"action", "hover"}, {"target", "#over"}}));
  std::smatch m;
  const std::string snapshot = hovered.value("snapshot", "");
  ASSERT_TRUE(std::regex_search(snapshot, m, std::regex(R"(button "Press" \[ref=(e\d+)\])"))) << snapshot;
  log();
  content_of(call({{"action", "click"}, {"target", m[1].str()}}));
  EXPECT_EQ(log(), (std::vector<std::string>{"mousedown:0::1", "click:0::1"}));
}

TEST_F(PointerTest, AnElementThatCannotBeUsedIsNotClicked) {
  struct Case {
    const char* target;
    std::string message;
  };
  const Case cases[] = {
      {"#later", "it cannot be used yet: it is not enabled"},
      {"#nothing-here",
       "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control may "
       "only appear after something else."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ToolOutcome out = call({{"action", "click"}, {"target", c.target}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, kind_failed);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(PointerTest, HoverMovesThePointerOntoTheElement) {
  json::Value content = content_of(call({{"action", "hover"}, {"target", "#over"}}));
  EXPECT_EQ(content["hovered"], true);
  EXPECT_TRUE(content.contains("snapshot"));
  EXPECT_EQ(log(), std::vector<std::string>{"over"});
}

TEST_F(PointerTest, DragPressesOnTheStartAndReleasesOnTheEnd) {
  json::Value content = content_of(call({{"action", "drag"}, {"startTarget", "#from"}, {"endTarget", "#to"}}));
  EXPECT_EQ(content["dragged"], true);
  EXPECT_EQ(log(), (std::vector<std::string>{"down:from:0", "up:to:0"}));
}

TEST_F(PointerTest, DragStartsOnTheStartWhenTheEndMustBeScrolledIntoView) {
  open("/far.html");
  json::Value content = content_of(call({{"action", "drag"}, {"startTarget", "#from"}, {"endTarget", "#target"}}));
  EXPECT_EQ(content["dragged"], true);
  EXPECT_EQ(log(), (std::vector<std::string>{"down:from", "up:target"}));
}

// Both ends are found before the button goes down: an end that cannot be used leaves the start untouched (a press
// and a release there would click it).
TEST_F(PointerTest, DragWhoseEndCannotBeUsedNeitherPressesNorReleases) {
  open("/far.html");
  struct Case {
    const char* end;
    std::string message;
  };
  const Case cases[] = {
      {"#missing",
       "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control may "
       "only appear after something else."},
      {"#off", "it cannot be used yet: it is not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    ToolOutcome out = call({{"action", "drag"}, {"startTarget", "#from"}, {"endTarget", c.end}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, kind_failed) << describe(out);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(log(), std::vector<std::string>{});
  }
}

TEST_F(PointerTest, DropGivesTheZoneFilesAndTypedData) {
  tests::TempDir dir;
  const std::string notes = (dir.path() / "notes.txt").string();
  const std::string photo = (dir.path() / "photo.png").string();
  std::ofstream(notes) << "four";
  std::ofstream(photo) << "sixsix";

  struct Case {
    json::Value args;
    std::size_t files;
    std::vector<std::string> kinds;
    std::string logged;
  };
  const Case cases[] = {
      {{{"paths", {notes, photo}}}, 2, {}, "drop:notes.txt=4,photo.png=6||"},
      {{{"data", {{"text/plain", "hello"}}}}, 0, {"text/plain"}, "drop:|hello|"},
      {{{"paths", {notes}}, {"data", {{"text/plain", "both"}, {"text/uri-list", "http://127.0.0.1/x"}}}},
       1,
       {"text/plain", "text/uri-list"},
       "drop:notes.txt=4|both|http://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    json::Value args = c.args;
    args["action"] = "drop";
    args["target"] = "#zone";
    json::Value content = content_of(call(args));
    EXPECT_EQ(content["dropped"], true);
    EXPECT_EQ(content["files"], c.files);
    std::vector<std::string> kinds = content["kinds"].get<std::vector<std::string>>();
    std::sort(kinds.begin(), kinds.end());  // the order of the kinds is not fixed
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_TRUE(content.contains("snapshot"));
    EXPECT_EQ(log(), std::vector<std::string>{c.logged});
  }
}

// Argument faults are answered before anything reaches the page.
TEST_F(PointerTest, ArgumentFaultsSendNothing) {
  tests::TempDir dir;
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string unreadable = "the arguments are not the shape this tool takes";
  struct Case {
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {{{"action", "click"}, {"target", "  "}}, "no target, so there is nothing to click"},
      {{{"action", "click"}}, "no target, so there is nothing to click"},
      {{{"action", "click"}, {"target", nullptr}}, unreadable},
      {{{"action", "click"}, {"target", "#press"}, {"modifiers", {"Shift", 1}}}, unreadable},
      {{{"action", "click"}, {"target", "#press"}, {"doubleClick", "yes"}}, unreadable},
      {{{"action", "hover"}, {"target", "\t"}}, "no target, so there is nothing to hover over"},
      {{{"action", "hover"}, {"element", nullptr}, {"target", "#over"}}, unreadable},
      {{{"action", "drag"}, {"startTarget", "#from"}},
       "dragging needs both startTarget and endTarget, so there is somewhere to drag from and somewhere to drag to"},
      {{{"action", "drag"}, {"startTarget", "#from"}, {"endTarget", nullptr}}, unreadable},
      {{{"action", "drop"}, {"target", " "}, {"paths", {"relative.txt"}}}, "no target, so there is nothing to drop onto"},
      {{{"action", "drop"}, {"target", "#zone"}}, "At least one of \"paths\" or \"data\" must be provided."},
      {{{"action", "drop"}, {"target", "#zone"}, {"paths", json::Value::array()}, {"data", json::Value::object()}},
       "At least one of \"paths\" or \"data\" must be provided."},
      {{{"action", "drop"}, {"target", "#zone"}, {"data", {{"text/plain", 5}}}}, unreadable},
      {{{"action", "drop"}, {"target", "#zone"}, {"paths", {"relative.txt", dir.path().string()}}},
       "relative.txt is not an absolute path, and a browser is given absolute ones"},
      {{{"action", "drop"}, {"target", "#zone"}, {"paths", {dir.path().string()}}},
       dir.path().string() + " is a folder, not a file"},
      {{{"action", "drop"}, {"target", "#zone"}, {"paths", {missing}}},
       missing + " cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    ToolOutcome out = call(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, kind_bad_arguments);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tools::browser
