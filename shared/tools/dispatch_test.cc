#include "shared/tools/dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json/record.h"
#include "shared/tools/context.h"
#include "base/runtime/threads.h"
#include "base/runtime/timings.h"

namespace {
using tools::Request;
using tools::ToolOutcome;

class Dispatch : public ::testing::Test {
 protected:
  ToolOutcome run(Request r) { return runtime::block_on(runtime_.executor(), tools::run_tool(context_, std::move(r))); }
  runtime::Runtime runtime_{2};
  std::shared_ptr<tools::Context> context_ = tools::make_context(std::nullopt);
};

TEST_F(Dispatch, NamesOutsideTheTableAreUnknown) {
  for (std::string name : {"Read_file", "read_file ", "", "abcdefghijk", "tool", "skill_installs", "browsers"}) {
    SCOPED_TRACE(name);
    auto out = run({.tool = name, .args = json::Value::array()});
    EXPECT_EQ(out, ToolOutcome::failed("this version of the chat application does not know the ability \"" + name +
                                       "\""));
  }
}

TEST_F(Dispatch, CurrentTimeIgnoresItsArguments) {
  for (const json::Value& args : {json::Value(), json::Value::object(), json::Value::array({1, 2})}) {
    auto out = run({.tool = "current_time", .args = args});
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.content->contains("utc"));
  }
}

TEST_F(Dispatch, FileToolsAnswerForThemselves) {
  // The file tool reads its own arguments: null arguments are its own bad_arguments answer.
  auto out = run({.tool = "read_file", .args = json::Value()});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.kind, tools::kind_bad_arguments);
}

TEST_F(Dispatch, MachineInfoAnswersItsFacts) {
  runtime::ScopedTimings quick([](runtime::Timings& t) { t.info.probe_limit = std::chrono::seconds(5); });
  auto out = run({.tool = "machine_info", .args = json::Value(7)});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.content->at("operating_system"), "linux");
  EXPECT_EQ(out.content->at("runtimes").at("bash").at("installed"), true);
  EXPECT_EQ(out.content->at("runtimes").size(), 4u);
}

TEST_F(Dispatch, AwaitedToolsAnswerForThemselves) {
  // Each reads its own arguments: a number is no argument record for any of them.
  for (std::string name : {"terminal", "skill_run", "skill_install"}) {
    SCOPED_TRACE(name);
    auto out = run({.tool = name, .args = json::Value(5)});
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.message.empty());
  }
  // The browser tool reads its call before it needs the context's attachment, which this context lacks.
  auto nothing = run({.tool = "browser", .args = json::Value::object()});
  EXPECT_EQ(nothing.kind, tools::kind_bad_arguments);
  EXPECT_EQ(nothing.message.rfind("no action, so there is nothing to do.", 0), 0u);
  auto browser = run({.tool = "browser", .args = json::Value{{"action", "snapshot"}}});
  EXPECT_EQ(browser, ToolOutcome::failed("the browser cannot be used in this run of the program"));
}

TEST_F(Dispatch, AJobThatThrowsIsAnOutcomeAndTheNextRuns) {
  auto thrown = runtime::block_on(runtime_.executor(), tools::run_blocking([]() -> ToolOutcome {
    throw std::runtime_error("broken");
  }));
  EXPECT_EQ(thrown, ToolOutcome::failed(tools::tool_stopped));
  auto fine = runtime::block_on(runtime_.executor(), tools::run_blocking([] { return ToolOutcome::success(1); }));
  EXPECT_EQ(fine, ToolOutcome::success(1));
}

TEST_F(Dispatch, TheTableAndTheAnnouncedNamesAgree) {
  std::vector<std::string> announced, run;
  for (const auto& [name, number] : tools::runs_table().items()) announced.push_back(name);
  for (const auto& [name, tool] : context_->tools) run.push_back(name);
  EXPECT_EQ(announced, run);
}

TEST_F(Dispatch, AContextRunsItsOwnTable) {
  tools::ToolTable table;
  table["echo"] = [](std::shared_ptr<tools::Context> context, tools::Args args) -> boost::asio::awaitable<ToolOutcome> {
    co_return ToolOutcome::success(json::Value{{"args", args.value()}, {"reads", context->workspace != nullptr}});
  };
  table["throws"] = [](std::shared_ptr<tools::Context>, tools::Args) -> boost::asio::awaitable<ToolOutcome> {
    throw std::runtime_error("broken");
    co_return ToolOutcome::success(1);
  };
  context_ = std::make_shared<tools::Context>(std::make_shared<workspace::Workspace>(std::nullopt), std::move(table));
  EXPECT_EQ(run({.tool = "echo", .args = json::Value(3)}),
            ToolOutcome::success(json::Value{{"args", 3}, {"reads", true}}));
  EXPECT_EQ(run({.tool = "throws"}), ToolOutcome::failed(tools::tool_stopped));
  EXPECT_EQ(run({.tool = "current_time"}).message,
            "this version of the chat application does not know the ability \"current_time\"");
}

TEST(RequestRecord, ReadsBothForms) {
  auto a = json::parse_as<Request>(R"(["current_time",{"x":1},"c1",true])");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->tool, "current_time");
  EXPECT_EQ(a->call, "c1");
  EXPECT_TRUE(a->resume);
  auto b = json::parse_as<Request>(R"({"tool":"x","other":5})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->args.value().is_null());
  EXPECT_FALSE(json::parse_as<Request>(R"([])"));
  EXPECT_FALSE(json::parse_as<Request>(R"(["a",1,"c",false,5])"));
  EXPECT_FALSE(json::parse_as<Request>(R"({"tool":"a","tool":"b"})"));
}

}  // namespace
