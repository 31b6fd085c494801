// type and press_key over the tool's entry, on a page whose fields log the keys they get.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/timings.h"

#include "shared/tools/browser/testing/action_test.h"

namespace tools::browser {
namespace {

using testing::describe;

constexpr const char* kTypingPage = R"html(<!doctype html><title>Typing</title>
<form onsubmit="__log.push('submit:' + document.getElementById('name').value); return false">
<label>Name <input id="name" value="old"></label>
<label>Notes <textarea id="notes"></textarea></label>
<label>When <input id="when" type="date"></label>
<label>Locked <input id="locked" value="kept" readonly></label>
<button>Send</button>
</form>
<script>
window.__log = [];
const mods = (e) => (e.altKey ? 'A' : '') + (e.ctrlKey ? 'C' : '') + (e.metaKey ? 'M' : '') + (e.shiftKey ? 'S' : '');
document.addEventListener('keydown', (e) => __log.push('key:' + e.key + ':' + e.code + ':' + mods(e)));
</script>)html";

class TypingTest : public testing::ActionTest {
 protected:
  TypingTest() : ActionTest({{"/typing.html", kTypingPage}}) {}
  void SetUp() override {
    ActionTest::SetUp();
    if (IsSkipped()) return;
    open("/typing.html");
  }
  std::string value_of(const std::string& id) {
    return eval("return document.getElementById('" + id + "').value;").get<std::string>();
  }
};

TEST_F(TypingTest, TypePutsTheTextInAsGiven) {
  struct Case {
    const char* target;
    json::Value text;
    std::string value;
  };
  const Case cases[] = {
      {"#name", "Ada", "Ada"},
      {"#name", "  blanks kept  ", "  blanks kept  "},
      {"#name", "", ""},
      {"#notes", "two\nlines", "two\nlines"},
      {"#when", "2024-02-29", "2024-02-29"},  // a field the page fills in one step, without typing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.text));
    json::Value content = content_of(call({{"action", "type"}, {"target", c.target}, {"text", c.text}}));
    EXPECT_EQ(content["typed"], true);
    EXPECT_EQ(content["submitted"], false);
    EXPECT_TRUE(content.contains("snapshot"));
    EXPECT_EQ(value_of(std::string(c.target).substr(1)), c.value);
  }
  EXPECT_EQ(log(), std::vector<std::string>{});  // filled, not typed key by key
}

TEST_F(TypingTest, TypeSlowlyPressesOneKeyPerCharacterThenEnter) {
  json::Value content = content_of(
      call({{"action", "type"}, {"target", "#name"}, {"text", "Hi!"}, {"slowly", true}, {"submit", true}}));
  EXPECT_EQ(content["typed"], true);
  EXPECT_EQ(content["submitted"], true);
  EXPECT_EQ(value_of("name"), "Hi!");
  // A character is pressed as the key that makes it, without holding Shift.
  EXPECT_EQ(log(), (std::vector<std::string>{"key:H:KeyH:", "key:i:KeyI:", "key:!:Digit1:", "key:Enter:Enter:",
                                             "submit:Hi!"}));
}

TEST_F(TypingTest, TypeSlowlyWithNoTextEmptiesTheField) {
  content_of(call({{"action", "type"}, {"target", "#name"}, {"text", ""}, {"slowly", true}}));
  EXPECT_EQ(value_of("name"), "");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(TypingTest, TypeSlowlyStopsAtACharacterThatIsNoKey) {
  ToolOutcome out = call({{"action", "type"}, {"target", "#name"}, {"text", "ab\u00e9c"}, {"slowly", true}});
  EXPECT_EQ(out.kind, kind_failed) << describe(out);
  EXPECT_EQ(out.message.rfind("\"\u00e9\" is not a key.", 0), 0u) << out.message;
  EXPECT_EQ(value_of("name"), "ab");
}

TEST_F(TypingTest, TypeIntoAFieldThatTakesNoTextFailsWithoutEnter) {
  ToolOutcome out = call({{"action", "type"}, {"target", "#locked"}, {"text", "new"}, {"submit", true}});
  EXPECT_EQ(out.kind, kind_failed) << describe(out);
  EXPECT_EQ(out.message, "it cannot be used yet: it is not editable");
  EXPECT_EQ(value_of("locked"), "kept");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(TypingTest, PressKeyPressesTheTrimmedCombination) {
  eval("document.getElementById('name').focus();");
  json::Value content = content_of(call({{"action", "press_key"}, {"key", " Control+a "}}));
  EXPECT_EQ(content["pressed"], "Control+a");
  EXPECT_TRUE(content.contains("snapshot"));
  EXPECT_EQ(log(), (std::vector<std::string>{"key:Control:ControlLeft:C", "key:a:KeyA:C"}));
}

TEST_F(TypingTest, ArgumentFaultsSendNothing) {
  const std::string unreadable = "the arguments are not the shape this tool takes";
  const std::string no_text = "no text to type. Pass an empty string to clear the field.";
  struct Case {
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {{{"action", "type"}, {"target", " "}}, "no target, so there is nothing to type into"},
      {{{"action", "type"}, {"target", "#name"}}, no_text},
      {{{"action", "type"}, {"target", "#name"}, {"text", nullptr}}, no_text},
      {{{"action", "type"}, {"target", "#name"}, {"text", "x"}, {"slowly", "yes"}}, unreadable},
      {{{"action", "type"}, {"target", "#name"}, {"text", 5}}, unreadable},
      {{{"action", "press_key"}}, "no key to press"},
      {{{"action", "press_key"}, {"key", " \n"}}, "no key to press"},
      {{{"action", "press_key"}, {"key", nullptr}}, unreadable},
      {{{"action", "press_key"}, {"key", "Hyper+x"}},
       "\"Hyper\" is not a modifier key. The modifiers are Shift, Control, Alt, Meta."},
      {{{"action", "press_key"}, {"key", "Control+Bogus"}},
       "\"Bogus\" is not a key. A key is a single character (`a`), a key name (`Enter`, `ArrowLeft`, `F5`, "
       "`PageDown`), or a code (`KeyA`, `Digit1`), optionally with modifiers (`Control+o`, `Control+Shift+T`)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    ToolOutcome out = call(c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments) << describe(out);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(value_of("name"), "old");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

// A tab closed under the tool may leave its commands unanswered: they are given up after three seconds.
class GoneTabTypingTest : public TypingTest {
 protected:
  runtime::ScopedTimings short_commands_{[](runtime::Timings& t) { t.cdp.command = std::chrono::seconds(3); }};
};

// A key the browser cannot be given (its tab is gone under the tool) is not the arguments' fault.
TEST_F(GoneTabTypingTest, PressKeyOnATabThatIsGoneIsAFailureNotAnArgumentFault) {
  close_tab();
  ToolOutcome out = call({{"action", "press_key"}, {"key", "Enter"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.kind, kind_failed) << describe(out);
}

}  // namespace
}  // namespace tools::browser
