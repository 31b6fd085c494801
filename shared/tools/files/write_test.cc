#include "shared/tools/files/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/kit/files.h"

#include "shared/tools/files/testing/test_folder.h"
#include "shared/tools/files/internal/text.h"

namespace files {
namespace {

namespace fs = std::filesystem;

class WriteFile : public testing::FileToolsTest {};

std::string not_read(const std::string& shown) {
  return shown +
         " already exists and has not been read in this conversation. Read it first, so that what is in it is "
         "not lost; use edit_file to change part of it, or write it again once you have seen it.";
}

TEST_F(WriteFile, CreatesFilesAndFolders) {
  struct Case {
    std::string name;
    std::string path;
    bool created_folder;
  } cases[] = {
      {"in the folder", "a.txt", false},
      {"in a new folder", "new/deeper/b.txt", true},
      {"in an existing folder", "new/c.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = write_file({{"path", c.path}, {"content", "line\r\n"}, {"conversation", 9}});
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(json::write(*out.content), R"({"bytes":6,"created":true,"created_folder":)" +
                                            std::string(c.created_folder ? "true" : "false") + R"(,"hash":")" +
                                            content_hash("line\r\n") + R"(","path":")" + c.path + R"("})");
    EXPECT_EQ(folder_.read(c.path), "line\r\n");
  }
  // The hash of what was written is the one a read answers.
  auto read = read_file({{"path", "a.txt"}});
  EXPECT_EQ((*read.content)["hash"], content_hash("line\r\n"));
}

TEST_F(WriteFile, AnExistingFileNeedsAReadInTheSameConversation) {
  folder_.write("a.txt", "old");
  auto refused = write_file({{"path", "a.txt"}, {"content", "new"}, {"conversation", 5}});
  EXPECT_EQ(refused.kind, "bad_arguments");
  EXPECT_EQ(refused.message, not_read("a.txt"));
  EXPECT_EQ(folder_.read("a.txt"), "old");

  ASSERT_TRUE(read_file({{"path", "a.txt"}, {"conversation", 6}}).ok);  // another conversation
  EXPECT_EQ(write_file({{"path", "a.txt"}, {"content", "new"}, {"conversation", 5}}).message, not_read("a.txt"));

  // Read under another name for the same file: absolute, through a link.
  fs::create_symlink("a.txt", folder_.path() / "link.txt");
  ASSERT_TRUE(read_file({{"path", (folder_.path() / "link.txt").string()}, {"conversation", 5}}).ok);
  auto written = write_file({{"path", "./a.txt"}, {"content", "new"}, {"conversation", 5}});
  ASSERT_TRUE(written.ok) << written.message;
  EXPECT_EQ((*written.content)["created"], false);
  EXPECT_EQ(folder_.read("a.txt"), "new");

  // The read stays recorded after the write.
  EXPECT_TRUE(write_file({{"path", "a.txt"}, {"content", "newer"}, {"conversation", 5}}).ok);
}

TEST_F(WriteFile, AFileCreatedByAWriteNeedsAReadBeforeTheNext) {
  ASSERT_TRUE(write_file({{"path", "n.txt"}, {"content", "1"}, {"conversation", 2}}).ok);
  EXPECT_EQ(write_file({{"path", "n.txt"}, {"content", "2"}, {"conversation", 2}}).message, not_read("n.txt"));
}

TEST_F(WriteFile, ConversationZeroWritesWithoutTests) {
  folder_.write("a.txt", "old");
  auto out = write_file({{"path", "a.txt"}, {"content", ""}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ((*out.content)["created"], false);
  EXPECT_EQ((*out.content)["bytes"], 0);
  EXPECT_EQ((*out.content)["hash"], "e3b0c44298fc1c14");
  EXPECT_EQ(folder_.read("a.txt"), "");
}

TEST_F(WriteFile, ExpectHashMustMatchWhatIsOnDisk) {
  folder_.write("a.txt", "seen");
  auto read = read_file({{"path", "a.txt"}, {"conversation", 1}});
  const std::string hash = (*read.content)["hash"];

  folder_.write("a.txt", "changed by someone");
  const std::string now = content_hash("changed by someone");
  auto refused = write_file({{"path", "a.txt"}, {"content", "mine"}, {"expect_hash", hash}, {"conversation", 1}});
  EXPECT_EQ(refused.kind, "bad_arguments");
  EXPECT_EQ(refused.message, "a.txt has changed since it was read (it was " + hash + ", it is now " + now +
                                 "). Read it again, so that what somebody else did to it is not written over.");
  EXPECT_EQ(folder_.read("a.txt"), "changed by someone");

  std::string upper = now;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(write_file({{"path", "a.txt"}, {"content", "mine"}, {"expect_hash", upper}}).ok);

  auto written = write_file({{"path", "a.txt"}, {"content", "mine"}, {"expect_hash", now}, {"conversation", 1}});
  ASSERT_TRUE(written.ok) << written.message;
  EXPECT_EQ(folder_.read("a.txt"), "mine");

  // For a file that does not exist the hash is not looked at.
  EXPECT_TRUE(write_file({{"path", "fresh.txt"}, {"content", "x"}, {"expect_hash", "0000"}, {"conversation", 1}}).ok);
}

TEST_F(WriteFile, AMatchingHashDoesNotWaiveTheReadTest) {
  folder_.write("a.txt", "x");
  auto out = write_file({{"path", "a.txt"}, {"content", "y"}, {"expect_hash", content_hash("x")}, {"conversation", 8}});
  EXPECT_EQ(out.message, not_read("a.txt"));
}

TEST_F(WriteFile, AnExistingBinaryFile) {
  std::string binary("a\0b", 3);
  folder_.write("bin", binary);
  EXPECT_EQ(write_file({{"path", "bin"}, {"content", "t"}, {"expect_hash", "x"}}).kind, "denied");
  EXPECT_EQ(write_file({{"path", "bin"}, {"content", "t"}, {"conversation", 3}}).message, not_read("bin"));
  ASSERT_TRUE(read_file({{"path", "bin"}, {"conversation", 3}}).kind == "denied");
  EXPECT_EQ(write_file({{"path", "bin"}, {"content", "t"}, {"conversation", 3}}).message, not_read("bin"));
  EXPECT_TRUE(write_file({{"path", "bin"}, {"content", "t"}}).ok);
  EXPECT_EQ(folder_.read("bin"), "t");
}

TEST_F(WriteFile, SizeLimitComesBeforeThePath) {
  const std::string most(4194304, 'x');
  auto written = write_file({{"path", "big.txt"}, {"content", most}});
  ASSERT_TRUE(written.ok) << written.message;
  EXPECT_EQ((*written.content)["bytes"], 4194304);
  auto refused = write_file({{"path", " "}, {"content", most + "x"}});
  EXPECT_EQ(refused.kind, "bad_arguments");
  EXPECT_EQ(refused.message, "that is 4194305 bytes, and one call writes at most 4194304. Write it in parts.");
}

TEST_F(WriteFile, FailuresOnTheDisk) {
  fs::create_directory(folder_.path() / "dir");
  auto over_folder = write_file({{"path", "dir"}, {"content", "x"}});
  EXPECT_EQ(over_folder.kind, "failed");
  EXPECT_EQ(over_folder.message, "dir could not be written: Is a directory (os error 21)");

  folder_.write("plain", "keep");
  auto under_file = write_file({{"path", "plain/x.txt"}, {"content", "x"}});
  EXPECT_EQ(under_file.kind, "failed");
  EXPECT_EQ(under_file.message, (folder_.path() / "plain").string() + " could not be made: Not a directory (os error 20)");
  EXPECT_EQ(folder_.read("plain"), "keep");

}

// The folder of the thread's name takes no new names, while the name itself is writable: written in place.
TEST_F(WriteFile, AFileWhoseFolderTakesNoSiblingIsWrittenInPlace) {
  const std::string comm = "/proc/thread-self/comm";
  auto before = read_file({{"path", comm}});
  ASSERT_TRUE(before.ok) << before.message;
  auto written = write_file({{"path", comm}, {"content", "renamed"}});
  EXPECT_TRUE(written.ok) << written.message;
  EXPECT_EQ((*read_file({{"path", comm}}).content)["content"], "renamed");
  ASSERT_TRUE(write_file({{"path", comm}, {"content", (*before.content)["content"].get<std::string>()}}).ok);
  EXPECT_EQ(*read_file({{"path", comm}}).content, *before.content);
}

// A pipe or a device is refused, never waited on; a path that names a folder (a separator, `.` or `..` at
// its end) is refused before any folder is made for it.
TEST_F(WriteFile, WhatCannotBeAFileIsRefusedWithoutCreatingAnything) {
  ASSERT_EQ(::mkfifo((folder_.path() / "pipe").c_str(), 0600), 0);
  const std::string root = folder_.path().string();
  const std::string is_a_folder = " could not be written: Is a directory (os error 21)";
  struct Case {
    std::string name;
    json::Value args;
    std::string kind, message;
  } cases[] = {
      {"a pipe", {{"path", "pipe"}, {"content", "x"}}, "bad_arguments", root + "/pipe is not a file on this computer"},
      {"a pipe, with a hash", {{"path", "pipe"}, {"content", "x"}, {"expect_hash", "e3b0c44298fc1c14"}},
       "bad_arguments", root + "/pipe is not a file on this computer"},
      {"a device", {{"path", "/dev/null"}, {"content", "x"}}, "bad_arguments", "/dev/null is not a file on this computer"},
      {"a separator at the end", {{"path", "new/"}, {"content", "x"}}, "failed", "new/" + is_a_folder},
      {"a dot at the end", {{"path", "new/."}, {"content", "x"}}, "failed", "new/." + is_a_folder},
      {"two dots at the end", {{"path", "new/.."}, {"content", "x"}}, "failed", "new/.." + is_a_folder},
      {"deeper, a separator at the end", {{"path", "new/deeper/"}, {"content", "x"}}, "failed",
       "new/deeper/" + is_a_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = write_file(c.args);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"pipe"});
    EXPECT_TRUE(fs::is_fifo(folder_.path() / "pipe"));
  }
}

// Past the file-size limit the write fails with its text and leaves no temporary file, and a file it was to
// replace keeps its content. In a child process, so that the limit holds for it alone.
TEST_F(WriteFile, PastTheFileSizeLimitTheWriteFailsAndLeavesNothingBehind) {
  folder_.write("old.txt", "old");
  struct Case {
    std::string path;
    std::string left;
  } cases[] = {
      {"new.txt", "<missing>"},
      {"old.txt", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kit::ignore_file_size_signal();
      struct rlimit limit {16, 16};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto out = write_file({{"path", c.path}, {"content", std::string(100, 'x')}});
      bool as_expected =
          out.kind == "failed" && out.message == c.path + " could not be written: File too large (os error 27)";
      if (!as_expected) std::fprintf(stderr, "%s\n", out.message.c_str());
      std::_Exit(as_expected ? 0 : 1);  // the folder is the parent's to remove
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(folder_.read(c.path), c.left);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"old.txt"});
  }
}

TEST_F(WriteFile, ReplacingKeepsTheModeAndLeavesNoTemporaryFile) {
  auto path = folder_.write("run.sh", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  ASSERT_TRUE(write_file({{"path", "run.sh"}, {"content", "new"}}).ok);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(WriteFile, ArgumentErrors) {
  struct Case {
    std::string name;
    json::Value args;
    std::string message;
  } cases[] = {
      {"missing content", {{"path", "a"}}, "the arguments could not be read: missing field `content`"},
      {"content null", {{"path", "a"}, {"content", nullptr}},
       "the arguments could not be read: invalid type: null, expected a string"},
      {"array with one element", json::Value::array({"a"}),
       "the arguments could not be read: invalid length 1, expected struct Args with 4 elements"},
      {"conversation too large", {{"path", "a"}, {"content", ""}, {"conversation", 9223372036854775808ull}},
       "the arguments could not be read: invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = write_file(c.args);
    EXPECT_EQ(out.kind, "bad_arguments");
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_TRUE(write_file(json::Value::array({"arr.txt", "x"})).ok);
  EXPECT_EQ(folder_.read("arr.txt"), "x");
}

}  // namespace
}  // namespace files
