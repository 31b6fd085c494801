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

// "1\n2\n...\nn\n"
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
  return text;
}

// "from\n...\nto", the window's content for numbered_lines.
std::string numbers(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i == from ? "" : "\n") + std::to_string(i);
  return text;
}

class ReadFile : public testing::FileToolsTest {};

TEST_F(ReadFile, WindowsOfLines) {
  folder_.write("empty.txt", "");
  folder_.write("ten.txt", numbered_lines(10));
  folder_.write("many.txt", numbered_lines(2500));
  folder_.write("crlf.txt", "a\r\nb\r\n");
  folder_.write("no-final.txt", "a\nb");
  struct Case {
    std::string name;
    json::Value args;
    std::string content;
    uint64_t from, to, total;
    bool more;
  } cases[] = {
      {"empty file", {{"path", "empty.txt"}}, "", 1, 1, 0, false},
      {"empty file with an offset", {{"path", "empty.txt"}, {"offset", 7}}, "", 7, 7, 0, false},
      {"the last line", {{"path", "ten.txt"}, {"offset", 10}}, "10", 10, 10, 10, false},
      {"offset 0 is 1", {{"path", "ten.txt"}, {"offset", 0}}, numbers(1, 10), 1, 10, 10, false},
      {"offset 1", {{"path", "ten.txt"}, {"offset", 1}}, numbers(1, 10), 1, 10, 10, false},
      {"a limit", {{"path", "ten.txt"}, {"offset", 3}, {"limit", 2}}, "3\n4", 3, 4, 10, true},
      {"default 2000 lines", {{"path", "many.txt"}}, numbers(1, 2000), 1, 2000, 2500, true},
      {"limit 0 is the default", {{"path", "many.txt"}, {"limit", 0}}, numbers(1, 2000), 1, 2000, 2500, true},
      {"the rest", {{"path", "many.txt"}, {"offset", 2001}}, numbers(2001, 2500), 2001, 2500, 2500, false},
      {"CRLF comes back as LF", {{"path", "crlf.txt"}}, "a\nb", 1, 2, 2, false},
      {"no final line break", {{"path", "no-final.txt"}}, "a\nb", 1, 2, 2, false},
      {"array form", json::Value::array({"ten.txt", 9, 1}), "9", 9, 9, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_file(c.args);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ((*out.content)["content"], c.content);
    EXPECT_EQ((*out.content)["from_line"], c.from);
    EXPECT_EQ((*out.content)["to_line"], c.to);
    EXPECT_EQ((*out.content)["total_lines"], c.total);
    EXPECT_EQ((*out.content)["more"], c.more);
  }
}

TEST_F(ReadFile, AnswersHashAndPathInKeyOrder) {
  folder_.write("sub/crlf.txt", "a\r\nb\r\n");
  auto out = read_file({{"path", "sub/crlf.txt"}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(json::write(*out.content),
            R"({"content":"a\nb","from_line":1,"hash":")" + content_hash("a\r\nb\r\n") +
                R"(","more":false,"path":"sub/crlf.txt","to_line":2,"total_lines":2})");
  auto empty = read_file({{"path", folder_.write("e", "").string()}});
  EXPECT_EQ((*empty.content)["hash"], "e3b0c44298fc1c14");
  EXPECT_EQ((*empty.content)["path"], "e");
}

TEST_F(ReadFile, InvalidUtf8IsReplacedAndHashedAsText) {
  folder_.write("bad.txt", "a\xFFz");
  auto out = read_file({{"path", "bad.txt"}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ((*out.content)["content"], "a\xEF\xBF\xBDz");
  EXPECT_EQ((*out.content)["hash"], content_hash("a\xEF\xBF\xBDz"));
}

TEST_F(ReadFile, ALongLineIsCutAtACharacterBoundary) {
  std::string line;
  for (int i = 0; i < 100000; ++i) line += "\xE2\x82\xAC";  // 300,000 bytes of "€"
  folder_.write("long.txt", line);
  auto out = read_file({{"path", "long.txt"}});
  ASSERT_TRUE(out.ok) << out.message;
  const std::string content = (*out.content)["content"];
  EXPECT_EQ(content.size(), 262143u);  // 262,144 would split a "€"
  EXPECT_EQ(content, line.substr(0, 262143));
  EXPECT_EQ((*out.content)["from_line"], 1);
  EXPECT_EQ((*out.content)["to_line"], 1);
  EXPECT_EQ((*out.content)["total_lines"], 1);
  EXPECT_EQ((*out.content)["more"], true);
}

TEST_F(ReadFile, Refusals) {
  folder_.write("ten.txt", numbered_lines(10));
  std::string binary = "ab";
  binary.push_back('\0');
  folder_.write("bin", binary);
  ASSERT_EQ(::mkfifo((folder_.path() / "pipe").c_str(), 0600), 0);
  const std::string root = folder_.path().string();
  struct Case {
    std::string name;
    json::Value args;
    std::string kind, message;
  } cases[] = {
      {"past the end", {{"path", "ten.txt"}, {"offset", 11}}, "bad_arguments",
       "that file has 10 lines, so there is nothing at line 11"},
      {"missing path", {{"offset", 1}}, "bad_arguments", "the arguments could not be read: missing field `path`"},
      {"negative offset", {{"path", "ten.txt"}, {"offset", -1}}, "bad_arguments",
       "the arguments could not be read: invalid value: integer `-1`, expected u64"},
      {"offset as a string", {{"path", "ten.txt"}, {"offset", "2"}}, "bad_arguments",
       "the arguments could not be read: invalid type: string \"2\", expected u64"},
      {"a fraction", {{"path", "ten.txt"}, {"limit", 1.5}}, "bad_arguments",
       "the arguments could not be read: invalid type: floating point `1.5`, expected u64"},
      {"null path", {{"path", nullptr}}, "bad_arguments",
       "the arguments could not be read: invalid type: null, expected a string"},
      {"too long an array", json::Value::array({"ten.txt", 1, 1, 1, 1}), "bad_arguments",
       "the arguments could not be read: invalid length 5, expected fewer elements in array"},
      {"not a record", "ten.txt", "bad_arguments",
       "the arguments could not be read: invalid type: string \"ten.txt\", expected struct Args"},
      {"blank path", {{"path", "  "}}, "bad_arguments", "give the path of the file"},
      {"missing file", {{"path", "nope.txt"}}, "bad_arguments", root + "/nope.txt is not a file on this computer"},
      {"through a file", {{"path", "ten.txt/x"}}, "bad_arguments", root + "/ten.txt/x is not a file on this computer"},
      {"a pipe", {{"path", "pipe"}}, "bad_arguments", root + "/pipe is not a file on this computer"},
      {"a device", {{"path", "/dev/zero"}}, "bad_arguments", "/dev/zero is not a file on this computer"},
      {"not text", {{"path", "bin"}}, "denied", root + "/bin is not a text file, so there is nothing here to read as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_file(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(ReadFile, WithoutAFolderNothingIsRead) {
  folder_.workspace().clear_chosen_folder();
  auto out = read_file({{"path", folder_.write("a.txt", "a").string()}});
  EXPECT_EQ(out.kind, "bad_arguments");
  EXPECT_EQ(out.message,
            "no folder has been chosen on this computer yet. The person can choose one in the chat application, "
            "and a relative path is measured from it.");
}

TEST_F(ReadFile, RecordsTheReadEvenPastTheEndButNotForConversationZero) {
  auto path = folder_.write("ten.txt", numbered_lines(10));
  EXPECT_FALSE(read_file({{"path", "ten.txt"}, {"offset", 11}, {"conversation", 3}}).ok);
  EXPECT_TRUE(was_read(3, read_key(path)));
  EXPECT_TRUE(read_file({{"path", "ten.txt"}, {"conversation", 0}}).ok);
  EXPECT_FALSE(was_read(0, read_key(path)));
  EXPECT_FALSE(read_file({{"path", "missing"}, {"conversation", 4}}).ok);
  EXPECT_FALSE(was_read(4, read_key(folder_.path() / "missing")));
}

}  // namespace
}  // namespace files
