// fill_form and select_option over the tool's entry, on a page with one control of every kind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/tools/browser/testing/action_test.h"

namespace tools::browser {
namespace {

using testing::describe;

constexpr const char* kFieldsPage = R"html(<!doctype html><title>Fields</title>
<label>Name <input id="name" value="old"></label>
<label><input type="checkbox" id="news"> News</label>
<label><input type="checkbox" id="terms" checked> Terms</label>
<label><input type="checkbox" id="stuck" onclick="return false"> Stuck</label>
<label><input type="radio" name="size" id="small" checked> Small</label>
<label><input type="radio" name="size" id="large"> Large</label>
<label>Colour <select id="colour"><option value="r">Red</option><option value="g">Green</option>
<option value="b">Blue</option></select></label>
<label>Tags <select id="tags" multiple><option value="a">Alpha</option><option value="b">Beta</option>
<option value="c">Gamma</option></select></label>
<script>
window.__log = [];
for (const el of document.querySelectorAll('input[type=checkbox], input[type=radio]'))
  el.addEventListener('click', () => __log.push('click:' + el.id));
</script>)html";

class FormsTest : public testing::ActionTest {
 protected:
  FormsTest() : ActionTest({{"/fields.html", kFieldsPage}}) {}
  void SetUp() override {
    ActionTest::SetUp();
    if (IsSkipped()) return;
    open("/fields.html");
  }
  // Each control's state: the text field's value, the boxes' and radios' checked, the selects' values.
  json::Value state() {
    return eval(
        "const v = (id) => document.getElementById(id);"
        "return {name: v('name').value, news: v('news').checked, terms: v('terms').checked,"
        "        stuck: v('stuck').checked, small: v('small').checked, large: v('large').checked,"
        "        colour: v('colour').value, tags: [...v('tags').selectedOptions].map((o) => o.value)};");
  }
  static json::Value field(const char* name, const char* type, const char* target, const char* value) {
    return {{"name", name}, {"type", type}, {"target", target}, {"value", value}};
  }
};

TEST_F(FormsTest, FillFormSetsEachControlByItsKind) {
  json::Value fields = {field("Name", "textbox", "#name", " Ada "), field("News", "checkbox", "#news", " True "),
                        field("Terms", "checkbox", "#terms", "FALSE"), field("Large", "radio", "#large", "true"),
                        field("Colour", "combobox", "#colour", "Blue")};
  json::Value content = content_of(call({{"action", "fill_form"}, {"fields", fields}}));
  EXPECT_EQ(content["filled"], (json::Value{"Name", "News", "Terms", "Large", "Colour"}));
  EXPECT_TRUE(content.contains("snapshot"));
  EXPECT_EQ(state(), json::parse(R"({"name":" Ada ","news":true,"terms":false,"stuck":false,"small":false,
                                     "large":true,"colour":"b","tags":[]})")
                         .value());
  EXPECT_EQ(log(), (std::vector<std::string>{"click:news", "click:terms", "click:large"}));
}

TEST_F(FormsTest, ControlsAlreadyInTheWantedStateAreNotClicked) {
  json::Value fields = {field("News", "checkbox", "#news", "false"), field("Terms", "checkbox", "#terms", "true"),
                        field("Small", "radio", "#small", "true")};
  content_of(call({{"action", "fill_form"}, {"fields", fields}}));
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(FormsTest, ACheckBoxOrRadioTakesOnlyTrueOrFalseAndNothingIsTouchedOtherwise) {
  struct Case {
    const char* type;
    const char* value;
    std::string message;
  };
  const Case cases[] = {
      {"checkbox", "yes", "the field \"Pick\" is a checkbox, so its value is true or false, not \"yes\""},
      {"checkbox", "1", "the field \"Pick\" is a checkbox, so its value is true or false, not \"1\""},
      {"radio", "", "the field \"Pick\" is a radio, so its value is true or false, not \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    json::Value fields = {field("Name", "textbox", "#name", "new"), field("Pick", c.type, "#news", c.value)};
    ToolOutcome out = call({{"action", "fill_form"}, {"fields", fields}});
    EXPECT_EQ(out.kind, kind_bad_arguments) << describe(out);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(state()["name"], "old");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(FormsTest, AFieldThatCannotBeSetStopsTheFormAndSaysHowFarItGot) {
  struct Case {
    std::vector<json::Value> fields;  // (a list: compilers differ on whether `{field}` makes an array)
    std::string message;
    std::vector<std::string> clicked;
  };
  const Case cases[] = {
      // A click does not turn a radio button off: refused without a click.
      {{field("Small", "radio", "#small", "false")},
       "0 of 1 filled; \"Small\" could not be: a radio button is turned off only by choosing another one of its group",
       {}},
      // The page refuses the change: the state read after the click shows it.
      {{field("News", "checkbox", "#news", "true"), field("Stuck", "checkbox", "#stuck", "true")},
       "1 of 2 filled; \"Stuck\" could not be: it is still off after a click",
       {"click:news", "click:stuck"}},
      {{field("Name", "textbox", "#name", "x"), field("Colour\n\"2\"", "combobox", "#colour", "Purple"),
        field("Terms", "checkbox", "#terms", "false")},
       "1 of 3 filled; \"Colour\\n\\\"2\\\"\" could not be: it could not be selected: ",
       {}},
      {{field("Gone", "textbox", "#nothing", "x")},
       "0 of 1 filled; \"Gone\" could not be: nothing on this page matches that. Take another snapshot: the page "
       "may have navigated, or the control may only appear after something else.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ToolOutcome out = call({{"action", "fill_form"}, {"fields", c.fields}});
    EXPECT_EQ(out.kind, kind_failed) << describe(out);
    // The page's own words about a missing option follow the prefix.
    EXPECT_EQ(out.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(log(), c.clicked);
  }
  json::Value now = state();
  EXPECT_EQ(now["small"], true);
  EXPECT_EQ(now["stuck"], false);
  EXPECT_EQ(now["terms"], true);  // the field after the failed one was not touched
}

TEST_F(FormsTest, SelectOptionChoosesByValueOrLabel) {
  struct Case {
    const char* target;
    std::vector<std::string> values;
    json::Value selected;
  };
  const Case cases[] = {
      {"#colour", {"Green"}, {"g"}},
      {"#colour", {"r"}, {"r"}},
      {"#tags", {"Beta", "c"}, {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    json::Value content = content_of(call({{"action", "select_option"}, {"target", c.target}, {"values", c.values}}));
    EXPECT_EQ(content["selected"], c.selected);
    EXPECT_TRUE(content.contains("snapshot"));
  }
  json::Value now = state();
  EXPECT_EQ(now["colour"], "r");
  EXPECT_EQ(now["tags"], (json::Value{"b", "c"}));
}

TEST_F(FormsTest, SelectOptionThatTheSelectLacksIsRefusedByThePage) {
  ToolOutcome out = call({{"action", "select_option"}, {"target", "#colour"}, {"values", {"Purple"}}});
  EXPECT_EQ(out.kind, kind_failed) << describe(out);
  EXPECT_EQ(out.message.rfind("it could not be selected: ", 0), 0u) << out.message;
  EXPECT_EQ(state()["colour"], "r");
}

TEST_F(FormsTest, ArgumentFaultsSendNothing) {
  const std::string unreadable = "the arguments are not the shape this tool takes";
  struct Case {
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {{{"action", "fill_form"}}, "no fields to fill"},
      {{{"action", "fill_form"}, {"fields", json::Value::array()}}, "no fields to fill"},
      {{{"action", "fill_form"}, {"fields", nullptr}}, unreadable},
      {{{"action", "fill_form"}, {"fields", {{{"name", "a"}, {"value", nullptr}}}}}, unreadable},
      {{{"action", "fill_form"}, {"fields", {field("A\tb", "textbox", " ", "x")}}},
       "the field \"A\\tb\" has no target, so there is nothing to fill"},
      {{{"action", "select_option"}, {"target", " "}}, "no target, so there is nothing to select in"},
      {{{"action", "select_option"}, {"target", "#colour"}}, "no values to select"},
      {{{"action", "select_option"}, {"target", "#colour"}, {"values", nullptr}}, unreadable},
      {{{"action", "select_option"}, {"target", "#colour"}, {"values", {"a", 1}}}, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    ToolOutcome out = call(c.args);
    EXPECT_EQ(out.kind, kind_bad_arguments) << describe(out);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(state()["name"], "old");
}

}  // namespace
}  // namespace tools::browser
