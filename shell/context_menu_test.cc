#include "shell/context_menu.h"

#include <gtest/gtest.h>

#include "shell/testing/fixture.h"

namespace {

using platform::Json;
using platform::Menu;
using platform::MenuItem;
using Kind = platform::MenuItem::Kind;

MenuItem reload() { return MenuItem::custom("reload", "Reload", true, "CmdOrCtrl+R"); }
MenuItem edit(Kind kind) { return MenuItem::predefined(kind); }

struct ContextMenuTest : shell::testing::ShellTest {
  void SetUp() override {
    ShellTest::SetUp();
    builder_.invoke_handler([](platform::Invoke& call) {
      if (call.command() != "show_context_menu") return false;
      context_menu::show_context_menu(call);
      return true;
    });
    builder_.on_menu_event(context_menu::on_menu_event_reload);
    app_ = build(builder_);
    ASSERT_TRUE(app_->grant(platform::Capability{"test", "", {"main", "chat"}, {}, {"allow-machine"}}));
    for (const char* label : {"main", "chat"}) {
      platform::WindowOptions options;
      options.label = label;
      options.url = "index.html";
      ASSERT_TRUE(app_->create_window(options));
    }
  }
  platform::Builder builder_;
  std::optional<platform::App> app_;
};

TEST_F(ContextMenuTest, TheMenuFitsWhereThePointerIs) {
  struct Case {
    const char* name;
    Json args;
    std::optional<Menu> menu;  // none: refused
  } cases[] = {
      {"empty object", {{"at", Json::object()}}, Menu{reload()}},
      {"both false", {{"at", {{"editable", false}, {"selection", false}}}}, Menu{reload()}},
      {"selection", {{"at", {{"selection", true}}}}, Menu{edit(Kind::copy), edit(Kind::separator), reload()}},
      {"editable",
       {{"at", {{"editable", true}}}},
       Menu{edit(Kind::paste), edit(Kind::select_all), edit(Kind::separator), reload()}},
      {"both",
       {{"at", {{"editable", true}, {"selection", true}, {"extra", "ignored"}}}},
       Menu{edit(Kind::copy), edit(Kind::cut), edit(Kind::paste), edit(Kind::select_all), edit(Kind::separator),
            reload()}},
      {"array of one", {{"at", {true}}}, Menu{edit(Kind::paste), edit(Kind::select_all), edit(Kind::separator), reload()}},
      {"array true false",
       {{"at", {true, false}}},
       Menu{edit(Kind::paste), edit(Kind::select_all), edit(Kind::separator), reload()}},
      {"empty array", {{"at", Json::array()}}, Menu{reload()}},
      {"array of three", {{"at", {true, false, true}}}, std::nullopt},
      {"array with text", {{"at", {true, "x"}}}, std::nullopt},
      {"selection as text", {{"at", {{"selection", "true"}}}}, std::nullopt},
      {"null field", {{"at", {{"editable", nullptr}}}}, std::nullopt},
      {"a number", {{"at", 3}}, std::nullopt},
      {"null", {{"at", nullptr}}, std::nullopt},
      {"missing", Json::object(), std::nullopt},
  };
  auto page = driver_->load("main", "index.html");
  ASSERT_TRUE(page);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = driver_->last_menu("main");
    auto call = driver_->invoke(*page, "show_context_menu", c.args);
    ASSERT_TRUE(call->answered());
    EXPECT_EQ(call->answers(), 1);
    if (c.menu) {
      EXPECT_TRUE(call->ok()) << call->error();
      EXPECT_EQ(call->value(), Json(nullptr));
      EXPECT_EQ(driver_->last_menu("main"), c.menu);
    } else {
      EXPECT_FALSE(call->ok());
      EXPECT_NE(call->error().find("show_context_menu"), std::string::npos) << call->error();
      EXPECT_NE(call->error().find("at"), std::string::npos) << call->error();
      EXPECT_EQ(driver_->last_menu("main"), before);
    }
  }
}

TEST_F(ContextMenuTest, ReloadReloadsEveryWindowAndNothingElseDoes) {
  for (const char* id : {"Reload", "reload ", "copy", ""}) driver_->choose_menu_item(id);
  driver_->pump();
  for (const char* label : {"main", "chat"}) EXPECT_TRUE(driver_->scripts(label).empty()) << label;
  driver_->choose_menu_item("reload");
  driver_->pump();
  for (const char* label : {"main", "chat"})
    EXPECT_EQ(driver_->scripts(label), std::vector<std::string>{"window.location.reload()"}) << label;
}

}  // namespace
