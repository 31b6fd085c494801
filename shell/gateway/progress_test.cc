#include "shell/gateway/progress.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/temp_dir.h"

namespace {
namespace fs = std::filesystem;

std::string oks(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "OK   0000" + std::to_string(i) + "_step.sql\n";
  return s;
}

TEST(LogProgress, RulesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> log;    // none: no log file
    std::optional<std::string> count;  // none: no migrations.count
    gateway::Progress want;
  } cases[] = {
      {"no log yet", std::nullopt, std::nullopt, {5, "Starting the database"}},
      {"not utf-8", std::string("\xff\xfe"), std::nullopt, {5, "Starting the database"}},
      {"anything else", std::string("starting the database server\n"), std::nullopt, {8, "Starting the database"}},
      {"goose without OK", std::string("goose: applying\n"), std::nullopt, {12, "Preparing the database"}},
      {"migrat", std::string("running migrations\n"), std::nullopt, {12, "Preparing the database"}},
      {"3 of 10", oks(3), std::string("10\n"), {36, "Preparing the database (3 of 10)"}},
      {"12 of 10", oks(12), std::string("10"), {85, "Preparing the database (12 of 10)"}},
      {"2, no count", oks(2), std::nullopt, {85, "Preparing the database (2 of 2)"}},
      {"count zero", oks(2), std::string("0"), {85, "Preparing the database (2 of 2)"}},
      {"count with plus", oks(1), std::string(" +4 "), {32, "Preparing the database (1 of 4)"}},
      {"count not a number", oks(1), std::string("ten"), {85, "Preparing the database (1 of 1)"}},
      {"listening wins", oks(2) + "http server listening on 127.0.0.1:8080\n", std::nullopt, {100, "Ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir data, resources;
    if (c.log) {
      fs::create_directories(data.path() / "run");
      std::ofstream(data.path() / "run" / "gateway.log", std::ios::binary) << *c.log;
    }
    if (c.count) std::ofstream(resources.path() / "migrations.count") << *c.count;
    EXPECT_EQ(gateway::log_progress(data.path(), resources.path()), c.want);
  }
}

TEST(LogProgress, ReadsOnlyWhatThisStartAppended) {
  tests::TempDir data, resources;
  fs::create_directories(data.path() / "run");
  auto log = data.path() / "run" / "gateway.log";
  std::ofstream(log, std::ios::binary) << "http server listening (an earlier run)\n";
  auto start = fs::file_size(log);
  std::ofstream(log, std::ios::binary | std::ios::app) << "goose: applying\n";
  EXPECT_EQ(gateway::log_progress(data.path(), resources.path()).percent, 100);
  EXPECT_EQ(gateway::log_progress(data.path(), resources.path(), start),
            (gateway::Progress{12, "Preparing the database"}));
}

TEST(LastLogLine, TheLastLineWithTextOfWhatThisStartAppended) {
  const std::string x400(gateway::kLastLineBytes, 'x');
  const std::string e201 = [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "\u00e9";
    return s;
  }();
  const std::string spaces(gateway::kLastLineRead, ' ');
  struct Case {
    const char* name;
    std::optional<std::string> earlier;  // none: no log file; else what an earlier run left
    std::string appended;
    std::optional<std::string> want;
  } cases[] = {
      {"no log", std::nullopt, "", std::nullopt},
      {"nothing appended", "an earlier run's line\n", "", std::nullopt},
      {"only blank lines", "", "\n  \r\n\t\n", std::nullopt},
      {"the last of several", "an earlier run's line\n", "first\nsecond\n", "second"},
      {"without a final line break", "", "first\nsecond", "second"},
      {"blank lines after it", "", "first\n  \r\n\n", "first"},
      {"trimmed", "", "  last words \r\n", "last words"},
      {"not UTF-8", "", "bad \xff\n", "bad \ufffd"},
      {"one byte under the length", "", x400.substr(1) + "\n", x400.substr(1)},
      {"at the length", "", x400 + "\n", x400},
      {"one byte over the length", "", x400 + "y\n", x400.substr(3) + "\u2026"},
      {"cut at a character boundary", "", e201, e201.substr(0, 396) + "\u2026"},
      {"a line that begins the read window", "", "early\n" + spaces.substr(6), "early"},
      {"a line the read window begins inside", "", "early\n" + spaces.substr(5), "arly"},
      {"a line before the read window", "", "early\n" + spaces, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir data;
    std::uintmax_t from = 0;
    if (c.earlier) {
      fs::create_directories(data.path() / "run");
      auto log = data.path() / "run" / "gateway.log";
      std::ofstream(log, std::ios::binary) << *c.earlier;
      from = fs::file_size(log);
      std::ofstream(log, std::ios::binary | std::ios::app) << c.appended;
    }
    EXPECT_EQ(gateway::last_log_line(data.path(), from), c.want);
  }
}

}  // namespace
