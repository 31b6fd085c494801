#include "base/kit/log.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs `body` with standard error sent into a pipe (where long writes can be split) and gives back
// what came out of it.
template <class F>
std::string capture_stderr(F body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(ends[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  body();
  ::dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(ends[0]);
  return text;
}

TEST(Log, WritesModuleColonText) {
  EXPECT_EQ(capture_stderr([] { kit::log("remote", "registered with the relay"); }),
            "remote: registered with the relay\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  const std::string long_text(200000, 'x');  // far longer than one atomic pipe write
  std::string out = capture_stderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) kit::log("t" + std::to_string(t), long_text);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 4 + long_text.size());
    EXPECT_EQ(line.substr(2), ": " + long_text);
  }
  EXPECT_EQ(count, 80);
}

}  // namespace
