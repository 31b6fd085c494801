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

// Text from outside (a peer's error, a file name) must stay on its own line and cannot steer the terminal.
TEST(Log, ControlCharactersAreWrittenAsEscapes) {
  const struct {
    std::string module, text, line;
  } cases[] = {
      {"update", "a\nupdate: version 9.9.9 is ready and starts on the next launch",
       "update: a\\nupdate: version 9.9.9 is ready and starts on the next launch\n"},
      {"update", "over\rwrite", "update: over\\rwrite\n"},
      {"gateway", "col\tumn", "gateway: col\\tumn\n"},
      {"gateway", "\x1b[2Kgreen\x1b[0m", "gateway: \\x1b[2Kgreen\\x1b[0m\n"},
      {"gateway", std::string("nul\0end", 7) + "\x7f\x01", "gateway: nul\\x00end\\x7f\\x01\n"},
      {"gateway", "next\u0085line \u009b31m", "gateway: next\\u0085line \\u009b31m\n"},  // C1 controls
      {"gate\nway", "x", "gate\\nway: x\n"},
      // Not control characters: printable text, U+00A0, U+2028 and a character of four bytes go as they are.
      {"browser", "caf\u00e9 \u00a0\u2028 \U0001F600", "browser: caf\u00e9 \u00a0\u2028 \U0001F600\n"},
      // A backslash of the text is doubled, so that the text cannot forge an escape.
      {"browser", "C:\\tmp \\x1b \\n", "browser: C:\\\\tmp \\\\x1b \\\\n\n"},
      {"brow\\ser", "x", "brow\\\\ser: x\n"},
      // Every byte of a sequence that is not UTF-8 is written as \xHH: lone bytes 0x80 to 0x9F (0x9B is the
      // 8-bit CSI), a lead byte cut short, bytes that never start a character, overlongs and surrogates.
      {"gateway", "\x9b" "31m \x80\x9f", "gateway: \\x9b31m \\x80\\x9f\n"},
      {"gateway", "\xc2 \xe2\x82 \xf0\x9f\x98", "gateway: \\xc2 \\xe2\\x82 \\xf0\\x9f\\x98\n"},
      {"gateway", "\xff\xc2", "gateway: \\xff\\xc2\n"},
      {"gateway", "\xc0\xaf \xed\xa0\x80", "gateway: \\xc0\\xaf \\xed\\xa0\\x80\n"},
      {"gateway", "\xe2\x82\xac\xac", "gateway: \u20ac\\xac\n"},  // a character, then a stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capture_stderr([&] { kit::log(c.module, c.text); }), c.line);
  }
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
