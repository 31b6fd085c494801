// The real program in a real window under the virtual display, with the stand-in gateway as its resource: the
// waiting page with a moving bar, then the chat page, which starts the link; then tool calls from the gateway run
// here and answer. Screenshots of both pages are kept in the build folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "handshake/identity.h"
#include "peers/gateway/testing/control.h"
#include "peers/phone/phone.h"
#include "peers/relay/relay.h"
#include "platform/process/process.h"
#include "shared/browser/testing/real_browser.h"
#include "base/json/json.h"
#include "base/kit/files.h"
#include "base/runtime/task.h"
#include "base/runtime/threads.h"
#include "shell/gateway/bring_up.h"
#include "shell/gateway/process.h"
#include "shell/gateway/record.h"
#include "tests/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole screen; none without a display.
GdkPixbuf* screenshot() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

// How many pixels of row `y` are close to `rgb` (a 0xRRGGBB value).
int count_in_row(GdkPixbuf* image, int y, unsigned rgb) {
  int n = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* row = gdk_pixbuf_get_pixels(image) + y * stride;
  int count = 0;
  for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
    const guchar* p = row + x * n;
    auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
    if (near(p[0], (rgb >> 16) & 0xff) && near(p[1], (rgb >> 8) & 0xff) && near(p[2], rgb & 0xff)) ++count;
  }
  return count;
}

// The longest run of bar-coloured pixels in any row: the bar's drawn width.
int bar_width(GdkPixbuf* image) {
  int best = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    int n = count_in_row(image, y, 0x1f2225);
    // Text rows have ink too, but never in a long unbroken run across the track; the bar row is the widest.
    best = std::max(best, n);
  }
  return best;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// POSTs `body` to the stand-in gateway's scripting routes and answers the reply's body ("" when it does not
// answer).
std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  return standin::testing::body_of(standin::testing::post(port, path, body));
}

std::string text_of(const fs::path& file) {
  auto content = kit::read_file(file);
  return content ? *content : std::string();
}

bool contains(const fs::path& file, std::string_view text) {
  auto content = kit::read_file(file);
  return content && content->find(text) != std::string::npos;
}

// The real program with the stand-in gateway, a data folder whose chosen folder is the temporary one, and its
// output in program.log. `extra_env` is added to its environment, in place of a value set here.
struct Started {
  tests::TempDir temp;
  fs::path data = temp.path() / "Qel Orvane";
  fs::path log = temp.path() / "program.log";
  std::optional<proc::Child> program;
  proc::Job job;

  explicit Started(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    fs::path settings = temp.path() / "config" / "qel-orvane" / "settings.json";
    fs::create_directories(settings.parent_path());
    EXPECT_TRUE(kit::write_file(settings, R"({"fx_theme":"light"})"));
    fs::create_directories(data);
    EXPECT_TRUE(kit::write_file(data / "workspace.json", "{\"folder\":\"" + temp.path().string() + "\"}"));
    auto out = proc::open_for_append(log);
    EXPECT_TRUE(out);
    if (!out) return;
    proc::Command command{
        .program = QEL_PROGRAM,
        .env = {{"APPDATA", temp.path().string()},
                {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
                {"QEL_STANDIN_FLAGS", "--migrations=24 --migration-ms=250"},
                standin::testing::control_env()},
        .out = proc::Stdio::file(*out),
        .err = proc::Stdio::file(*out),
    };
    for (auto& extra : extra_env) {
      auto same = std::find_if(command.env.begin(), command.env.end(),
                               [&](const auto& e) { return e.first == extra.first; });
      if (same != command.env.end()) same->second = std::move(extra.second);
      else command.env.push_back(std::move(extra));
    }
    auto started = proc::start(command);
    EXPECT_TRUE(started) << started.error_text();
    if (!started) return;
    job = proc::Job(*started);
    program = std::move(*started);
  }
  std::string output() const { return text_of(log); }
  // Waits until the program's gateway runs and the link answers a call (the chat page handed over its
  // credential); the gateway's record, or none with the failure reported.
  std::optional<gateway::Running> link_up() {
    if (!program) return std::nullopt;
    bool ran = wait_for([&] { return gateway::read_running(data).has_value(); }, 30s);
    EXPECT_TRUE(ran) << output();
    auto running = gateway::read_running(data);
    if (!ran || !running) return std::nullopt;
    bool up = wait_for([&] { return post(running->port, "/v1/standin/call", R"({"tool":"current_time"})")
                                        .find("\"ok\":true") != std::string::npos; }, 30s);
    EXPECT_TRUE(up) << output();
    return up ? running : std::nullopt;
  }
};

TEST(Program, WaitingPageWithAMovingBarThenTheChatPage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  // The stand-in gateway stops after its first migration until the file `go` appears, so that the waiting page is
  // seen part-way however slowly it is drawn.
  tests::TempDir outside;
  const fs::path go = outside.path() / "go";
  Started run({{"QEL_STANDIN_FLAGS", "--migrations=24 --migration-ms=250 --hold=" + go.string()}});
  ASSERT_TRUE(run.program);
  tests::TempDir& temp = run.temp;
  const fs::path& data = run.data;
  const fs::path& log = run.log;
  proc::Job& job = run.job;

  // Each screen is waited for as it comes, never through one progress line (the poll may pass over some of them
  // when several arrive together) or a pause: a drawn bar, a wider one once the gateway goes on, then the chat
  // page in its place.
  GdkPixbuf* early = nullptr;
  const bool drawn = wait_for([&] {
    if (early) g_object_unref(early);
    early = screenshot();
    return bar_width(early) > 0;
  }, 60s);
  EXPECT_TRUE(kit::write_file(go, ""));
  ASSERT_TRUE(drawn) << "no bar was drawn\n" << *kit::read_file(log);
  const int early_bar = bar_width(early);
  GdkPixbuf* later = nullptr;
  EXPECT_TRUE(wait_for([&] {
    if (later) g_object_unref(later);
    later = screenshot();
    return bar_width(later) > early_bar;
  }, 60s)) << "the bar did not move\n" << *kit::read_file(log);
  gdk_pixbuf_save(later, "program_waiting.png", "png", nullptr, nullptr);
  const int later_bar = bar_width(later);

  ASSERT_TRUE(wait_for([&] { return contains(data / "run" / "gateway.log", "GET /chat/"); }, 60s))
      << *kit::read_file(log) << text_of(data / "run" / "gateway.log");
  ASSERT_TRUE(wait_for([&] { return contains(log, "gateway: 100% Ready"); }, 60s)) << *kit::read_file(log);
  // The waiting page stays its minimum time, then hands over to the chat page.
  GdkPixbuf* chat = nullptr;
  EXPECT_TRUE(wait_for([&] {
    if (chat) g_object_unref(chat);
    chat = screenshot();
    return bar_width(chat) < later_bar;
  }, 60s)) << "the waiting page is still there";
  gdk_pixbuf_save(chat, "program_chat.png", "png", nullptr, nullptr);
  g_object_unref(early);
  g_object_unref(later);
  g_object_unref(chat);

  // The chat page handed the program its credential: tool calls from the gateway now run here and answer.
  auto running = gateway::read_running(data);
  ASSERT_TRUE(running);
  ASSERT_TRUE(wait_for([&] { return post(running->port, "/v1/standin/call", R"({"tool":"current_time"})")
                                         .find("\"ok\":true") != std::string::npos; }, 60s))
      << *kit::read_file(log);
  ASSERT_TRUE(kit::write_file(temp.path() / "note.txt", "first line\nsecond line\n"));
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"machine_info", R"({"tool":"machine_info"})", R"("operating_system":"linux")"},
      {"read_file", R"({"tool":"read_file","args":{"path":"note.txt"}})", "second line"},
      {"terminal", R"({"tool":"terminal","args":{"command":"echo from-the-terminal"}})", "from-the-terminal"},
      {"unknown tool", R"({"tool":"Read_file"})", R"("ok":false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post(running->port, "/v1/standin/call", c.request);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
  }

  // Ending the program here skips its exit steps: stop the gateway it started ourselves.
  job.close();
  gateway::stop(data, *running, gateway::gateway_program(fs::path(QEL_PROGRAM).parent_path() / "resources"));
}

// As `scripts/run` starts it (the tests' control key off): the chat page hands the program the credential, so the
// link comes up, and the page's "Run a tool" form runs tools with the page key that the page is served to this
// user: the clock, and a terminal command in the chosen folder. The same call from another user is refused and
// runs nothing.
TEST(Program, UnderTheRunCommandThePagesFormRunsTools) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  Started run({{"QEL_STANDIN_KEY_FILE", ""}, {"QEL_STANDIN_FLAGS", "--migrations=2 --migration-ms=50"}});
  ASSERT_TRUE(run.program);
  ASSERT_TRUE(wait_for([&] { return gateway::read_running(run.data).has_value(); }, 60s)) << run.output();
  const auto running = gateway::read_running(run.data);
  ASSERT_TRUE(running);
  std::string key;
  ASSERT_TRUE(wait_for([&] { return !(key = standin::testing::page_key(running->port)).empty(); }, 60s))
      << run.output();
  auto form = [&](const std::string& body) {
    return standin::testing::body_of(standin::testing::post_with(running->port, "/v1/standin/call", body, key));
  };
  ASSERT_TRUE(wait_for([&] { return form(R"({"tool":"current_time"})").find("\"ok\":true") != std::string::npos; },
                       60s))
      << run.output();
  const std::string pwd = form(R"({"tool":"terminal","args":{"command":"pwd"}})");
  EXPECT_NE(pwd.find(run.temp.path().string()), std::string::npos) << pwd;
  if (::geteuid() == 0) {
    const std::string call = R"({"tool":"terminal","args":{"command":"echo > ran-for-another-user"}})";
    std::string reply = standin::testing::round_trip_as(
        standin::testing::kNobody, running->port,
        standin::testing::json_post(running->port, "/v1/standin/call", call, key));
    EXPECT_NE(reply.rfind("HTTP/1.1 403", 0), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(run.temp.path() / "ran-for-another-user"));
  }

  // Ending the program here skips its exit steps: stop the gateway it started ourselves.
  run.job.close();
  gateway::stop(run.data, *running, gateway::gateway_program(fs::path(QEL_PROGRAM).parent_path() / "resources"));
}

}  // namespace

namespace {

// Exit under the real window with the link up, a terminal command running and the relay registration open: the
// program ends within a bounded time, the gateway it started is stopped and its record removed, and the
// terminal's command is gone.
TEST(Program, ExitEndsTheLinkTheTerminalAndTheRelayAndStopsTheGateway) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  relay_standin::Relay relay;
  ASSERT_EQ(relay.error(), "");
  Started run({{"QEL_RELAY_URL", relay.url()}});
  ASSERT_TRUE(run.program);
  auto running = run.link_up();
  ASSERT_TRUE(running);
  ASSERT_TRUE(relay.wait_for([](const relay_standin::Record& r) { return r.registered_now > 0; }, 10000ms))
      << run.output();

  fs::path pid_file = run.temp.path() / "command.pid";
  std::string started = post(running->port, "/v1/standin/call",
                             R"({"tool":"terminal","args":{"command":"echo $$ > command.pid; exec sleep 300","wait":0}})");
  ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started << run.output();
  ASSERT_TRUE(wait_for([&] { return !text_of(pid_file).empty(); }, 5s));
  pid_t command = std::stoi(text_of(pid_file));
  ASSERT_TRUE(proc::is_alive(command));

  auto asked = std::chrono::steady_clock::now();
  ::kill(run.program->pid(), SIGTERM);  // the session ends: the application exits through its exit steps
  auto exit = run.program->wait(20000ms);
  ASSERT_TRUE(exit && *exit) << "the program did not end within 20 s\n" << run.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ((*exit)->code, 0) << run.output();
  EXPECT_FALSE(fs::exists(run.data / "gateway.json"));
  EXPECT_TRUE(wait_for([&] { return !proc::is_alive(running->pid); }, 5s)) << "the gateway still runs";
  EXPECT_TRUE(wait_for([&] { return !proc::is_alive(command); }, 5s)) << "the terminal's command still runs";
  EXPECT_TRUE(relay.wait_for([](const relay_standin::Record& r) { return r.registered_now == 0; }, 5000ms));
}

}  // namespace

namespace {

// Quitting while the waiting screen shows, the gateway held part-way through its start: the program asks it to
// stop, says that it waits, and ends within seconds (not the stop limit of 30 s), the gateway gone with it.
TEST(Program, QuitOnTheWaitingScreenStopsTheStartingGatewayAndEnds) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  tests::TempDir outside;
  Started run({{"QEL_STANDIN_FLAGS", "--migrations=24 --migration-ms=250 --hold=" + (outside.path() / "go").string()}});
  ASSERT_TRUE(run.program);
  const fs::path gateway_log = run.data / "run" / "gateway.log";
  ASSERT_TRUE(wait_for([&] { return gateway::read_running(run.data) && contains(gateway_log, "OK   00001"); }, 60s))
      << run.output() << text_of(gateway_log);
  auto running = gateway::read_running(run.data);
  ASSERT_TRUE(running);

  ::kill(run.program->pid(), SIGTERM);
  auto exit = run.program->wait(20000ms);  // a hang's limit: the stop limit is 30 s
  ASSERT_TRUE(exit && *exit) << "the program did not end within 20 s\n" << run.output();
  EXPECT_EQ((*exit)->code, 0) << run.output();
  EXPECT_NE(run.output().find("gateway: waiting up to 30 s for the gateway to stop"), std::string::npos)
      << run.output();
  EXPECT_TRUE(wait_for([&] { return !proc::is_alive(running->pid); }, 5s)) << "the gateway still runs";
  EXPECT_FALSE(fs::exists(run.data / "gateway.json"));
  EXPECT_NE(text_of(gateway_log).find("stop requested"), std::string::npos) << text_of(gateway_log);
}

// While the program waits at its exit for a gateway that is slow to stop, none of its windows is left on the
// screen: they are closed before the wait, not left standing with no event loop to draw them.
TEST(Program, NoWindowStaysOnTheScreenWhileTheExitWaitsForTheGateway) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  tests::TempDir outside;
  Started run({{"QEL_STANDIN_FLAGS",
                "--migrations=24 --migration-ms=250 --ignore-stop --hold=" + (outside.path() / "go").string()}});
  ASSERT_TRUE(run.program);
  GdkPixbuf* shown = nullptr;
  const bool drawn = wait_for([&] {
    if (shown) g_object_unref(shown);
    shown = screenshot();
    return bar_width(shown) > 0;
  }, 60s);
  g_object_unref(shown);
  ASSERT_TRUE(drawn) << "no waiting page was drawn\n" << run.output();
  ASSERT_TRUE(wait_for([&] { return gateway::read_running(run.data).has_value(); }, 60s)) << run.output();
  auto running = gateway::read_running(run.data);
  ASSERT_TRUE(running);

  ::kill(run.program->pid(), SIGTERM);
  ASSERT_TRUE(wait_for([&] { return run.output().find("for the gateway to stop") != std::string::npos; }, 20s))
      << run.output();
  GdkPixbuf* waiting = screenshot();
  EXPECT_EQ(bar_width(waiting), 0) << "the waiting window is still on the screen";
  gdk_pixbuf_save(waiting, "program_exit_wait.png", "png", nullptr, nullptr);
  g_object_unref(waiting);

  // The gateway ignores the stop file: end the program and the gateway here rather than wait out the limit.
  run.job.close();
  gateway::kill_tree(*running, gateway::gateway_program(fs::path(QEL_PROGRAM).parent_path() / "resources"));
}

}  // namespace

namespace {

// A name field, a button that logs what the field holds, for the browser scenario.
constexpr const char* kScenarioPage = R"html(<!doctype html><title>Scenario</title>
<label>Name <input id="name" type="text"></label>
<button type="button" onclick="console.log('hello, ' + document.getElementById('name').value)">Greet</button>)html";

// The `browser` tool end to end: the stand-in gateway's calls reach the real program over its link, which drives
// the headless browser it starts itself: navigate, snapshot, type and click by the snapshot's references, the
// console line the click logged, and close. The program then exits through its exit steps, browser included.
TEST(Program, BrowserToolFromTheGateway) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  if (!fs::exists(browser::testing::kHeadlessShell)) GTEST_SKIP() << "no headless browser on this machine";
  browser::testing::PageServer pages(std::map<std::string, std::string>{{"/scenario.html", kScenarioPage}});
  Started run;
  ASSERT_TRUE(run.program);
  auto running = run.link_up();
  ASSERT_TRUE(running);

  // One browser call from the gateway; its answer as the gateway read it.
  auto browser = [&](nlohmann::json args) {
    args["conversation"] = 5;
    nlohmann::json call = {{"tool", "browser"}, {"args", std::move(args)}};
    auto answers = nlohmann::json::parse(post(running->port, "/v1/standin/call", call.dump()), nullptr, false);
    return answers.is_array() && answers.size() == 1 ? answers[0] : nlohmann::json();
  };

  nlohmann::json opened = browser({{"action", "navigate"}, {"url", pages.origin() + "/scenario.html"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump() << run.output();
  EXPECT_EQ(opened["content"]["title"], "Scenario");

  nlohmann::json snapshot = browser({{"action", "snapshot"}});
  ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
  std::string text = snapshot["content"]["snapshot"].get<std::string>();
  std::smatch field, button;
  ASSERT_TRUE(std::regex_search(text, field, std::regex(R"(textbox "Name"[^\n]*\[ref=(e\d+)\])"))) << text;
  ASSERT_TRUE(std::regex_search(text, button, std::regex(R"(button "Greet"[^\n]*\[ref=(e\d+)\])"))) << text;

  nlohmann::json typed = browser({{"action", "type"}, {"target", field[1].str()}, {"text", "Ada"}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  nlohmann::json clicked = browser({{"action", "click"}, {"target", button[1].str()}});
  ASSERT_EQ(clicked["ok"], true) << clicked.dump();

  nlohmann::json console = browser({{"action", "console_messages"}});
  ASSERT_EQ(console["ok"], true) << console.dump();
  EXPECT_NE(console["content"]["messages"].dump().find("hello, Ada"), std::string::npos) << console.dump();

  nlohmann::json closed = browser({{"action", "close"}});
  EXPECT_EQ(closed, nlohmann::json::parse(R"({"ok":true,"content":{"closed":true}})"));

  ::kill(run.program->pid(), SIGTERM);  // the exit steps stop the browser and the gateway
  auto exit = run.program->wait(20000ms);
  ASSERT_TRUE(exit && *exit) << "the program did not end within 20 s\n" << run.output();
  EXPECT_EQ((*exit)->code, 0) << run.output();
}

// The live processes whose command line names `profile`: the browser started with it and its helpers.
std::vector<pid_t> started_with(const fs::path& profile) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto args = proc::command_line(pid);
    if (!args || !proc::is_alive(pid)) continue;
    for (const std::string& arg : *args) {
      if (arg.find(profile.string()) == std::string::npos) continue;
      found.push_back(pid);
      break;
    }
  }
  return found;
}

// How many tool calls the program has taken up from the stand-in gateway (each opens a stream of its own).
std::size_t calls_taken(std::uint16_t port) {
  auto state = nlohmann::json::parse(post(port, "/v1/standin/state", ""), nullptr, false);
  return state.is_object() ? state.value("stream_targets", nlohmann::json::array()).size() : 0;
}

// Exit while browser calls of four conversations are in flight, the browser still starting for them: the calls
// are ended and no browser with the person's profile outlives the program. Looked for as soon as the program has
// ended, before the test's job would end what is left.
TEST(Program, ExitWithBrowserCallsInFlightLeavesNoBrowser) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  if (!fs::exists(browser::testing::kHeadlessShell)) GTEST_SKIP() << "no headless browser on this machine";
  // A page that never answers, so that calls which got as far as their page stay in flight too.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string never = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/never.html";
  std::vector<std::jthread> calls;  // joined after the program and its gateway are gone, which ends them
  Started run;
  ASSERT_TRUE(run.program);
  auto running = run.link_up();
  ASSERT_TRUE(running);
  const fs::path profile = run.data / "browser-profile";

  const std::size_t taken_before = calls_taken(running->port);
  for (int conversation = 1; conversation <= 4; ++conversation) {
    nlohmann::json call = {{"tool", "browser"},
                           {"args", {{"action", "navigate"}, {"url", never}, {"conversation", conversation}}},
                           {"limit_ms", 60000}};
    calls.emplace_back([port = running->port, body = call.dump()] { (void)post(port, "/v1/standin/call", body); });
  }
  EXPECT_TRUE(wait_for([&] { return calls_taken(running->port) >= taken_before + 4; }, 20s)) << run.output();
  EXPECT_TRUE(wait_for([&] { return !started_with(profile).empty(); }, 20s)) << run.output();

  ::kill(run.program->pid(), SIGTERM);
  auto exit = run.program->wait(30000ms);
  ASSERT_TRUE(exit && *exit) << "the program did not end within 30 s\n" << run.output();
  EXPECT_EQ((*exit)->code, 0) << run.output();
  std::vector<pid_t> left = started_with(profile);
  EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived the program\n" << run.output();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// Asks the chat page, through the stand-in gateway, to run one page command; the page's answer.
nlohmann::json page_command(std::uint16_t port, const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  auto answer = post(port, "/v1/standin/page", nlohmann::json{{"command", command}, {"args", args}}.dump());
  return nlohmann::json::parse(answer, nullptr, false);
}

// A phone through the stand-in relay with the real program: it pairs with the code typed on the computer (the
// page commands), comes back later and is admitted, and a request on an allowed route gets the gateway's answer.
TEST(Program, APhonePairsComesBackAndIsServedThroughTheRelay) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  relay_standin::Relay relay;
  ASSERT_EQ(relay.error(), "");
  Started run({{"QEL_RELAY_URL", relay.url()}});
  ASSERT_TRUE(run.program);
  auto running = run.link_up();
  ASSERT_TRUE(running);
  ASSERT_TRUE(relay.wait_for([](const relay_standin::Record& r) { return r.registered_now > 0; }, 10000ms))
      << run.output();

  nlohmann::json started = page_command(running->port, "remote_pair_start");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  nlohmann::json offer = started["value"].is_string() ? nlohmann::json::parse(started["value"].get<std::string>())
                                                      : started["value"];
  auto target = phone_standin::scan(offer.value("code", ""));
  ASSERT_TRUE(target) << offer.dump();

  runtime::Runtime runtime{2};
  auto on = [&](auto awaitable) { return runtime::block_on(runtime.executor(), std::move(awaitable)); };
  auto next = [&](phone_standin::Phone& phone) {
    auto m = on(phone.next());
    return m ? json::write(*m) : "error: " + m.error_text();
  };
  auto identity = [] { return handshake::identity_from_seed(handshake::Seed{31}); };  // one phone, twice
  {
    phone_standin::Phone phone(identity());
    auto name = on(phone.connect(target->phone_url, target->token));
    ASSERT_TRUE(name) << name.error_text() << "\n" << run.output();
    auto pin = on(phone.next());
    ASSERT_TRUE(pin && (*pin)["t"] == "pin") << (pin ? json::write(*pin) : pin.error_text());
    nlohmann::json typed = page_command(running->port, "remote_pair_pin", {{"pin", (*pin)["pin"].get<std::string>()}});
    EXPECT_EQ(typed.value("ok", false), true) << typed.dump();
    EXPECT_EQ(next(phone), R"({"t":"paired"})");
    on(phone.close());
  }

  phone_standin::Phone again(identity());
  ASSERT_TRUE(on(again.connect(target->phone_url)));
  EXPECT_EQ(next(again), R"({"t":"ready"})");
  ASSERT_TRUE(on(again.send({{"t", "request"}, {"id", 1}, {"method", "GET"}, {"path", "/v1/meta"}})));
  EXPECT_EQ(next(again), R"({"body":{"body":null,"method":"GET","target":"/v1/meta"},"id":1,"status":200,"t":"reply"})")
      << run.output();
  on(again.close());

  run.job.close();
  gateway::stop(run.data, *running, gateway::gateway_program(fs::path(QEL_PROGRAM).parent_path() / "resources"));
}

}  // namespace

namespace {

// Killed outright, with no exit step run, the program leaves nothing it started running: not the stand-in gateway,
// not the headless browser with the person's profile, not a terminal command nor what that command started.
TEST(Program, KilledItLeavesNothingItStartedRunning) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  if (!fs::exists(browser::testing::kHeadlessShell)) GTEST_SKIP() << "no headless browser on this machine";
  browser::testing::PageServer pages(
      std::map<std::string, std::string>{{"/plain.html", "<!doctype html><title>Plain</title>"}});
  Started run;
  ASSERT_TRUE(run.program);
  auto running = run.link_up();
  ASSERT_TRUE(running);
  const fs::path profile = run.data / "browser-profile";

  nlohmann::json call = {{"tool", "browser"},
                         {"args", {{"action", "navigate"}, {"url", pages.origin() + "/plain.html"}, {"conversation", 9}}}};
  const std::string opened = post(running->port, "/v1/standin/call", call.dump());
  ASSERT_NE(opened.find("\"ok\":true"), std::string::npos) << opened << run.output();
  const std::vector<pid_t> browser = started_with(profile);
  ASSERT_FALSE(browser.empty());

  const fs::path shell_file = run.temp.path() / "shell.pid", sleep_file = run.temp.path() / "sleep.pid";
  const std::string started = post(
      running->port, "/v1/standin/call",
      R"({"tool":"terminal","args":{"command":"echo $$ > shell.pid; sleep 300 & echo $! > sleep.pid; wait","wait":0}})");
  ASSERT_NE(started.find("\"ok\":true"), std::string::npos) << started << run.output();
  ASSERT_TRUE(wait_for([&] { return !text_of(shell_file).empty() && !text_of(sleep_file).empty(); }, 30s));

  std::vector<pid_t> all = browser;
  all.push_back(static_cast<pid_t>(running->pid));
  all.push_back(std::stoi(text_of(shell_file)));
  all.push_back(std::stoi(text_of(sleep_file)));
  for (pid_t pid : all) ASSERT_TRUE(proc::is_alive(pid)) << pid;

  ::kill(run.program->pid(), SIGKILL);
  auto exit = run.program->wait(30000ms);
  ASSERT_TRUE(exit && *exit) << "the program did not end within 30 s";
  EXPECT_EQ((*exit)->signal, SIGKILL);
  auto left = [&] {
    std::vector<pid_t> alive;
    for (pid_t pid : all) {
      if (proc::is_alive(pid)) alive.push_back(pid);
    }
    for (pid_t pid : started_with(profile)) alive.push_back(pid);
    return alive;
  };
  EXPECT_TRUE(wait_for([&] { return left().empty(); }, 30s)) << left().size() << " processes outlived the program";
  for (pid_t pid : left()) ::kill(pid, SIGKILL);
}

}  // namespace
