// navigate, navigate_back and snapshot on the real browser, through the tool's entry.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "shared/browser/page_evaluate.h"
#include "shared/browser/testing/real_browser.h"
#include "base/runtime/timings.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/report.h"
#include "shared/tools/browser/targets.h"
#include "shared/tools/browser/testing/tool_fixture.h"

namespace tools::browser {
namespace {

using Value = json::Value;
using namespace std::chrono_literals;

// A page with many controls (so its snapshot references run high), and one with a single paragraph.
const std::map<std::string, std::string> kPages = {
    {"/tool/many.html",
     "<!doctype html><title>Many</title><button>b1</button><button>b2</button><button>b3</button>"
     "<button>b4</button><button>b5</button><button>b6</button><button>b7</button><button>b8</button>"
     "<button id=\"last\">b9</button><p>many</p><ul><li>deep item</li></ul>"},
    {"/tool/long.html", "<!doctype html><title>Long</title><ul id=\"list\"></ul><script>"
                        "const l = document.getElementById('list');"
                        "for (let i = 0; i < 4000; i++) { const e = document.createElement('li');"
                        "e.textContent = 'item \\u00e9\\u00e9 number ' + i; l.appendChild(e); }</script>"},
};

class NavigateTest : public testing::ToolTest {
 protected:
  NavigateTest() : ToolTest(kPages) {}

  // A successful call's content.
  Value ok(Value args) {
    ToolOutcome out = call(args);
    EXPECT_TRUE(out.ok) << args.dump() << ": " << out.message;
    return out.content.value_or(Value());
  }
  // The highest snapshot reference a snapshot text shows ("e9").
  static std::string last_reference(const std::string& snapshot) {
    std::regex ref("\\[ref=(e[0-9]+)\\]");
    std::string last;
    for (auto it = std::sregex_iterator(snapshot.begin(), snapshot.end(), ref); it != std::sregex_iterator(); ++it)
      if (std::stoi((*it)[1].str().substr(1)) > (last.empty() ? -1 : std::stoi(last.substr(1)))) last = (*it)[1];
    return last;
  }
};

TEST_F(NavigateTest, NavigateAnswersThePageReport) {
  Value report = ok({{"action", "navigate"}, {"url", "  " + page("/two.html") + "\n"}, {"conversation", 1}});
  EXPECT_EQ(report["url"], page("/two.html"));
  EXPECT_EQ(report["title"], "Two");
  EXPECT_NE(report["snapshot"].get<std::string>().find("two"), std::string::npos) << report.dump();
  EXPECT_FALSE(report.contains("snapshot_complete"));
  EXPECT_FALSE(report.contains("signed_in"));
  EXPECT_FALSE(report.contains("note"));
  // Keys in byte order.
  EXPECT_EQ(report.dump().rfind("{\"snapshot\":", 0), 0u);

  Value again = ok({{"action", "snapshot"}, {"conversation", 1}});
  EXPECT_EQ(again, (Value{{"snapshot", report["snapshot"]}}));
}

TEST_F(NavigateTest, ArgumentErrorsAnswerTheirTexts) {
  const std::string unreadable = "the arguments are not the shape this tool takes";
  struct Row {
    Value args;
    ToolOutcome expected;
  };
  const Row rows[] = {
      {{{"action", "navigate"}, {"url", nullptr}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "navigate"}, {"url", 5}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "navigate"}}, ToolOutcome::bad_arguments("no URL to navigate to")},
      {{{"action", "navigate"}, {"url", " \t "}}, ToolOutcome::bad_arguments("no URL to navigate to")},
      {{{"action", "snapshot"}, {"depth", -1}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "snapshot"}, {"depth", 1.5}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "snapshot"}, {"depth", "2"}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "snapshot"}, {"target", nullptr}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "snapshot"}, {"boxes", "yes"}}, ToolOutcome::bad_arguments(unreadable)},
      {{{"action", "handle_dialog"}},
       ToolOutcome::bad_arguments(
           "handle_dialog answers something the page is waiting on, and this page is not waiting on anything.")},
      {{{"action", "file_upload"}, {"paths", Value::array()}},
       ToolOutcome::bad_arguments(
           "file_upload answers something the page is waiting on, and this page is not waiting on anything.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.dump());
    EXPECT_EQ(call(row.args), row.expected);
  }
  // navigate_back reads nothing: whatever the arguments hold, it is never refused as unreadable.
  ToolOutcome back = call({{"action", "navigate_back"}, {"url", 5}, {"depth", -1}});
  EXPECT_TRUE(back.ok) << back.message;
}

TEST_F(NavigateTest, ALoadFailureIsFailedWithTheBrowsersText) {
  std::string address = "http://127.0.0.1:" + std::to_string(::browser::testing::closed_port()) + "/";
  ToolOutcome out = call({{"action", "navigate"}, {"url", address}});
  EXPECT_EQ(out.kind, kind_failed);
  EXPECT_EQ(out.message, address + " could not be loaded: net::ERR_CONNECTION_REFUSED");
}

TEST_F(NavigateTest, NavigateBack) {
  Value fresh = ok({{"action", "navigate_back"}, {"conversation", 4}});
  EXPECT_EQ(fresh, (Value{{"moved", false}, {"note", "there is nothing to go back to on this page"}}));

  ok({{"action", "navigate"}, {"url", page("/one.html")}, {"conversation", 4}});
  ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 4}});
  Value back = ok({{"action", "navigate_back"}, {"conversation", 4}});
  EXPECT_EQ(back["url"], page("/one.html"));
  EXPECT_EQ(back["title"], "One");
  EXPECT_TRUE(back.contains("snapshot"));
  EXPECT_FALSE(back.contains("moved"));
}

// Steps back from entries of the same document, which load nothing: they end when the page has moved, not at the
// load event's limit.
TEST_F(NavigateTest, NavigateBackWithinTheDocument) {
  runtime::ScopedTimings shorter([](runtime::Timings& t) { t.cdp.load_event = 5s; });
  struct Case {
    const char* step;  // run on /one.html to make the entry stepped back from
    std::string before;
  };
  const Case cases[] = {
      {"history.pushState({n: 1}, '', '/tool/pushed'); return location.href;", page("/tool/pushed")},
      {"location.hash = 'part'; return location.href;", page("/one.html#part")},
  };
  std::uint64_t conversation = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ++conversation;
    ok({{"action", "navigate"}, {"url", page("/one.html")}, {"conversation", conversation}});
    {
      std::optional<::browser::live::PageLease> lease = browser().registry().lease(conversation, 0);
      ASSERT_TRUE(lease);
      kit::Result<Value> stepped = run(::browser::page::evaluate(lease->handle().session, c.step));
      ASSERT_TRUE(stepped) << stepped.error_text();
      EXPECT_EQ(*stepped, c.before);
    }
    ToolOutcome back = call({{"action", "navigate_back"}, {"conversation", conversation}});
    ASSERT_TRUE(back.ok) << back.message;
    EXPECT_EQ((*back.content)["url"], page("/one.html"));
    EXPECT_EQ((*back.content)["title"], "One");
    EXPECT_FALSE(back.content->contains("moved"));
  }
}

TEST_F(NavigateTest, SnapshotOfATarget) {
  Value report = ok({{"action", "navigate"}, {"url", page("/tool/many.html")}});
  std::smatch found;
  const std::string& text = report["snapshot"].get_ref<const std::string&>();
  ASSERT_TRUE(std::regex_search(text, found, std::regex("button \"b9\" \\[ref=(e[0-9]+)\\]"))) << text;
  std::string ref = found[1];

  Value one = ok({{"action", "snapshot"}, {"target", " " + ref + " "}});
  EXPECT_NE(one["snapshot"].get<std::string>().find("b9"), std::string::npos) << one.dump();
  EXPECT_EQ(one["snapshot"].get<std::string>().find("b1"), std::string::npos) << one.dump();

  Value by_selector = ok({{"action", "snapshot"}, {"target", "#last"}});
  EXPECT_NE(by_selector["snapshot"].get<std::string>().find("b9"), std::string::npos) << by_selector.dump();

  EXPECT_EQ(call({{"action", "snapshot"}, {"target", " #nothing "}}),
            ToolOutcome::failed("nothing on this page matches #nothing"));
  // Several matches: the automation script's strict-mode error.
  ToolOutcome several = call({{"action", "snapshot"}, {"target", "button"}});
  EXPECT_EQ(several.kind, kind_failed);
  EXPECT_NE(several.message.find("strict mode violation"), std::string::npos) << several.message;

  Value shallow = ok({{"action", "snapshot"}, {"depth", 1}});
  EXPECT_NE(report["snapshot"].get<std::string>().find("deep item"), std::string::npos);
  EXPECT_EQ(shallow["snapshot"].get<std::string>().find("deep item"), std::string::npos) << shallow.dump();
  Value boxes = ok({{"action", "snapshot"}, {"boxes", true}});
  EXPECT_GT(boxes["snapshot"].get<std::string>().size(), report["snapshot"].get<std::string>().size());
}

TEST_F(NavigateTest, AReferenceFromAnEarlierPageIsRefused) {
  Value many = ok({{"action", "navigate"}, {"url", page("/tool/many.html")}, {"conversation", 6}});
  std::string ref = last_reference(many["snapshot"]);
  ASSERT_FALSE(ref.empty());
  ok({{"action", "navigate"}, {"url", page("/two.html")}, {"conversation", 6}});
  EXPECT_EQ(call({{"action", "snapshot"}, {"target", ref}, {"conversation", 6}}),
            ToolOutcome::failed("nothing on this page matches " + ref));

  // The same reference as an element target: found nowhere.
  std::optional<::browser::live::PageLease> lease = browser().registry().lease(6, 0);
  ASSERT_TRUE(lease);
  kit::Result<Point> at = run(target_point(*lease, selector_of(ref)));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error_text(),
            "nothing on this page matches that. Take another snapshot: the page may have navigated, or the control "
            "may only appear after something else.");
}

TEST_F(NavigateTest, TargetPoint) {
  ok({{"action", "navigate"}, {"url", page("/tool/many.html")}, {"conversation", 8}});
  std::optional<::browser::live::PageLease> lease = browser().registry().lease(8, 0);
  ASSERT_TRUE(lease);
  kit::Result<Point> at = run(target_point(*lease, selector_of("#last")));
  ASSERT_TRUE(at) << at.error_text();
  EXPECT_GT(at->x, 0);
  EXPECT_GT(at->y, 0);
  // Hidden: not visible.
  kit::Result<Value> hid =
      run(::browser::page::evaluate(lease->handle().session, "document.getElementById('last').style.display = 'none';"));
  ASSERT_TRUE(hid) << hid.error_text();
  kit::Result<Point> hidden = run(target_point(*lease, selector_of("#last")));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error_text(), "it cannot be used yet: it is not visible");
}

TEST_F(NavigateTest, ALongSnapshotIsCut) {
  Value report = ok({{"action", "navigate"}, {"url", page("/tool/long.html")}});
  const std::string& text = report["snapshot"].get_ref<const std::string&>();
  EXPECT_LE(text.size(), kSnapshotLimit);
  EXPECT_GE(text.size(), kSnapshotLimit - 3);
  EXPECT_EQ(report["snapshot_complete"], false);
}

}  // namespace
}  // namespace tools::browser
