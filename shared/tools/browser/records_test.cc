#include "shared/tools/browser/records.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tools::browser {
namespace {

json::Value parse(const std::string& text) { return json::Value::parse(text); }

// A reader of the record T: whether it reads, with `check` run on what it read.
template <class T>
std::function<bool(const json::Value&)> reads(std::function<bool(const T&)> check = nullptr) {
  return [check](const json::Value& v) {
    std::optional<T> r = read_record<T>(v);
    if (!r) return false;
    if (check) {
      EXPECT_TRUE(check(*r)) << v.dump();
    }
    return true;
  };
}

TEST(RecordsTest, ReadableOrNotAsTheRulesSay) {
  struct Row {
    const char* record;
    const char* args;
    bool readable;
    std::function<bool(const json::Value&)> reader;
  };
  const Row rows[] = {
      // Extra keys are ignored; a defaulted text that is null is a wrong type, an optional one that is null is absent.
      {"ClickArgs", R"({"action":"click","conversation":3,"target":"e12","doubleClick":true})", true,
       reads<ClickArgs>([](const ClickArgs& c) {
         return c.element.empty() && c.target == "e12" && c.doubleClick == true && !c.button && !c.modifiers;
       })},
      {"ClickArgs", R"({"target":null})", false, reads<ClickArgs>()},
      {"ClickArgs", R"({"button":null,"modifiers":["Shift"]})", true,
       reads<ClickArgs>([](const ClickArgs& c) { return !c.button && c.modifiers->at(0) == "Shift"; })},
      {"ClickArgs", R"(["e1"])", false, reads<ClickArgs>()},
      {"ClickArgs", R"({"modifiers":["Shift",1]})", false, reads<ClickArgs>()},
      {"Snapshot", R"({"depth":2.5})", false, reads<Snapshot>()},
      {"Snapshot", R"({"depth":-1})", false, reads<Snapshot>()},
      {"Snapshot", R"({"depth":3.0})", false, reads<Snapshot>()},
      {"Snapshot", R"({"depth":4294967296})", false, reads<Snapshot>()},
      {"Snapshot", R"({"depth":"3"})", false, reads<Snapshot>()},
      {"Snapshot", R"({"depth":4294967295,"boxes":null})", true,
       reads<Snapshot>([](const Snapshot& s) { return s.depth == 4294967295u && !s.boxes; })},
      {"Snapshot", R"({"target":null})", false, reads<Snapshot>()},
      {"Snapshot", R"(["e3",2])", true,
       reads<Snapshot>([](const Snapshot& s) { return s.target == "e3" && s.depth == 2u; })},
      {"Snapshot", R"(["a",1,true,4])", false, reads<Snapshot>()},
      {"Snapshot", R"("snapshot")", false, reads<Snapshot>()},
      {"Resize", R"({"width":800,"height":800.5})", true,
       reads<Resize>([](const Resize& r) { return r.width == 800.0 && r.height == 800.5; })},
      {"Resize", R"({"width":"800"})", false, reads<Resize>()},
      {"Drop", R"({"target":"e1","data":{"text/plain":5}})", false, reads<Drop>()},
      {"Drop", R"({"target":"e1","data":{}})", true,
       reads<Drop>([](const Drop& d) { return d.data && d.data->entries.empty() && !d.paths; })},
      {"Drop", R"({"data":{"text/plain":"hi"},"paths":["/a"]})", true,
       reads<Drop>([](const Drop& d) { return d.data->entries.at("text/plain") == "hi" && d.paths->size() == 1; })},
      {"Drop", R"({"data":[]})", false, reads<Drop>()},
      {"FillForm", R"({"fields":null})", false, reads<FillForm>()},
      {"FillForm", R"({})", true, reads<FillForm>([](const FillForm& f) { return f.fields.empty(); })},
      {"FillForm", R"({"fields":[{"target":"e1","name":"Name","type":"textbox","value":"x"}]})", true,
       reads<FillForm>([](const FillForm& f) { return f.fields.at(0).name == "Name" && f.fields[0].value == "x"; })},
      {"FillForm", R"({"fields":[{"target":"e1","value":null}]})", false, reads<FillForm>()},
      {"FillForm", R"({"fields":{"target":"e1"}})", false, reads<FillForm>()},
      {"Drag", R"(["e1","e2"])", true,
       reads<Drag>([](const Drag& d) { return d.startTarget == "e1" && d.endTarget == "e2"; })},
      {"TypeArgs", R"({"target":"e2","text":"hi","submit":"yes"})", false, reads<TypeArgs>()},
      {"TypeArgs", R"({"target":"e2","text":"hi","slowly":true})", true,
       reads<TypeArgs>([](const TypeArgs& t) { return t.text == "hi" && t.slowly == true && !t.submit; })},
      {"PressKey", R"({"key":null})", false, reads<PressKey>()},
      {"SelectOption", R"({"target":"e1","values":["a","b"]})", true,
       reads<SelectOption>([](const SelectOption& s) { return s.values.size() == 2; })},
      {"SelectOption", R"({"target":"e1","values":null})", false, reads<SelectOption>()},
      {"TabsArgs", R"({"operation":"select","tab":-1})", false, reads<TabsArgs>()},
      {"TabsArgs", R"({"operation":"select","tab":1.5})", false, reads<TabsArgs>()},
      {"TabsArgs", R"({"operation":5})", false, reads<TabsArgs>()},
      {"TabsArgs", R"({"operation":"select","tab":null,"url":null})", true,
       reads<TabsArgs>([](const TabsArgs& t) { return !t.tab && !t.url; })},
      {"WaitFor", R"({"time":1.5,"textGone":"x"})", true,
       reads<WaitFor>([](const WaitFor& w) { return w.time == 1.5 && w.textGone == "x" && !w.text; })},
      {"HandleDialog", R"({"accept":"true"})", false, reads<HandleDialog>()},
      {"RequestsArgs", R"({"static":true,"filter":"api"})", true,
       reads<RequestsArgs>([](const RequestsArgs& r) { return r.static_ == true && r.filter == "api"; })},
      {"RequestArgs", R"({"index":3,"part":"response-body"})", true,
       reads<RequestArgs>([](const RequestArgs& r) { return r.index == 3u && r.part == "response-body"; })},
      {"RequestArgs", R"({"index":-3})", false, reads<RequestArgs>()},
      {"ConsoleArgs", R"({"level":"Warning","all":1})", false, reads<ConsoleArgs>()},
      {"Upload", R"({"paths":["/a",null]})", false, reads<Upload>()},
      {"ExecJs", R"({"script":"return 1","timeout":5})", true, reads<ExecJs>()},
      {"ForgetArgs", R"({"url":7})", false, reads<ForgetArgs>()},
      {"Navigate", R"({"url":"http://x"})", true,
       reads<Navigate>([](const Navigate& n) { return n.url == "http://x"; })},
      {"Navigate", R"({"url":null})", false, reads<Navigate>()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.record) + " " + row.args);
    EXPECT_EQ(row.reader(parse(row.args)), row.readable);
  }
}

TEST(RecordsTest, ElementAndFieldsReaders) {
  std::optional<Element> e = read_element(parse(R"({"action":"hover","element":"Save button","target":" e4 "})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->element, "Save button");
  EXPECT_EQ(e->target, " e4 ");
  EXPECT_FALSE(read_element(parse(R"({"target":null})")));
  EXPECT_FALSE(read_element(parse(R"(["e4"])")));

  auto fields = read_fields(parse(R"([{"name":"a"},["e2","b","checkbox","true"]])"));
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[1].target, "e2");
  EXPECT_EQ((*fields)[1].type, "checkbox");
  EXPECT_FALSE(read_fields(parse("null")));
  EXPECT_FALSE(read_fields(parse(R"([{"name":1}])")));
}

}  // namespace
}  // namespace tools::browser
