#include "shell/commands.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/json.h"
#include "base/kit/files.h"
#include "shared/link/testing/fake_websocket.h"
#include "shared/link/link.h"
#include "shared/remote/state.h"
#include "base/runtime/runtime.h"
#include "shared/screens/screens.h"
#include "shared/workspace/workspace.h"
#include "shell/appearance.h"
#include "shell/startup.h"
#include "shell/testing/fixture.h"
#include "shell/windows.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;

constexpr const char* kOrigin = "http://127.0.0.1:8080";

struct CommandsTest : shell::testing::ShellTest {
  void SetUp() override {
    ShellTest::SetUp();
    services_ = std::make_shared<shell::Services>(shell::default_services());
    auto& services = services_;
    services->start_update_task = [](const platform::App&) {};
    services->locate_state_dir = [this]() -> kit::Result<fs::path> { return data_dir_; };
    services->host_name = [] { return std::string("desk"); };
    services->start_browser_install = [](platform::App&, const fs::path&) {};
    services->link_connector = gateway_.connector();
    services->start_gateway_thread = [](platform::App, platform::Window, fs::path) { return kit::Status(); };
    if (no_remote_) services->load_identity = [](const fs::path&) -> kit::Result<handshake::Identity> {
      return kit::error("this computer's pairing identity is damaged");
    };
    builder_ = shell::assemble(services);
    app_ = build(builder_, {}, false);
    ASSERT_TRUE(shell::setup(*app_, *services));
    // What the gateway thread does once the gateway answers.
    ASSERT_TRUE(app_->grant(platform::Capability{
        "the-gateway-page", "The chat and console, served by this installation's own gateway.", {"main", "chat"},
        {std::string(kOrigin) + "/*"},
        {"core:default", "core:event:default", "allow-machine", "allow-remote", "allow-screens", "store:default"}}));
    ASSERT_TRUE(windows::build_window(*app_, "chat", std::string(kOrigin) + "/chat/", std::nullopt));
  }
  void TearDown() override {
    shell::on_exit(*app_, platform::RunEvent::exit, *services_);  // lets the callbacks' handle go
    ShellTest::TearDown();
  }

  std::shared_ptr<platform::headless::Call> call(const std::string& label, const std::string& command,
                                                 Json args = Json::object()) {
    auto page = driver_->page(label);
    EXPECT_TRUE(page) << label;
    auto c = driver_->invoke(*page, command, std::move(args));
    EXPECT_TRUE(driver_->wait_until([&] { return c->answered(); })) << command;
    EXPECT_EQ(c->answers(), 1) << command;
    return c;
  }
  std::shared_ptr<gateway_link::LinkState> link() { return app_->state<gateway_link::LinkState>(); }
  std::shared_ptr<remote::RemoteState> remote_state() { return app_->state<remote::RemoteState>(); }

  bool no_remote_ = false;
  gateway_link::testing::FakeGateway gateway_;
  std::shared_ptr<shell::Services> services_;
  platform::Builder builder_;
  std::optional<platform::App> app_;
};

struct Case {
  const char* name;
  const char* label;
  const char* command;
  Json args;
  bool ok;
  Json value;             // when ok (a discarded value: not compared)
  std::string error = {};  // when not ok: a part of the error text
  std::string text = {};   // when ok and not empty: the answer's exact JSON text, member order included
};

void run_cases(CommandsTest& t, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.command + " from " + c.label);
    auto answer = t.call(c.label, c.command, c.args);
    ASSERT_EQ(answer->ok(), c.ok) << answer->value().dump();
    if (c.ok && !c.value.is_discarded()) {
      EXPECT_EQ(answer->value(), c.value);
    }
    if (c.ok && !c.text.empty()) {
      EXPECT_EQ(answer->text(), c.text);
    }
    if (!c.ok) {
      EXPECT_NE(answer->error().find(c.error), std::string::npos) << answer->error();
    }
  }
}

const Json kAny = Json(Json::value_t::discarded);

// The command table and the permission sets of capabilities.json name the same commands, each in one set.
TEST(CommandTable, MatchesThePermissionSets) {
  auto text = kit::read_file(QEL_CAPABILITIES);
  ASSERT_TRUE(text) << text.error_text();
  auto caps = json::parse(*text);
  ASSERT_TRUE(caps) << caps.error_text();
  std::map<std::string, int> in_sets;
  for (const auto& set : caps->at("permissions"))
    for (const auto& command : set.at("commands")) ++in_sets[command.get<std::string>()];
  for (const auto& [command, body] : shell::command_table()) {
    SCOPED_TRACE(std::string(command));
    EXPECT_EQ(in_sets[std::string(command)], 1) << "in the table, not in exactly one permission set";
  }
  for (const auto& [command, count] : in_sets)
    EXPECT_TRUE(shell::command_table().contains(command)) << command << " is in a permission set, not in the table";
  EXPECT_EQ(shell::command_table().size(), 22u);
}

TEST_F(CommandsTest, TheEmbeddedPageMayOnlyReportItsScreens) {
  std::vector<Case> cases;
  for (const auto& [command, body] : shell::command_table()) {
    bool screens = command == "painted" || command == "waiting_finished";
    cases.push_back(Case{"embedded page", "main", command.data(), Json::object(), screens,
                         screens ? Json(nullptr) : kAny, screens ? "" : "is not allowed for window main"});
  }
  run_cases(*this, cases);
}

TEST_F(CommandsTest, TheGatewayPageReachesAllTwentyTwoAndNamesAreExact) {
  // The waiting window on the gateway's page may call everything too. (Asked first: the commands below hand the
  // waiting window over to the chat window, which closes it a moment later.)
  ASSERT_TRUE(driver_->load("main", std::string(kOrigin) + "/x"));
  EXPECT_TRUE(call("main", "link_up")->ok());
  // Every command reaches its handler: none is refused as not allowed or not found.
  for (const auto& [command, body] : shell::command_table()) {
    if (command == "choose_folder") continue;  // waits for the picker; below
    SCOPED_TRACE(std::string(command));
    auto answer = call("chat", std::string(command));
    EXPECT_EQ(answer->error().find("not allowed"), std::string::npos) << answer->error();
    EXPECT_EQ(answer->error().find("not found"), std::string::npos) << answer->error();
  }
  run_cases(*this, {
                       {"letter case", "chat", "Link_up", Json::object(), false, kAny, "command Link_up not found"},
                       {"trailing blank", "chat", "link_up ", Json::object(), false, kAny, "not found"},
                       {"store plugin", "chat", "store.keys", Json::object(), true, kAny},
                   });
  auto frame = driver_->invoke_from_frame("chat", "link_up");
  ASSERT_TRUE(driver_->wait_until([&] { return frame->answered(); }));
  EXPECT_NE(frame->error().find("not its frames"), std::string::npos);
  // A page of another origin in the chat window is not the gateway's.
  ASSERT_TRUE(driver_->load("chat", "http://127.0.0.1:8081/chat/"));
  EXPECT_NE(call("chat", "link_up")->error().find("not allowed"), std::string::npos);
}

TEST_F(CommandsTest, LinkCommands) {
  run_cases(*this, {
                       {"up before start", "chat", "link_up", Json::object(), true, false},
                       {"no token", "chat", "link_start", Json::object(), false, kAny,
                        "command link_start needs the argument `token`"},
                       {"number token", "chat", "link_start", {{"token", 5}}, false, kAny,
                        "the argument `token` must be text"},
                       {"not an object", "chat", "link_start", Json::array({"t"}), false, kAny, "`token`"},
                       {"before the gateway", "chat", "link_start", {{"token", "t1"}}, false, kAny,
                        "the gateway has not started yet"},
                       {"still down", "chat", "link_up", Json::object(), true, false},
                   });
  EXPECT_FALSE(link()->is_running());
  EXPECT_EQ(link()->credential(), "");
  shell::values_of(*app_)->set_gateway_origin(kOrigin);
  run_cases(*this, {{"after the gateway", "chat", "link_start", {{"token", " t1 "}}, true, nullptr}});
  EXPECT_TRUE(link()->is_running());
  EXPECT_EQ(link()->base_url(), kOrigin);
  EXPECT_EQ(link()->credential(), " t1 ");
  ASSERT_TRUE(driver_->wait_until([&] { return link()->waiting_for_replacement() == 1; }));
  gateway_.send(R"({"type":"linked"})");
  ASSERT_TRUE(driver_->wait_until([&] { return link()->is_up(); }));
  run_cases(*this, {{"up", "chat", "link_up", Json::object(), true, true},
                    {"stop", "chat", "link_stop", Json::object(), true, nullptr},
                    {"down again", "chat", "link_up", Json::object(), true, false}});
  EXPECT_EQ(link()->credential(), "");
  EXPECT_EQ(link()->base_url(), kOrigin);
  // The link tells the page it is down as it stops, on its own thread: waited for, not taken as already there.
  ASSERT_TRUE(driver_->wait_until([&] {
    auto events = driver_->events("chat");
    return !events.empty() && events.back().event == "link://state" && events.back().payload == false;
  }));
}

TEST_F(CommandsTest, AppearanceDeviceMachineAndUpdate) {
  run_cases(*this, {
                       {"nothing chosen", "chat", "chosen_appearance", Json::object(), true, "system"},
                       {"no theme", "chat", "remember_appearance", Json::object(), false, kAny, "`theme`"},
                       {"theme not text", "chat", "remember_appearance", {{"theme", true}}, false, kAny, "`theme`"},
                       {"invalid theme", "chat", "remember_appearance", {{"theme", "DARK"}}, true, nullptr},
                       {"still system", "chat", "chosen_appearance", Json::object(), true, "system"},
                       {"light", "chat", "remember_appearance", {{"theme", "light"}}, true, nullptr},
                       {"light chosen", "chat", "chosen_appearance", Json::object(), true, "light"},
                       {"menu", "chat", "show_context_menu", {{"at", Json::object()}}, true, nullptr},
                       {"menu without at", "chat", "show_context_menu", Json::object(), false, kAny, "`at`"},
                       {"update: no settings", "chat", "check_for_update", Json::object(), false, kAny,
                        "this build has no update settings"},
                   });
  EXPECT_EQ(driver_->state("main")->window_colour, appearance::kLight);
  auto device = call("chat", "link_device");
  ASSERT_TRUE(device->ok());
  EXPECT_EQ(device->value().get<std::string>().size(), 32u);
  EXPECT_EQ(call("chat", "link_device")->value(), device->value());
  auto machine = call("chat", "machine_environment");
  ASSERT_TRUE(machine->ok());
  EXPECT_EQ(machine->value()["os"], "linux");
  EXPECT_EQ(machine->value()["has"].size() + machine->value()["missing"].size(), 35u);
  // The members come in their declared order, not sorted.
  Json m = machine->value();
  std::string expected = R"({"os":"linux","arch":)" + json::write(m["arch"]) + R"(,"name":)" + json::write(m["name"]) +
                         R"(,"shell":"/bin/sh","path_separator":"/","case_sensitive_paths":true,"line_ending":"\n")" +
                         R"(,"home":)" + json::write(m["home"]) + R"(,"has":)" + json::write(m["has"]) +
                         R"(,"missing":)" + json::write(m["missing"]) + "}";
  EXPECT_EQ(machine->text(), expected);
}

TEST_F(CommandsTest, FolderCommands) {
  fs::path chosen = temp_.path() / "work";
  fs::create_directories(chosen);
  run_cases(*this, {{"none chosen", "chat", "chosen_folder", Json::object(), true, nullptr},
                    {"forget without a file", "chat", "forget_folder", Json::object(), true, nullptr}});

  auto page = driver_->page("chat");
  auto picking = driver_->invoke(*page, "choose_folder");
  ASSERT_TRUE(driver_->wait_until([&] { return !driver_->picker_requests().empty(); }));
  EXPECT_EQ(driver_->picker_requests()[0].title, "Choose the folder the assistant may work in");
  EXPECT_EQ(driver_->picker_requests()[0].parent, "chat");
  EXPECT_FALSE(picking->answered());
  ASSERT_TRUE(driver_->answer_folder_picker({platform::FolderPick::Outcome::picked, chosen, {}}));
  ASSERT_TRUE(driver_->wait_until([&] { return picking->answered(); }));
  EXPECT_EQ(picking->value(), chosen.string());
  run_cases(*this, {{"chosen", "chat", "chosen_folder", Json::object(), true, chosen.string()}});

  auto cancelled = driver_->invoke(*page, "choose_folder");
  ASSERT_TRUE(driver_->wait_until([&] { return driver_->answer_folder_picker({}); }));
  ASSERT_TRUE(driver_->wait_until([&] { return cancelled->answered(); }));
  EXPECT_EQ(cancelled->error(), "the folder dialog was interrupted");

  // A removal that fails: the record is a folder with something in it.
  fs::remove(data_dir_ / "workspace.json");
  fs::create_directories(data_dir_ / "workspace.json" / "inside");
  auto failed = call("chat", "forget_folder");
  EXPECT_FALSE(failed->ok());
  EXPECT_NE(failed->error().find("os error"), std::string::npos) << failed->error();
  run_cases(*this, {{"kept", "chat", "chosen_folder", Json::object(), true, chosen.string()}});
  fs::remove_all(data_dir_ / "workspace.json");
  run_cases(*this, {{"forget", "chat", "forget_folder", Json::object(), true, nullptr},
                    {"forgotten", "chat", "chosen_folder", Json::object(), true, nullptr}});
}

TEST_F(CommandsTest, RemoteCommands) {
  auto state = remote_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->computer_name, "desk");
  EXPECT_TRUE(state->relay_started());
  run_cases(*this, {
                       {"status", "chat", "remote_status", Json::object(), true, kAny, "",
                        R"({"registered":false,"phones":0})"},
                       {"no token", "chat", "remote_credential", Json::object(), false, kAny, "`token`"},
                       {"before the gateway", "chat", "remote_credential", {{"token", "a"}}, false, kAny,
                        "the gateway has not started yet"},
                   });
  shell::values_of(*app_)->set_gateway_origin(kOrigin);
  auto credential = [&] { return state->gateway->credential(); };
  run_cases(*this, {
                       {"extras as text", "chat", "remote_credential", {{"token", "a"}, {"extras", "x"}}, false, kAny,
                        "`extras`"},
                       {"with extras", "chat", "remote_credential", {{"token", "a"}, {"extras", {{"k", 1}}}}, true,
                        nullptr},
                   });
  EXPECT_EQ(credential().base_url, kOrigin);
  EXPECT_EQ(credential().token, "a");
  EXPECT_EQ(credential().extras, Json({{"k", 1}}));
  run_cases(*this, {{"without extras", "chat", "remote_credential", {{"token", "b"}}, true, nullptr},
                    {"null extras", "chat", "remote_credential", {{"token", "b"}, {"extras", nullptr}}, true,
                     nullptr}});
  EXPECT_EQ(credential().token, "b");
  EXPECT_EQ(credential().extras, Json({{"k", 1}}));
  run_cases(*this, {{"signed out", "chat", "remote_signed_out", Json::object(), true, nullptr}});
  EXPECT_EQ(credential().token, "");
  EXPECT_EQ(credential().extras, Json({{"k", 1}}));
  EXPECT_EQ(credential().base_url, kOrigin);
  run_cases(*this, {{"empty extras", "chat", "remote_credential", {{"token", "c"}, {"extras", Json::object()}}, true,
                     nullptr}});
  EXPECT_EQ(credential().extras, Json::object());

  std::string identity(43, 'A');
  write(data_dir_ / "remote-phones.json",
        R"([{"identity":")" + identity + R"(","name":"Pixel","platform":"android","paired_at":5},)"
        R"(["BBBB","Old","ios",1,7]])");
  std::string key(32, '\0');
  state->session_opened(key);
  state->session_opened(key);
  run_cases(*this, {
                       {"phones", "chat", "remote_phones", Json::object(), true, kAny, "",
                        R"([{"identity":")" + identity +
                            R"(","name":"Pixel","platform":"android","paired_at":5,"last_seen":null,)"
                            R"("connected":true},)"
                            R"({"identity":"BBBB","name":"Old","platform":"ios","paired_at":1,"last_seen":7}])"},
                       {"status counts", "chat", "remote_status", Json::object(), true, kAny, "",
                        R"({"registered":false,"phones":2})"},
                       {"pairing offline", "chat", "remote_pair_start", Json::object(), false, kAny,
                        "This computer is not connected to the relay right now. Check the internet connection and "
                        "try again."},
                       {"no pin", "chat", "remote_pair_pin", Json::object(), false, kAny, "`pin`"},
                       {"nobody waiting", "chat", "remote_pair_pin", {{"pin", "12345"}}, false, kAny,
                        "No phone is waiting for a code."},
                       {"cancel", "chat", "remote_pair_cancel", Json::object(), true, nullptr},
                       {"remove unknown", "chat", "remote_phone_remove", {{"identity", "bbbb"}}, false, kAny,
                        "That phone is not paired with this computer."},
                       {"remove", "chat", "remote_phone_remove", {{"identity", "BBBB"}}, true, nullptr},
                       {"one left", "chat", "remote_status", Json::object(), true, kAny, "",
                        R"({"registered":false,"phones":1})"},
                   });
  state->session_closed(key);
  state->session_closed(key);
  fs::remove(data_dir_ / "remote-phones.json");
  run_cases(*this, {{"no file", "chat", "remote_phones", Json::object(), true, kAny, "", "[]"}});
}

TEST(CommandAnswers, PairingCodeKeepsItsMemberOrder) {
  // remote_pair_start cannot succeed without a relay, so its writer is checked alone.
  EXPECT_EQ(shell::pairing_code_text({"12345", "<svg/>", 150}), R"({"code":"12345","svg":"<svg/>","seconds":150})");
}

TEST_F(CommandsTest, CredentialChangesWakeTheTasksWaitingOnThem) {
  auto state = remote_state();
  auto woken = std::make_shared<std::atomic<int>>(0);
  auto waiter = [](std::shared_ptr<remote::GatewayAccess> access,
                   std::shared_ptr<std::atomic<int>> count) -> runtime::Awaitable<void> {
    auto changes = access->subscribe();
    while (co_await changes.changed()) ++*count;
  };
  auto task = runtime::spawn(runtime::runtime().executor(), waiter(state->gateway, woken));
  auto wait_for = [&](int n) {
    return driver_->wait_until([&] { return woken->load() == n && state->gateway->waiting_for_change() == 1; });
  };
  ASSERT_TRUE(wait_for(0));
  run_cases(*this, {{"before the gateway", "chat", "remote_credential", {{"token", "a"}}, false, kAny, "not started"}});
  shell::values_of(*app_)->set_gateway_origin(kOrigin);
  run_cases(*this, {{"credential", "chat", "remote_credential", {{"token", "a"}}, true, nullptr}});
  ASSERT_TRUE(wait_for(1));
  run_cases(*this, {{"signed out", "chat", "remote_signed_out", Json::object(), true, nullptr}});
  ASSERT_TRUE(wait_for(2));
  task.cancel();
  ASSERT_TRUE(driver_->wait_until([&] { return task.is_finished(); }));
}

TEST_F(CommandsTest, PairingPinIsOneTry) {
  auto state = remote_state();
  std::optional<bool> verdict;
  auto wait_for = [&](std::string code) {
    state->await_pin(std::move(code), [&](bool v) { verdict = v; });
  };
  wait_for("12345");
  run_cases(*this, {{"wrong", "chat", "remote_pair_pin", {{"pin", "12346"}}, false, kAny,
                     "that is not the code on the phone; start again"},
                    {"gone", "chat", "remote_pair_pin", {{"pin", "12345"}}, false, kAny,
                     "No phone is waiting for a code."}});
  EXPECT_EQ(verdict, false);
  wait_for("12345");
  run_cases(*this, {{"right, trimmed", "chat", "remote_pair_pin", {{"pin", " 12345\n"}}, true, nullptr}});
  EXPECT_EQ(verdict, true);
}

struct WithoutRemote : CommandsTest {
  void SetUp() override {
    no_remote_ = true;
    CommandsTest::SetUp();
  }
};

TEST_F(WithoutRemote, RemoteCommandsNameTheMissingStateAndTheRestWork) {
  std::vector<Case> cases;
  for (const auto& [command, body] : shell::command_table()) {
    if (!command.starts_with("remote_")) continue;
    cases.push_back(Case{"no remote", "chat", command.data(), {{"token", "t"}, {"pin", "1"}, {"identity", "i"}},
                         false, kAny, "command " + std::string(command) + " needs the state `remote`"});
  }
  cases.push_back(Case{"link works", "chat", "link_up", Json::object(), true, false});
  run_cases(*this, cases);
}

}  // namespace
