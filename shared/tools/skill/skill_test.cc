#include "shared/tools/skill/skill.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "base/kit/digest.h"
#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/runtime/task.h"
#include "base/runtime/testing/runtime_fixture.h"
#include "base/runtime/timings.h"
#include "shared/workspace/workspace.h"
#include "tests/temp_dir.h"

namespace tools {
void PrintTo(const ToolOutcome& outcome, std::ostream* os) { *os << outcome.wire_form(); }
}  // namespace tools

namespace skill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::ToolOutcome;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

json::Value text_file(const std::string& path, const std::string& text) {
  return json::Value{{"path", path}, {"text", text}, {"sha256", kit::sha256_hex(text)}};
}

class SkillTools : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    space_ = std::make_shared<workspace::Workspace>(data_.path());
    space_->clear_chosen_folder();
    if (const char* path = ::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  ToolOutcome install(json::Value args) { return run(skill::install(*space_, std::move(args))); }
  ToolOutcome run_script(json::Value args) { return run(skill::run(*space_, std::move(args))); }
  fs::path handle_folder(const std::string& handle) { return data_.path() / ".qel" / "skill" / handle; }
  fs::path version_folder(const std::string& handle, int version) {
    return handle_folder(handle) / std::to_string(version);
  }
  // Installs `files` as version 1 of `handle`, expecting success.
  // (A list, not one JSON value: compilers differ on whether `{file}` makes an array or a copy of `file`.)
  void install_ok(const std::string& handle, std::initializer_list<json::Value> files) {
    json::Value list = json::Value::array();
    for (const json::Value& file : files) list.push_back(file);
    ToolOutcome out = install(json::Value{{"skill", handle}, {"version", 1}, {"files", std::move(list)}});
    ASSERT_TRUE(out.ok) << out.message;
  }

  tests::TempDir data_;
  std::shared_ptr<workspace::Workspace> space_;  // records in data_
  std::string saved_path_;
};

TEST_F(SkillTools, PythonSkillImportsAModuleItShips) {
  const std::string main_py = "import sys\nimport helper\nprint(helper.greet(sys.argv[1], sys.argv[2]))\n";
  const std::string helper_py = "import os\ndef greet(a, b):\n    return 'hello ' + a + '|' + b + ' from ' + os.environ['QEL_SKILL_DIR']\n";
  ToolOutcome installed = install(json::Value{
      {"skill", "greeter"},
      {"version", 2},
      {"files",
       {text_file("main.py", main_py),
        {{"path", "helper.py"}, {"base64", kit::base64_encode(helper_py)}, {"sha256", kit::sha256_hex(helper_py)}}}}});
  ASSERT_TRUE(installed.ok) << installed.message;
  EXPECT_EQ(*installed.content, (json::Value{{"files", 2}, {"installed", true}}));
  EXPECT_EQ(read_file(version_folder("greeter", 2) / "helper.py"), helper_py);
  EXPECT_EQ(names_in(handle_folder("greeter")), std::vector<std::string>{"2"});  // no staging folder left

  const std::string folder = version_folder("greeter", 2).native();
  ToolOutcome ran = run_script(
      json::Value{{"skill", "greeter"}, {"version", 2}, {"script", "main.py"}, {"args", {"a b", "x\"y"}}});
  ASSERT_TRUE(ran.ok) << ran.message;
  EXPECT_EQ(*ran.content, (json::Value{{"exit_code", 0},
                                       {"output", "hello a b|x\"y from " + folder + "\n"},
                                       {"skill_dir", folder},
                                       {"stderr", ""}}));
}

TEST_F(SkillTools, NodeSkillRequiresAModuleFromItsNodeModules) {
  install_ok("shouter", {text_file("bin/index.js",
                                   "const shout = require('shout');\n"
                                   "console.log(shout('hi'), process.argv.length, process.cwd());\n"
                                   "console.error('done');\n"),
                         text_file("node_modules/shout/index.js", "module.exports = (s) => s.toUpperCase() + '!';\n")});
  const std::string folder = version_folder("shouter", 1).native();
  ToolOutcome ran = run_script(json::Value{{"skill", "shouter"}, {"version", 1}, {"script", "bin\\index.js"}});
  ASSERT_TRUE(ran.ok) << ran.message;
  // No workspace folder chosen: the script starts in the version's folder, with only its path as argument.
  EXPECT_EQ((*ran.content)["output"], "HI! 2 " + folder + "\n");
  EXPECT_EQ((*ran.content)["stderr"], "done\n");
}

TEST_F(SkillTools, BashSkillStartsInTheWorkspaceFolderWithTheSkillsVariablesAndLimits) {
  tests::TempDir workspace_folder;
  space_->set_chosen_folder(workspace_folder.path());
  install_ok("env", {text_file("show.SH", "pwd; echo \"$QEL_SKILL_DIR|$PYTHONPATH|$NODE_PATH|$#\"; ulimit -d -t\n")});
  const std::string folder = version_folder("env", 1).native();
  ToolOutcome ran = run_script(json::Value::array({"env", 1, "show.SH", nullptr}));
  ASSERT_TRUE(ran.ok) << ran.message;
  EXPECT_EQ((*ran.content)["output"],
            workspace_folder.path().native() + "\n" + folder + "|" + folder + "|" + folder + "/node_modules|0\n" +
                "data seg size               (kbytes, -d) 2097152\n"
                "cpu time                   (seconds, -t) 600\n");
}

TEST_F(SkillTools, PowerShellScriptRunsWithThePwshFoundOnThePath) {
  tests::TempDir bin;
  const fs::path pwsh = bin.path() / "pwsh";
  std::ofstream(pwsh) << "#!/bin/sh\n"
                         "if [ \"$1\" = --version ]; then echo 'PowerShell 7.4.0'; exit 0; fi\n"
                         "echo \"stand-in ran $1 with $2\"\n";
  fs::permissions(pwsh, fs::perms::owner_all);
  install_ok("tidy", {text_file("tool.Ps1", "Write-Output 'never read by the stand-in'\n")});
  const json::Value args{{"skill", "tidy"}, {"version", 1}, {"script", "tool.Ps1"}, {"args", {"-Force"}}};

  ToolOutcome absent = run_script(args);
  EXPECT_EQ(absent, ToolOutcome::failed("tool.Ps1 needs PowerShell 7 and it is not installed on this computer"));

  ::setenv("PATH", (bin.path().native() + ":" + saved_path_).c_str(), 1);
  ToolOutcome ran = run_script(args);
  ASSERT_TRUE(ran.ok) << ran.message;
  EXPECT_EQ((*ran.content)["output"],
            "stand-in ran " + (version_folder("tidy", 1) / "tool.Ps1").native() + " with -Force\n");
}

TEST_F(SkillTools, AWrongDigestRefusesTheInstallAndLeavesNothingBehind) {
  const json::Value files = {text_file("a.py", "a = 1\n"), text_file("lib/b.py", "b = 2\n"),
                             {{"path", "lib/c.py"}, {"text", "c = 3\n"}, {"sha256", kit::sha256_hex("c = 4\n")}}};
  ToolOutcome out = install(json::Value{{"skill", "broken"}, {"version", 1}, {"files", files}});
  EXPECT_EQ(out, ToolOutcome::failed("lib/c.py did not arrive intact and was not kept"));
  EXPECT_TRUE(names_in(handle_folder("broken")).empty());

  // The same file with its digest in capitals, and one entry without a digest, go in.
  std::string upper = kit::sha256_hex("c = 3\n");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ToolOutcome fixed = install(json::Value{
      {"skill", "broken"},
      {"version", 1},
      {"files", {files[0], {{"path", "lib/b.py"}, {"text", "b = 2\n"}}, {{"path", "lib/c.py"}, {"text", "c = 3\n"}, {"sha256", upper}}}}});
  ASSERT_TRUE(fixed.ok) << fixed.message;
  EXPECT_EQ(names_in(version_folder("broken", 1) / "lib"), (std::vector<std::string>{"b.py", "c.py"}));
}

TEST_F(SkillTools, DigestsThatDoNotMatchExactly) {
  const std::string text = "x";
  const std::string digest = kit::sha256_hex(text);
  const std::string cases[] = {"0x" + digest.substr(2), " " + digest, digest + " ", digest.substr(1), digest + "0"};
  for (const std::string& wrong : cases) {
    SCOPED_TRACE(wrong);
    ToolOutcome out = install(json::Value{
        {"skill", "d"}, {"version", 1}, {"files", {{{"path", "x.txt"}, {"text", text}, {"sha256", wrong}}}}});
    EXPECT_EQ(out, ToolOutcome::failed("x.txt did not arrive intact and was not kept"));
    EXPECT_TRUE(names_in(handle_folder("d")).empty());
  }
}

TEST_F(SkillTools, AnInstalledVersionIsNeverWrittenAgain) {
  install_ok("once", {text_file("a.sh", "echo one\n")});
  ToolOutcome again = install(json::Value{
      {"skill", "once"},
      {"version", 1},
      {"files", {{{"path", "../escape"}, {"text", "x"}, {"sha256", "bad"}}}}});
  EXPECT_EQ(again, ToolOutcome::success(json::Value{{"already", true}, {"installed", true}}));
  EXPECT_EQ(read_file(version_folder("once", 1) / "a.sh"), "echo one\n");
  EXPECT_EQ(install(json::Value{{"skill", "once"}, {"version", 1}}),
            ToolOutcome::bad_arguments("an install with no files in it"));
}

TEST_F(SkillTools, ALeftOverStagingFolderIsGoneBeforeTheNewFiles) {
  fs::create_directories(handle_folder("s") / ".1.part" / "old");
  std::ofstream(handle_folder("s") / ".1.part" / "stale.py") << "stale";
  install_ok("s", {text_file("new.py", "new")});
  EXPECT_EQ(names_in(version_folder("s", 1)), std::vector<std::string>{"new.py"});
  EXPECT_EQ(names_in(handle_folder("s")), std::vector<std::string>{"1"});
}

TEST_F(SkillTools, InstallsOfOneVersionAtOnceNeverMixTheirFiles) {
  // Two installs of the same version with different files race; one puts its files in place, the other
  // answers that the version is already there, and the folder holds exactly one install's files.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    json::Value first = json::Value::array();
    json::Value second = json::Value::array();
    for (int i = 0; i < 40; ++i) {
      first.push_back(text_file("f" + std::to_string(i) + ".txt", "first"));
      second.push_back(text_file("s" + std::to_string(i) + ".txt", "second"));
    }
    const std::string handle = "race" + std::to_string(round);
    auto a = runtime::spawn(ex(), skill::install(*space_, json::Value{{"skill", handle}, {"version", 1}, {"files", first}}));
    auto b = runtime::spawn(ex(), skill::install(*space_, json::Value{{"skill", handle}, {"version", 1}, {"files", second}}));
    kit::Result<ToolOutcome> ra = run(a.join());
    kit::Result<ToolOutcome> rb = run(b.join());
    ASSERT_TRUE(ra && rb);
    const json::Value already{{"already", true}, {"installed", true}};
    const json::Value installed{{"files", 40}, {"installed", true}};
    EXPECT_TRUE((ra->content == installed && rb->content == already) ||
                (ra->content == already && rb->content == installed));
    std::vector<std::string> names = names_in(version_folder(handle, 1));
    ASSERT_EQ(names.size(), 40u);
    const char prefix = names.front()[0];
    for (const std::string& name : names) EXPECT_EQ(name[0], prefix);
    EXPECT_EQ(names_in(handle_folder(handle)), std::vector<std::string>{"1"});
  }
}

TEST_F(SkillTools, AScriptOverItsTimeLimitIsEndedWithEverythingItStarted) {
  runtime::ScopedTimings fast([](runtime::Timings& t) { t.skill.run_limit = 1s; });
  install_ok("slow", {text_file("wait.sh", "sleep 60 &\necho $! > \"$1\"\necho started\nsleep 60\n")});
  tests::TempDir scratch;
  const fs::path pid_file = scratch.path() / "pid";
  const auto began = std::chrono::steady_clock::now();
  ToolOutcome out = run_script(
      json::Value{{"skill", "slow"}, {"version", 1}, {"script", "wait.sh"}, {"args", {pid_file.native()}}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(out, ToolOutcome::failed("wait.sh was still running after 1 seconds and was stopped. started\n"));
  const pid_t background = std::stoi(read_file(pid_file));
  EXPECT_TRUE(runtime::testing::eventually([&] { return !proc::is_alive(background); }));
}

TEST_F(SkillTools, ABackgroundProcessIsEndedWhenTheScriptIsDone) {
  install_ok("bg", {text_file("bg.sh", "sleep 60 >/dev/null 2>&1 &\necho $!\n")});
  ToolOutcome out = run_script(json::Value{{"skill", "bg"}, {"version", 1}, {"script", "bg.sh"}});
  ASSERT_TRUE(out.ok) << out.message;
  const pid_t background = std::stoi((*out.content)["output"].get<std::string>());
  EXPECT_TRUE(runtime::testing::eventually([&] { return !proc::is_alive(background); }));
}

TEST_F(SkillTools, ExitFailuresQuoteWhatTheScriptPrinted) {
  install_ok("fails", {text_file("quiet.sh", "exit 2\n"), text_file("loud.py",
                                                                     "import sys\nprint('out line')\n"
                                                                     "print('err line', file=sys.stderr)\nsys.exit(1)\n")});
  const std::string folder = version_folder("fails", 1).native();
  struct Case {
    const char* script;
    std::string message;
  } cases[] = {
      {"quiet.sh", "quiet.sh exited 2. It printed nothing. (this skill's files are in " + folder + ")"},
      {"loud.py", "loud.py exited 1. err line\n\nout line\n (this skill's files are in " + folder + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ToolOutcome out = run_script(json::Value{{"skill", "fails"}, {"version", 1}, {"script", c.script}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, tools::kind_failed);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.content, (json::Value{{"skill_dir", folder}}));
  }
}

TEST_F(SkillTools, LongOutputIsShownAsItsTail) {
  install_ok("chatty", {text_file("many.py", "import sys\nsys.stdout.write('x' * 200000)\n")});
  ToolOutcome out = run_script(json::Value{{"skill", "chatty"}, {"version", 1}, {"script", "many.py"}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ((*out.content)["output"], "[the first 101696 characters are not shown]\n" + std::string(98'304, 'x'));
}

TEST_F(SkillTools, AnUnknownSkillIsMissingWithTheFolderItWouldHave) {
  const std::string folder = version_folder("nowhere", 7).native();
  ToolOutcome out = run_script(json::Value{{"skill", "nowhere"}, {"version", 7}, {"script", "no/such.py"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.kind, tools::kind_skill_missing);
  EXPECT_EQ(out.message, "this computer does not have version 7 of nowhere");
  EXPECT_EQ(out.content, (json::Value{{"skill_dir", folder}}));
  EXPECT_EQ(out.wire_form(), "{\"ok\":false,\"content\":{\"skill_dir\":" + json::quote(folder) +
                                 "},\"kind\":\"skill_missing\",\"message\":\"this computer does not have version 7 "
                                 "of nowhere\"}");
}

TEST_F(SkillTools, ScriptsThatAreNotThereOrNotRunnable) {
  install_ok("kit", {text_file("notes.txt", "n"), text_file("run.py", "print(1)\n")});
  // A link inside the version's folder that leads out of it is not part of the skill.
  tests::TempDir outside;
  std::ofstream(outside.path() / "evil.py") << "print('outside')\n";
  fs::create_symlink(outside.path() / "evil.py", version_folder("kit", 1) / "evil.py");
  fs::create_symlink(version_folder("kit", 1) / "run.py", version_folder("kit", 1) / "inner.py");
  struct Case {
    const char* script;
    ToolOutcome out;
  } cases[] = {
      {"missing.py", ToolOutcome::failed("missing.py is not in the copy of kit on this computer")},
      {"missing.txt", ToolOutcome::failed("missing.txt is not in the copy of kit on this computer")},
      {"notes.txt", ToolOutcome::bad_arguments("notes.txt is not a kind of script this computer knows how to run")},
      {"evil.py", ToolOutcome::failed("evil.py is not in the copy of kit on this computer")},
      {"../1/run.py", ToolOutcome::bad_arguments("../1/run.py is not a path inside the package")},
      {"/etc/passwd", ToolOutcome::bad_arguments("/etc/passwd is not a path inside the package")},
      {"", ToolOutcome::bad_arguments("a file with no name")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run_script(json::Value{{"skill", "kit"}, {"version", 1}, {"script", c.script}}), c.out);
  }
  ToolOutcome inner = run_script(json::Value{{"skill", "kit"}, {"version", 1}, {"script", "inner.py"}});
  EXPECT_TRUE(inner.ok) << inner.message;
  ToolOutcome nul = run_script(json::Value{{"skill", "kit"}, {"version", 1}, {"script", "run.py"}, {"args", {std::string("a\0b", 3)}}});
  EXPECT_EQ(nul.kind, tools::kind_failed);
  EXPECT_EQ(nul.message.rfind("run.py could not be started: ", 0), 0u) << nul.message;
}

TEST_F(SkillTools, InstallArgumentErrors) {
  struct Case {
    const char* name;
    json::Value args;
    ToolOutcome out;
  } cases[] = {
      {"not a record", "x", ToolOutcome::bad_arguments("that is not an install: invalid type: string \"x\", expected struct InstallRequest")},
      {"no skill", {{"version", 1}}, ToolOutcome::bad_arguments("that is not an install: missing field `skill`")},
      {"fractional version", {{"skill", "a"}, {"version", 1.5}},
       ToolOutcome::bad_arguments("that is not an install: invalid type: floating point `1.5`, expected i64")},
      {"version as text", {{"skill", "a"}, {"version", "1"}},
       ToolOutcome::bad_arguments("that is not an install: invalid type: string \"1\", expected i64")},
      {"files null", {{"skill", "a"}, {"version", 1}, {"files", nullptr}},
       ToolOutcome::bad_arguments("that is not an install: invalid type: null, expected a sequence")},
      {"file not a record", {{"skill", "a"}, {"version", 1}, {"files", {1}}},
       ToolOutcome::bad_arguments("that is not an install: invalid type: integer `1`, expected struct Carried")},
      {"digest null", {{"skill", "a"}, {"version", 1}, {"files", {{{"path", "x"}, {"sha256", nullptr}}}}},
       ToolOutcome::bad_arguments("that is not an install: invalid type: null, expected a string")},
      {"short array", json::Value::array({"a"}),
       ToolOutcome::bad_arguments("that is not an install: invalid length 1, expected struct InstallRequest with 3 elements")},
      {"long file array", {{"skill", "a"}, {"version", 1}, {"files", {{"x", nullptr, nullptr, "", 5}}}},
       ToolOutcome::bad_arguments("that is not an install: invalid length 5, expected fewer elements in array")},
      {"no files", {{"skill", "a"}, {"version", 1}, {"files", json::Value::array()}},
       ToolOutcome::bad_arguments("an install with no files in it")},
      {"bad handle", {{"skill", "A"}, {"version", 1}, {"files", {{{"path", "x"}}}}},
       ToolOutcome::bad_arguments("A is not a skill handle")},
      {"bad version", {{"skill", "a"}, {"version", -2}, {"files", {{{"path", "x"}}}}},
       ToolOutcome::bad_arguments("-2 is not a version")},
      {"escaping path", {{"skill", "a"}, {"version", 1}, {"files", {{{"path", "ok"}}, {{"path", "a/../b"}}}}},
       ToolOutcome::bad_arguments("a/../b is not a path inside the package")},
      {"unreadable base64", {{"skill", "a"}, {"version", 1}, {"files", {{{"path", "x"}, {"base64", "ab-c"}}}}},
       ToolOutcome::bad_arguments("x did not arrive as readable data: Invalid symbol 45, offset 2.")},
      {"file where a folder is", {{"skill", "a"}, {"version", 1}, {"files", {{{"path", "lib/u.py"}}, {{"path", "lib"}}}}},
       ToolOutcome::failed("lib could not be written: " + kit::errno_text(EISDIR))},
      {"folder where a file is", {{"skill", "a"}, {"version", 1}, {"files", {{{"path", "lib"}}, {{"path", "lib/u.py"}}}}},
       ToolOutcome::failed("lib/u.py could not be made: " + kit::errno_text(ENOTDIR))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install(c.args), c.out);
    EXPECT_TRUE(names_in(handle_folder("a")).empty());
  }
  space_ = std::make_shared<workspace::Workspace>(std::nullopt);
  EXPECT_EQ(install(json::Value{{"skill", "a"}, {"version", 1}, {"files", {{{"path", "x"}}}}}),
            ToolOutcome::bad_arguments("this installation has no state directory"));
}

TEST_F(SkillTools, TextWinsOverBase64AndNothingIsAnEmptyFile) {
  install_ok("content", {{{"path", "t"}, {"text", ""}, {"base64", "not base64!"}},
                         {{"path", "n"}, {"text", nullptr}, {"base64", nullptr}, {"url", 5}},
                         json::Value::array({"b", nullptr, kit::base64_encode(std::string("\0\xff", 2))})});
  EXPECT_EQ(read_file(version_folder("content", 1) / "t"), "");
  EXPECT_EQ(read_file(version_folder("content", 1) / "n"), "");
  EXPECT_EQ(read_file(version_folder("content", 1) / "b"), std::string("\0\xff", 2));
}

TEST_F(SkillTools, RunArgumentErrors) {
  struct Case {
    const char* name;
    json::Value args;
    ToolOutcome out;
  } cases[] = {
      {"not a record", 5, ToolOutcome::bad_arguments("that is not a script to run: invalid type: integer `5`, expected struct RunRequest")},
      {"no script", {{"skill", "a"}, {"version", 1}},
       ToolOutcome::bad_arguments("that is not a script to run: missing field `script`")},
      {"nothing", json::Value::object(), ToolOutcome::bad_arguments("that is not a script to run: missing field `skill`")},
      {"args not a list", {{"skill", "a"}, {"version", 1}, {"script", "x.py"}, {"args", "a"}},
       ToolOutcome::bad_arguments("that is not a script to run: invalid type: string \"a\", expected a sequence")},
      {"an argument not text", {{"skill", "a"}, {"version", 1}, {"script", "x.py"}, {"args", {1}}},
       ToolOutcome::bad_arguments("that is not a script to run: invalid type: integer `1`, expected a string")},
      {"version too large", {{"skill", "a"}, {"version", 9223372036854775808u}, {"script", "x.py"}},
       ToolOutcome::bad_arguments("that is not a script to run: invalid value: integer `9223372036854775808`, expected i64")},
      {"short array", json::Value::array({"a", 1}),
       ToolOutcome::bad_arguments("that is not a script to run: invalid length 2, expected struct RunRequest with 4 elements")},
      {"long array", json::Value::array({"a", 1, "x.py", nullptr, 0}),
       ToolOutcome::bad_arguments("that is not a script to run: invalid length 5, expected fewer elements in array")},
      {"bad handle", {{"skill", "a_b"}, {"version", 1}, {"script", "x.py"}},
       ToolOutcome::bad_arguments("a_b is not a skill handle")},
      {"version 0", {{"skill", "a"}, {"version", 0}, {"script", "x.py"}}, ToolOutcome::bad_arguments("0 is not a version")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script(c.args), c.out);
  }
}

}  // namespace
}  // namespace skill
