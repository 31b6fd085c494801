#include "platform/process/async.h"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/kit/files.h"
#include "base/runtime/testing/runtime_fixture.h"

namespace proc {
namespace {

using namespace std::chrono_literals;

// /bin/sh -c `script`, with the streams asked for.
Child shell(const std::string& script, Stdio in = Stdio::null(), Stdio out = Stdio::null(),
            Stdio err = Stdio::null()) {
  Command c{.program = "/bin/sh", .args = {"-c", script}, .in = in, .out = out, .err = err};
  auto child = start(c);
  EXPECT_TRUE(child) << child.error_text();
  return std::move(*child);
}

// Every chunk a reader handed on, in order.
struct Chunks {
  std::vector<std::string> list;
  Sink sink() {
    return [this](std::string_view chunk) { list.emplace_back(chunk); };
  }
  std::string all() const {
    std::string text;
    for (const std::string& c : list) text += c;
    return text;
  }
};

// `count` numbered lines, as `seq 1 count` prints them.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
  return text;
}

class ProcessAsync : public runtime::testing::RuntimeTest {};

TEST_F(ProcessAsync, ExitWaitTellsHowTheProcessEnded) {
  struct Case {
    const char* script;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Child child = shell(c.script);
    kit::Result<Exit> exit = run(async_wait_exit(child));
    ASSERT_TRUE(exit) << exit.error_text();
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
  }
}

TEST_F(ProcessAsync, ExitWaitLastsUntilTheProcessEnds) {
  // The shell ends only once its input does; until then the wait must not end.
  Child child = shell("read line; exit 4", Stdio::pipe());
  Fd input = child.take_stdin();
  runtime::TaskHandle<kit::Result<Exit>> waiting = runtime::spawn(ex(), async_wait_exit(child));
  auto still_running = child.try_wait();
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(*still_running);
  EXPECT_FALSE(waiting.is_finished());
  input.reset();
  kit::Result<kit::Result<Exit>> exit = run(waiting.join());
  ASSERT_TRUE(exit) << exit.error_text();
  ASSERT_TRUE(*exit) << exit->error_text();
  EXPECT_EQ((*exit)->code, 4);
}

TEST_F(ProcessAsync, CancellingTheExitWaitLeavesTheProcessRunning) {
  Child child = shell("exec sleep 60");
  runtime::TaskHandle<kit::Result<Exit>> waiting = runtime::spawn(ex(), async_wait_exit(child));
  waiting.cancel();
  kit::Result<kit::Result<Exit>> joined = run(waiting.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error_text(), "the task was cancelled");
  auto exit = child.try_wait();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(*exit);
  child.end_tree(Ending::force);
  auto killed = child.wait(10s);
  ASSERT_TRUE(killed && *killed);
  EXPECT_EQ((*killed)->signal, SIGKILL);
}

TEST_F(ProcessAsync, EndedWaitOutlivesItsChild) {
  Child child = shell("read line", Stdio::pipe());
  Fd input = child.take_stdin();
  auto ended = async_wait_ended(child);  // the descriptor copy is taken here
  child = Child();
  runtime::TaskHandle<kit::Status> waiting = runtime::spawn(ex(), std::move(ended));
  input.reset();
  kit::Result<kit::Status> status = run(waiting.join());
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_TRUE(*status) << status->error_text();
}

TEST_F(ProcessAsync, ReaderHandsOnEverythingUntilTheEnd) {
  struct Case {
    const char* name;
    std::string script;
    std::string text;
  } cases[] = {
      {"nothing", "true", ""},
      {"no final line feed", "printf 'one\\ntwo'", "one\ntwo"},
      {"far more than one read or a pipe's buffer", "seq 1 100000", numbered_lines(100000)},
      {"a grandchild holding the pipe after the shell ended", "(sleep 0.1; echo late) & echo early",
       "early\nlate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = shell(c.script, Stdio::null(), Stdio::pipe());
    Chunks chunks;
    kit::Status read = run(async_read_to_end(child.take_stdout(), chunks.sink()));
    ASSERT_TRUE(read) << read.error_text();
    EXPECT_EQ(chunks.all(), c.text);
    for (const std::string& chunk : chunks.list) {
      EXPECT_GT(chunk.size(), 0u);
      EXPECT_LE(chunk.size(), kReadChunk);
    }
    auto exit = child.wait(10s);
    ASSERT_TRUE(exit && *exit);
  }
}

TEST_F(ProcessAsync, TwoPipesAreReadAtTheSameTime) {
  // Each stream brings more than a pipe holds, standard error first: reading one pipe to its end before the other
  // would leave the command stuck on its first write.
  Child child = shell("seq 1 50000 >&2; seq 1 60000", Stdio::null(), Stdio::pipe(), Stdio::pipe());
  Chunks out, err;
  kit::Status read = run(async_read_to_end(child.take_stdout(), out.sink(), child.take_stderr(), err.sink()));
  ASSERT_TRUE(read) << read.error_text();
  EXPECT_EQ(out.all(), numbered_lines(60000));
  EXPECT_EQ(err.all(), numbered_lines(50000));
  kit::Result<Exit> exit = run(async_wait_exit(child));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST_F(ProcessAsync, WriterWaitsWhileThePipeIsFull) {
  // Far more than a pipe holds: the write must wait for `cat` to take it, while the output is read at the same time.
  ::signal(SIGPIPE, SIG_IGN);
  Child child = shell("cat", Stdio::pipe(), Stdio::pipe());
  Fd input = child.take_stdin();
  const std::string text = numbered_lines(200000);
  Chunks out;
  runtime::TaskHandle<kit::Status> reading = runtime::spawn(ex(), async_read_to_end(child.take_stdout(), out.sink()));
  kit::Status written = run(async_write_all(input, text));
  ASSERT_TRUE(written) << written.error_text();
  input.reset();
  kit::Result<kit::Status> read = run(reading.join());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(out.all(), text);
}

TEST_F(ProcessAsync, WriterReportsAReaderThatHasGone) {
  ::signal(SIGPIPE, SIG_IGN);
  Child child = shell("exit 0", Stdio::pipe());
  Fd input = child.take_stdin();
  ASSERT_TRUE(run(async_wait_exit(child)));
  kit::Status written = run(async_write_all(input, "hello\n"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error_text(), kit::errno_text(EPIPE));
}

}  // namespace
}  // namespace proc
