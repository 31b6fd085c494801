#include "shared/tools/files/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "shared/tools/files/internal/reads.h"
#include "shared/tools/files/testing/test_folder.h"
#include "shared/tools/files/internal/text.h"

namespace files {
namespace {

namespace fs = std::filesystem;

class EditFile : public testing::FileToolsTest {};

TEST_F(EditFile, EditsKeepTheFilesLineEndings) {
  struct Case {
    std::string name;
    std::string before;
    json::Value args;  // "path" is added
    std::string after;
    uint64_t replacements, lines;
  } cases[] = {
      {"exact text in LF", "a\nb\nc\n", {{"find", "b"}, {"replace", "B"}}, "a\nB\nc\n", 1, 3},
      {"exact text in CRLF", "a\r\nb\r\nc\r\n", {{"find", "b\r\n"}, {"replace", "X\nY\n"}},
       "a\r\nX\r\nY\r\nc\r\n", 1, 4},
      {"lines joined by LF in a CRLF file", "a\r\nb\r\nc\r\nd\r\n", {{"find", "b\nc"}, {"replace", "B\nC"}},
       "a\r\nB\r\nC\r\nd\r\n", 1, 4},
      {"every occurrence", "x x", {{"find", "x"}, {"replace", "y"}, {"all", true}}, "y y", 2, 1},
      {"empty replace deletes text", "keep drop keep", {{"find", " drop"}}, "keep keep", 1, 1},
      {"one line by one line", "a\nb\nc\n", {{"start_line", 2}, {"replace", "X"}}, "a\nX\nc\n", 1, 3},
      {"one line by a line and a break", "a\nb\nc\n", {{"start_line", 2}, {"replace", "X\n"}}, "a\nX\n\nc\n", 1, 4},
      {"a range past the end", "a\nb\nc\n", {{"start_line", 2}, {"end_line", 100}, {"replace", "Z"}}, "a\nZ\n", 2, 2},
      {"empty replace deletes lines", "a\nb\nc\n", {{"start_line", 1}, {"end_line", 2}}, "c\n", 2, 1},
      {"lines in a CRLF file", "a\r\nb\r\nc\r\n", {{"start_line", 3}, {"replace", "C\nD"}},
       "a\r\nb\r\nC\r\nD\r\n", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.write("f.txt", c.before);
    json::Value args = c.args;
    args["path"] = "f.txt";
    auto out = edit_file(args);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(folder_.read("f.txt"), c.after);
    EXPECT_EQ(json::write(*out.content), R"({"hash":")" + content_hash(c.after) + R"(","lines":)" +
                                            std::to_string(c.lines) + R"(,"path":"f.txt","replacements":)" +
                                            std::to_string(c.replacements) + "}");
  }
}

TEST_F(EditFile, RefusalsLeaveTheFileAlone) {
  const std::string text = "a\nb\nb\n";
  std::string binary("x\0y", 3);
  folder_.write("bin", binary);
  folder_.write("empty.txt", "");
  ASSERT_EQ(::mkfifo((folder_.path() / "pipe").c_str(), 0600), 0);
  const std::string hash = content_hash(text);
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string root = folder_.path().string();
  struct Case {
    std::string name;
    json::Value args;
    std::string kind, message;
  } cases[] = {
      {"both modes", {{"path", "f.txt"}, {"find", "a"}, {"start_line", 1}}, "bad_arguments",
       "give a line range or text to find, not both: they are two ways of saying which part to change"},
      {"neither mode", {{"path", "f.txt"}, {"end_line", 5}}, "bad_arguments",
       "give the exact text to replace in find, or a line range in start_line and end_line"},
      {"missing path", {{"find", "a"}}, "bad_arguments", "the arguments could not be read: missing field `path`"},
      {"find null", {{"path", "f.txt"}, {"find", nullptr}}, "bad_arguments",
       "the arguments could not be read: invalid type: null, expected a string"},
      {"all as text", {{"path", "f.txt"}, {"find", "a"}, {"all", "yes"}}, "bad_arguments",
       "the arguments could not be read: invalid type: string \"yes\", expected a boolean"},
      {"blank path", {{"path", ""}, {"find", "a"}}, "bad_arguments", "give the path of the file"},
      {"no such file", {{"path", "nope"}, {"find", "a"}}, "bad_arguments", root + "/nope is not a file on this computer"},
      {"through a file", {{"path", "f.txt/x"}, {"find", "a"}}, "bad_arguments",
       root + "/f.txt/x is not a file on this computer"},
      {"a pipe", {{"path", "pipe"}, {"find", "a"}}, "bad_arguments", root + "/pipe is not a file on this computer"},
      {"not text", {{"path", "bin"}, {"find", "x"}}, "denied",
       root + "/bin is not a text file, so there is nothing here to read as text"},
      {"stale hash", {{"path", "f.txt"}, {"find", "a"}, {"replace", "A"}, {"expect_hash", "0123456789abcdef"}},
       "bad_arguments",
       "f.txt has changed since it was read (it was 0123456789abcdef, it is now " + hash +
           "). Read it again and write the edit against what is in it now."},
      {"hash in upper case", {{"path", "f.txt"}, {"find", "a"}, {"replace", "A"}, {"expect_hash", upper}},
       "bad_arguments",
       "f.txt has changed since it was read (it was " + upper + ", it is now " + hash +
           "). Read it again and write the edit against what is in it now."},
      {"same text", {{"path", "f.txt"}, {"find", "a"}, {"replace", "a"}}, "bad_arguments",
       "find and replace are the same text, so there is nothing to do in f.txt"},
      {"not there", {{"path", "f.txt"}, {"find", "z"}}, "bad_arguments",
       "that text is not there. Read the file and copy the lines exactly, spaces included in f.txt"},
      {"twice", {{"path", "f.txt"}, {"find", "b"}, {"replace", "c"}}, "bad_arguments",
       "that text appears 2 times. Include enough of the lines around it to name one, set all to replace every "
       "occurrence, or use start_line and end_line in f.txt"},
      {"past the end", {{"path", "f.txt"}, {"start_line", 9}, {"end_line", 2}}, "bad_arguments",
       "that file has 3 lines, so there is no line 9"},
      {"empty file", {{"path", "empty.txt"}, {"start_line", 1}}, "bad_arguments",
       "that file has 0 lines, so there is no line 1"},
      {"end before start", {{"path", "f.txt"}, {"start_line", 3}, {"end_line", 2}}, "bad_arguments",
       "end_line 2 is before start_line 3"},
      {"lines replaced by themselves", {{"path", "f.txt"}, {"start_line", 2}, {"end_line", 3}, {"replace", "b\nb"}},
       "bad_arguments", "that change would leave the file exactly as it is, so nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.write("f.txt", text);
    auto out = edit_file(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(folder_.read("f.txt"), text);
  }
  EXPECT_TRUE(edit_file({{"path", "f.txt"}, {"find", "a"}, {"replace", "A"}, {"expect_hash", hash}}).ok);
}

TEST_F(EditFile, ARefusedEditIsNotARead) {
  auto path = folder_.write("f.txt", "a\n");
  EXPECT_FALSE(edit_file({{"path", "f.txt"}, {"find", "z"}, {"conversation", 4}}).ok);
  EXPECT_FALSE(was_read(4, read_key(path)));
  auto write = write_file({{"path", "f.txt"}, {"content", "x"}, {"conversation", 4}});
  EXPECT_EQ(write.kind, "bad_arguments");
  EXPECT_EQ(folder_.read("f.txt"), "a\n");
}

TEST_F(EditFile, ADoneEditCountsAsARead) {
  folder_.write("f.txt", "a\n");
  ASSERT_TRUE(edit_file({{"path", "f.txt"}, {"find", "a"}, {"replace", "b"}, {"conversation", 4}}).ok);
  EXPECT_TRUE(write_file({{"path", "f.txt"}, {"content", "x"}, {"conversation", 4}}).ok);
  EXPECT_FALSE(write_file({{"path", "f.txt"}, {"content", "y"}, {"conversation", 5}}).ok);
  EXPECT_EQ(folder_.read("f.txt"), "x");
}

TEST_F(EditFile, TheRestOfAnInvalidFileIsWrittenAsItsText) {
  folder_.write("f.txt", "a\xFF\nb\n");
  ASSERT_TRUE(edit_file({{"path", "f.txt"}, {"find", "b"}, {"replace", "c"}}).ok);
  EXPECT_EQ(folder_.read("f.txt"), "a\xEF\xBF\xBD\nc\n");
}

}  // namespace
}  // namespace files
