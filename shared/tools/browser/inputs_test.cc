#include "shared/tools/browser/inputs.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"

namespace tools::browser {
namespace {

TEST(CheckUploadPaths, FirstRefusedPathDecides) {
  tests::TempDir dir;
  const std::string file = (dir.path() / "a.txt").string();
  std::ofstream(file) << "a";
  const std::string folder = dir.path().string();
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string under_file = file + "/inner.txt";

  struct Case {
    std::vector<std::string> paths;
    bool passes;
    std::string_view kind;
    std::string message;
  };
  const std::string relative_text = "docs/a.txt is not an absolute path, and a browser is given absolute ones";
  const Case cases[] = {
      {{}, true, "", ""},
      {{file}, true, "", ""},
      {{file, file}, true, "", ""},
      {{"docs/a.txt"}, false, kind_bad_arguments, relative_text},
      {{"C:\\docs\\a.txt"}, false, kind_bad_arguments,
       "C:\\docs\\a.txt is not an absolute path, and a browser is given absolute ones"},
      {{""}, false, kind_bad_arguments, " is not an absolute path, and a browser is given absolute ones"},
      // The relative path comes first, so it is named although the folder is refused as well.
      {{"docs/a.txt", folder}, false, kind_bad_arguments, relative_text},
      {{file, folder}, false, kind_bad_arguments, folder + " is a folder, not a file"},
      {{missing}, false, kind_bad_arguments, missing + " cannot be read: No such file or directory"},
      {{under_file}, false, kind_bad_arguments, under_file + " cannot be read: Not a directory"},
      {{"/dev/null"}, false, kind_bad_arguments, "/dev/null is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? std::string("(none)") : c.paths.front());
    std::optional<ToolOutcome> refused = check_upload_paths(c.paths);
    if (c.passes) {
      EXPECT_FALSE(refused) << refused->message;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->kind, c.kind);
    EXPECT_EQ(refused->message, c.message);
  }
}

TEST(CheckUploadPaths, AFileThatCannotBeLookedAtIsAFailureOfThisComputer) {
  tests::TempDir dir;
  // A link that leads to itself: the path exists, but its file information cannot be read.
  const std::filesystem::path loop = dir.path() / "loop";
  std::filesystem::create_symlink(loop, loop);
  std::optional<ToolOutcome> refused = check_upload_paths({loop.string()});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, kind_failed);
  EXPECT_EQ(refused->message, loop.string() + " cannot be read: Too many levels of symbolic links");
}

TEST(OptionValuesJson, OneObjectPerValueInOrderWrittenCompactly) {
  struct Case {
    std::vector<std::string> values;
    std::string json;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"a", "b"}, R"([{"valueOrLabel":"a"},{"valueOrLabel":"b"}])"},
      {{"b", "a"}, R"([{"valueOrLabel":"b"},{"valueOrLabel":"a"}])"},
      {{"say \"hi\"\n"}, R"([{"valueOrLabel":"say \"hi\"\n"}])"},
      {{"Zürich"}, "[{\"valueOrLabel\":\"Zürich\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(option_values_json(c.values), c.json);
  }
}

TEST(NumberText, ShortestPlainDecimal) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {2, "2"}, {30, "30"}, {45, "45"}, {2.5, "2.5"}, {0, "0"}, {-1, "-1"}, {0.05, "0.05"}, {0.1, "0.1"},
      {1e21, "1000000000000000000000"}, {1.25e-7, "0.000000125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace tools::browser
