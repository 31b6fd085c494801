#include "shared/tools/terminal/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <iterator>
#include <thread>

#include "platform/process/process.h"
#include "base/kit/files.h"
#include "base/runtime/threads.h"
#include "base/runtime/timings.h"
#include "shared/tools/terminal/internal/folders.h"
#include "shared/tools/terminal/internal/table.h"
#include "shared/workspace/workspace.h"

namespace terminal {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until `file` holds a line and gives it as a process id.
pid_t pid_in(const fs::path& file) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    const std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no process id in " << file;
  return 0;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (proc::is_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TerminalTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-terminal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    fs::create_directories(work_ / "sub");
    space_.set_chosen_folder(work_);
    // A wait for a command and the joining of its readers end as soon as the command and its pipes have; the
    // limits only have to be out of reach of a loaded machine.
    set_timings([](runtime::Timings::Terminal& t) {
      t.default_wait = 60s;
      t.look_interval = 20ms;
      t.reader_join = 10s;
      t.input_limit = 500ms;
      t.stop_limit = 5s;
    });
    static std::atomic<std::int64_t> next{1000};
    conversation_ = next += 10;
  }
  void TearDown() override {
    while (!timings_.empty()) timings_.pop_back();  // innermost first
    fs::remove_all(root_);
  }

  // Puts the terminal's timings in force, changed by `change`, until the test ends.
  void set_timings(const std::function<void(runtime::Timings::Terminal&)>& change) {
    timings_.push_back(std::make_unique<runtime::ScopedTimings>([&](runtime::Timings& t) { change(t.terminal); }));
  }

  // Calls run on the program's one runtime, as the dispatcher runs them, with this test's table and workspace.
  tools::ToolOutcome run(Value args) {
    return runtime::block_on(runtime::runtime().executor(), call(*table_, space_, std::move(args)));
  }
  std::future<tools::ToolOutcome> start_call(Value args) {
    return std::async(std::launch::async, [this, args = std::move(args)] { return run(args); });
  }

  // `shown` and the output of further calls that follow the running command (each waits the default wait), until
  // it reads `want`, the command ends or a minute passes: printed output reaches the tool some time after the
  // command printed it.
  std::string printed_until(std::string shown, const std::string& want) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         shown != want && std::chrono::steady_clock::now() < deadline;) {
      const auto more = run(args(Value::object()));
      if (!more.content) break;
      shown += (*more.content)["output"].get<std::string>();
      if ((*more.content)["running"] != true) break;
    }
    return shown;
  }

  // A call in this test's conversation (plus `offset`).
  Value args(Value fields, std::int64_t offset = 0) {
    fields["conversation"] = conversation_ + offset;
    return fields;
  }

  fs::path root_, work_;
  std::shared_ptr<Table> table_ = new_table();
  workspace::Workspace space_{std::nullopt};
  std::int64_t conversation_ = 0;
  std::vector<std::unique_ptr<runtime::ScopedTimings>> timings_;
};

TEST_F(TerminalTool, RunsACommandAndReportsItsOutputAndExitCode) {
  const auto out = run(args({{"command", "echo hello; echo oops >&2; exit 3"}}));
  ASSERT_TRUE(out.ok) << out.message;
  const Value& c = *out.content;
  EXPECT_EQ(c["exit_code"], 3);
  EXPECT_EQ(c["running"], false);
  EXPECT_EQ(c["running_command"], nullptr);
  EXPECT_EQ(c["running_for_seconds"], nullptr);
  EXPECT_EQ(c["directory"], work_.native());
  const std::string output = c["output"];
  EXPECT_TRUE(output == "hello\noops\n" || output == "oops\nhello\n") << output;
  EXPECT_EQ(json::write(c).substr(0, 13), "{\"directory\":");
}

TEST_F(TerminalTool, ConversationsAndNamesKeepTheirOwnTerminals) {
  fs::create_directories(work_ / "a");
  fs::create_directories(work_ / "b");
  ASSERT_TRUE(run(args({{"command", "cd a"}})).ok);
  ASSERT_TRUE(run(args({{"command", "cd b"}, {"session", "build"}})).ok);
  ASSERT_TRUE(run(args({{"command", "cd sub"}}, 1)).ok);  // the next conversation, same name `main`
  struct Case {
    std::int64_t offset;
    const char* session;
    fs::path folder;
  } cases[] = {
      {0, "main", work_ / "a"}, {0, "  build  ", work_ / "b"}, {0, "", work_ / "a"},
      {1, "main", work_ / "sub"}, {0, "Build", work_},  // names are case-sensitive: a new terminal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + c.session);
    const auto out = run(args({{"command", "pwd"}, {"session", c.session}}, c.offset));
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ((*out.content)["output"], c.folder.native() + "\n");
  }
  const auto status = run(args({{"status", true}}));
  ASSERT_TRUE(status.ok);
  EXPECT_EQ((*status.content)["count"], 3);
  const Value& terminals = (*status.content)["terminals"];
  EXPECT_EQ(terminals[0]["session"], "Build");
  EXPECT_EQ(terminals[1]["session"], "build");
  EXPECT_EQ(terminals[2]["session"], "main");
  EXPECT_EQ(terminals[2]["directory"], (work_ / "a").native());
  EXPECT_EQ(terminals[2]["last_exit_code"], 0);
}

TEST_F(TerminalTool, StatusOfAnEmptyConversation) {
  space_.clear_chosen_folder();
  const auto out = run(args({{"status", true}, {"command", "echo ignored"}}));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(json::write(*out.content), "{\"count\":0,\"terminals\":[]}");
}

TEST_F(TerminalTool, OutputSinceTheLastCallIsExactAndBounded) {
  const auto first = run(args({{"command", "head -c 200000 /dev/zero | tr '\\0' a; printf end"}}));
  ASSERT_TRUE(first.ok) << first.message;
  const std::string expected = std::string(98'304 - 3, 'a') + "end";
  EXPECT_EQ((*first.content)["output"], "[the first 101699 characters are not shown]\n" + expected);

  const auto second = run(args({{"command", "printf 'two\\nlines'"}}));
  EXPECT_EQ((*second.content)["output"], "two\nlines");
}

TEST_F(TerminalTool, ALongCommandKeepsRunningBetweenCalls) {
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 300ms; });
  const std::string go = (root_ / "go").native();
  const auto first =
      run(args({{"command", "echo first; while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo second"}}));
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ((*first.content)["running"], true);
  EXPECT_EQ(printed_until((*first.content)["output"], "first\n"), "first\n");
  EXPECT_EQ((*first.content)["exit_code"], nullptr);
  EXPECT_EQ((*first.content)["running_command"], "echo first; while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo second");

  const auto quiet = run(args(Value::object()));
  EXPECT_EQ((*quiet.content)["running"], true);
  EXPECT_EQ((*quiet.content)["output"], "");

  const auto busy = run(args({{"command", " npm \"test\" "}}));
  ASSERT_TRUE(busy.ok);
  const Value& b = *busy.content;
  EXPECT_EQ(b["started"], false);
  EXPECT_EQ(b["running"], true);
  EXPECT_EQ(b["output"], "");
  const std::string seconds = std::to_string(b["running_for_seconds"].get<std::int64_t>());
  EXPECT_EQ(b["note"], "\" npm \\\"test\\\" \" was NOT started: this conversation's terminal is busy with " +
                           std::string("\"echo first; while [ ! -e '") + go +
                           "' ]; do sleep 0.02; done; echo second\", running " + seconds +
                           "s so far. It has printed nothing new "
                           "since the last call. Wait for it (call again with no command and a wait), answer it "
                           "with input if it is asking something, or stop it.");

  std::ofstream(root_ / "go") << "";
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 60s; });
  const auto last = run(args(Value::object()));
  EXPECT_EQ((*last.content)["running"], false);
  EXPECT_EQ((*last.content)["output"], "second\n");
  EXPECT_EQ((*last.content)["exit_code"], 0);
  const auto after = run(args(Value::object()));
  EXPECT_EQ(after.message, "give a command to run, or input for what is running");
}

// A wait ends with the command or after its seconds, whichever comes first. The upper bounds lie far from every
// other way the calls could end (the command's own end, the default wait, the asked wait), so load does not reach
// them.
TEST_F(TerminalTool, AWaitFollowsTheCommandForItsSeconds) {
  auto t0 = std::chrono::steady_clock::now();
  const auto quick = run(args({{"command", "sleep 0.3; echo done"}, {"wait", 600}}));
  EXPECT_EQ((*quick.content)["running"], false);
  EXPECT_EQ((*quick.content)["output"], "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  t0 = std::chrono::steady_clock::now();
  const auto slow = run(args({{"command", "sleep 300"}, {"wait", 1}}));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ((*slow.content)["running"], true);
  EXPECT_EQ((*slow.content)["running_command"], "sleep 300");
  EXPECT_GE((*slow.content)["running_for_seconds"], 1);
  EXPECT_LE((*slow.content)["running_for_seconds"], std::chrono::duration_cast<std::chrono::seconds>(took).count());
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);

  // A wait beyond the longest is cut to it.
  set_timings([](runtime::Timings::Terminal& t) { t.max_wait = 300ms; });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ((*run(args({{"wait", 601}})).content)["running"], true);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  run(args({{"stop", true}}));
}

// A command's shell is reaped as soon as it ends, whether a call saw the end or not: no zombie waits for the
// next command.
TEST_F(TerminalTool, AnEndedCommandLeavesNoZombie) {
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 50ms; });
  struct Case {
    const char* name;
    const char* command;
    bool call_waits;  // the call follows the command to its end; else the command ends after the call returned
  } cases[] = {
      {"seen to end", "echo $$ > seen.pid; exit 0", true},
      {"ended unseen", "echo $$ > unseen.pid; until [ -e unseen.go ]; do sleep 0.01; done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.call_waits ? "seen" : "unseen";
    Value call = args({{"command", c.command}});
    if (c.call_waits) call["wait"] = 60;
    const auto out = run(std::move(call));
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ((*out.content)["running"], !c.call_waits);
    const pid_t shell = pid_in(work_ / (name + ".pid"));
    if (!c.call_waits) std::ofstream(work_ / (name + ".go")) << "";
    const fs::path entry = "/proc/" + std::to_string(shell);
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !gone && std::chrono::steady_clock::now() < deadline;) {
      gone = !fs::exists(entry);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the ended shell is still a zombie: " << read_file(entry / "stat");
    if (c.call_waits) continue;
    // The next look still finds the end, with its exit code.
    const auto looked = run(args(Value::object()));
    ASSERT_TRUE(looked.ok) << looked.message;
    EXPECT_EQ((*looked.content)["running"], false);
    EXPECT_EQ((*looked.content)["exit_code"], 0);
  }
}

// The commands here end when the test lets them (a file appears) and the test waits until their shell has ended,
// so no call has to catch a command still running, or ended, by luck.
TEST_F(TerminalTool, ACommandThatEndedUnseenStaysBusyUntilReaped) {
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 50ms; });
  const std::string held = "echo $$ > one.pid; until [ -e one.go ]; do sleep 0.01; done; exit 4";
  ASSERT_EQ((*run(args({{"command", held}})).content)["running"], true);
  const pid_t one = pid_in(work_ / "one.pid");
  std::ofstream(work_ / "one.go") << "";
  ASSERT_TRUE(ends_within(one, 60s));
  const auto busy = run(args({{"command", "echo new"}}));
  EXPECT_EQ((*busy.content)["started"], false);
  EXPECT_EQ((*busy.content)["running_command"], held);
  const auto reaped = run(args(Value::object()));
  EXPECT_EQ((*reaped.content)["running"], false);
  EXPECT_EQ((*reaped.content)["exit_code"], 4);
  EXPECT_EQ((*run(args({{"command", "echo new"}, {"wait", 60}})).content)["output"], "new\n");

  // A stop of an ended command names it and records no exit code.
  const std::string moved = "cd sub; echo $$ > ../two.pid; until [ -e ../two.go ]; do sleep 0.01; done";
  ASSERT_EQ((*run(args({{"command", moved}})).content)["running"], true);
  const pid_t two = pid_in(work_ / "two.pid");
  std::ofstream(work_ / "two.go") << "";
  ASSERT_TRUE(ends_within(two, 60s));
  const auto stopped = run(args({{"stop", true}}));
  EXPECT_EQ((*stopped.content)["stopped"], moved);
  EXPECT_EQ((*stopped.content)["directory"], work_.native());  // the folder file is not read
  const auto status = run(args({{"status", true}}));
  EXPECT_EQ((*status.content)["terminals"][0]["last_exit_code"], nullptr);
}

TEST_F(TerminalTool, StopEndsTheCommandAndItsGrandchildren) {
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 100ms; });
  const auto started =
      run(args({{"command", "sh -c 'sleep 300 & echo $! > grandchild.pid; wait' & echo $! > child.pid; wait"}}));
  ASSERT_TRUE(started.ok) << started.message;
  const pid_t child = pid_in(work_ / "child.pid");
  const pid_t grandchild = pid_in(work_ / "grandchild.pid");
  ASSERT_TRUE(proc::is_alive(grandchild));

  const auto stopped = run(args({{"stop", true}}));
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ((*stopped.content)["stopped"], "sh -c 'sleep 300 & echo $! > grandchild.pid; wait' & echo $! > child.pid; wait");
  EXPECT_EQ((*stopped.content)["running"], false);
  EXPECT_TRUE(ends_within(child, 60s));
  EXPECT_TRUE(ends_within(grandchild, 60s));

  const auto again = run(args({{"stop", true}}));
  EXPECT_EQ(json::write(*again.content), "{\"directory\":" + json::quote(work_.native()) +
                                             ",\"output\":\"\",\"running\":false,\"stopped\":\"nothing\"}");
  const auto never = run(args({{"stop", true}, {"session", "never used"}}));
  EXPECT_EQ(json::write(*never.content), "{\"note\":\"nothing was running\",\"running\":false}");
  const auto status = run(args({{"status", true}}));
  EXPECT_EQ((*status.content)["count"], 1);
  EXPECT_EQ((*status.content)["terminals"][0]["last_exit_code"], nullptr);
}

// A wait ends when the command does, not at the next look: with looks an hour apart, only the end of the
// command's shell can end these waits in time.
TEST_F(TerminalTool, AWaitEndsWhenTheCommandEnds) {
  set_timings([](runtime::Timings::Terminal& t) {
    t.default_wait = 60s;
    t.look_interval = 1h;
  });
  auto waiting = start_call(args({{"command", "echo $$ > shell.pid; while [ ! -e go ]; do sleep 0.01; done; echo done"}}));
  pid_in(work_ / "shell.pid");
  std::ofstream(work_ / "go") << "";
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  const auto ended = waiting.get();
  ASSERT_TRUE(ended.ok) << ended.message;
  EXPECT_EQ((*ended.content)["running"], false);
  EXPECT_EQ((*ended.content)["exit_code"], 0);
  EXPECT_EQ((*ended.content)["output"], "done\n");
}

TEST_F(TerminalTool, AStopEndsAWaitOfAnotherCall) {
  set_timings([](runtime::Timings::Terminal& t) {
    t.default_wait = 60s;
    t.look_interval = 1h;
  });
  auto waiting = start_call(args({{"command", "echo $$ > shell.pid; exec sleep 60"}}));
  pid_in(work_ / "shell.pid");
  const auto stopped = run(args({{"stop", true}}));
  ASSERT_TRUE(stopped.ok) << stopped.message;
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  const auto ended = waiting.get();
  ASSERT_TRUE(ended.ok) << ended.message;
  EXPECT_EQ((*ended.content)["running"], false);
  EXPECT_EQ((*ended.content)["exit_code"], nullptr);
}

TEST_F(TerminalTool, TheFolderFollowsACd) {
  const auto moved = run(args({{"command", "cd sub"}}));
  ASSERT_TRUE(moved.ok);
  EXPECT_EQ((*moved.content)["directory"], (work_ / "sub").native());
  EXPECT_EQ((*run(args({{"command", "pwd"}})).content)["output"], (work_ / "sub").native() + "\n");
  // A relative `directory` is taken from the workspace, not from the terminal's folder.
  EXPECT_EQ((*run(args({{"command", "pwd"}, {"directory", "."}})).content)["output"], work_.native() + "\n");
  // Folder files do not outlive their command.
  const auto folder = private_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_empty(*folder));
}

TEST_F(TerminalTool, FolderNamesAreNeverRunAsCode) {
  const fs::path odd = work_ / "$(touch pwned)";
  fs::create_directories(odd);
  const auto out = run(args({{"command", "pwd; cd ."}, {"directory", "$(touch pwned)"}}));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ((*out.content)["output"], odd.native() + "\n");
  EXPECT_EQ((*out.content)["directory"], odd.native());
  EXPECT_EQ((*run(args({{"command", "pwd"}})).content)["output"], odd.native() + "\n");
  EXPECT_FALSE(fs::exists(work_ / "pwned"));
  EXPECT_FALSE(fs::exists(odd / "pwned"));
}

TEST_F(TerminalTool, InputReachesACommandThatReadsIt) {
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 200ms; });
  const auto asked = run(args({{"command", "printf 'name? '; read name; echo \"hello $name\"; read rest; echo \"[$rest]\""}}));
  ASSERT_TRUE(asked.ok) << asked.message;
  EXPECT_EQ((*asked.content)["running"], true);
  EXPECT_EQ(printed_until((*asked.content)["output"], "name? "), "name? ");
  const auto answered = run(args({{"input", "ada"}}));
  ASSERT_TRUE(answered.ok) << answered.message;
  EXPECT_EQ((*answered.content)["running"], true);
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 60s; });
  const auto done = run(args({{"input", "  spaced  \n"}, {"command", "echo ignored"}}));
  ASSERT_TRUE(done.ok) << done.message;
  EXPECT_EQ((*answered.content)["output"].get<std::string>() + (*done.content)["output"].get<std::string>(),
            "hello ada\n[spaced]\n");
  EXPECT_EQ((*done.content)["running"], false);
}

TEST_F(TerminalTool, TypingIntoACommandThatNeverReadsBlocksNobody) {
  set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 100ms; });
  set_timings([](runtime::Timings::Terminal& t) { t.input_limit = 60s; });
  // The command takes one byte, says so in a file, and reads nothing more.
  const std::string command = "head -c 1 >/dev/null; echo $$ > took.pid; sleep 300";
  ASSERT_TRUE(run(args({{"command", command}})).ok);
  // More than a pipe holds: the write cannot finish while the command does not read.
  auto typing = start_call(args({{"input", std::string(1 << 20, 'y')}}));
  pid_in(work_ / "took.pid");  // the typing has begun
  ASSERT_EQ(typing.wait_for(200ms), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(args({{"command", "echo other"}}, 1)).ok);  // another conversation
  EXPECT_TRUE(run(args({{"status", true}})).ok);
  const auto stopped = run(args({{"stop", true}}));
  EXPECT_EQ((*stopped.content)["stopped"], command);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not held up until the typing gives up
  const auto typed = typing.get();
  EXPECT_EQ(typed.kind, tools::kind_failed);
  EXPECT_EQ(typed.message, "that could not be typed in: " + kit::errno_text(EPIPE));

  // Without a stop, the write gives up after its limit.
  set_timings([](runtime::Timings::Terminal& t) { t.input_limit = 300ms; });
  ASSERT_TRUE(run(args({{"command", "sleep 300"}})).ok);
  const auto slow = run(args({{"input", std::string(1 << 20, 'y')}}));
  EXPECT_EQ(slow.message,
            "that could not be typed in: the command did not read it within 0.3s; it may not be reading its input");
  run(args({{"stop", true}}));
}

TEST_F(TerminalTool, ArgumentErrors) {
  struct Case {
    Value args;
    std::string_view kind;
    std::string message;
  } cases[] = {
      {"run ls", tools::kind_bad_arguments,
       "the arguments could not be read: invalid type: string \"run ls\", expected struct Args"},
      {{{"wait", -1}}, tools::kind_bad_arguments,
       "the arguments could not be read: invalid value: integer `-1`, expected u64"},
      {{{"stop", nullptr}}, tools::kind_bad_arguments,
       "the arguments could not be read: invalid type: null, expected a boolean"},
      {{{"conversation", 1.5}}, tools::kind_bad_arguments,
       "the arguments could not be read: invalid type: floating point `1.5`, expected i64"},
      {Value::array({"", "", "", 0, false, false, 0, "", 1}), tools::kind_bad_arguments,
       "the arguments could not be read: invalid length 9, expected fewer elements in array"},
      {args({{"input", "y"}, {"session", "fresh"}}), tools::kind_bad_arguments,
       "nothing is running to type into. Run a command first, and answer it if it asks."},
      {args({{"command", " \t "}}), tools::kind_bad_arguments, "give a command to run, or input for what is running"},
      {args({{"command", "ls"}, {"directory", "missing"}}), tools::kind_bad_arguments,
       (work_ / "missing").native() + " is not a folder on this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    const auto out = run(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    EXPECT_FALSE(out.content.has_value());
  }
  // The array form reads the fields in order: command, directory, input, wait, stop, status, conversation.
  const auto from_array = run(Value::array({"echo array", "", "", 0, false, false, conversation_}));
  EXPECT_EQ((*from_array.content)["output"], "array\n");
}

TEST_F(TerminalTool, WithoutAFolderOnlyStatusAndStopWork) {
  space_.clear_chosen_folder();
  for (Value fields : {Value{{"command", "ls"}}, Value{{"input", "y"}}, Value::object()}) {
    const auto out = run(args(fields));
    EXPECT_EQ(out.kind, tools::kind_denied);
    EXPECT_EQ(out.message, no_folder().message);
  }
  EXPECT_EQ(no_folder().message,
            "no folder has been chosen on this computer yet. The person can choose one in the chat application, "
            "and everything runs inside it.");
  EXPECT_TRUE(run(args({{"stop", true}})).ok);
}

TEST_F(TerminalTool, ALaunchEndsWhatThePreviousCommandLeftRunning) {
  ASSERT_TRUE(run(args({{"command", "sleep 300 >/dev/null 2>&1 & echo $! > bg.pid"}})).ok);
  const pid_t background = pid_in(work_ / "bg.pid");
  EXPECT_TRUE(proc::is_alive(background));
  ASSERT_TRUE(run(args({{"command", "true"}})).ok);
  EXPECT_TRUE(ends_within(background, 60s));
}

// Every command's process group ends with the program.
TEST_F(TerminalTool, ProgramExitEndsRunningCommands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test afresh, with folders of its own: the file is named after the parent.
  const auto pid_file_of = [](pid_t parent) {
    return fs::temp_directory_path() / ("qel-terminal-exit-" + std::to_string(parent) + ".pid");
  };
  const fs::path pid_file = pid_file_of(::getpid());
  EXPECT_EXIT(
      {
        const fs::path pid_file = pid_file_of(::getppid());
        set_timings([](runtime::Timings::Terminal& t) { t.default_wait = 100ms; });
        const auto out = run(args({{"command", "sleep 300 & echo $! > '" + pid_file.native() + "'; wait"}}));
        pid_in(pid_file);
        fs::remove_all(root_);
        std::exit(out.ok && (*out.content)["running"] == true ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const pid_t pid = pid_in(pid_file);
  fs::remove(pid_file);
  EXPECT_TRUE(ends_within(pid, 60s));
}

}  // namespace
}  // namespace terminal
