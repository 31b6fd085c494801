#include "shared/tools/skill/internal/script.h"

#include <gtest/gtest.h>

namespace skill {
namespace {

TEST(ScriptKind, FollowsTheExtensionOfTheFileName) {
  struct Case {
    const char* path;
    std::optional<ScriptKind> kind;
  } cases[] = {
      {"run.py", ScriptKind::python},
      {"bin/Main.PY", ScriptKind::python},
      {"a.js", ScriptKind::node},
      {"a.MJS", ScriptKind::node},
      {"a.cjs", ScriptKind::node},
      {"x/y/go.sh", ScriptKind::bash},
      {"tool.Ps1", ScriptKind::powershell},
      {"x.py.txt", std::nullopt},
      {".py", std::nullopt},
      {"run", std::nullopt},
      {"run.", std::nullopt},
      {"..", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"run.p\xFF", std::nullopt},
      {"run.p\xC3\xBD", std::nullopt},  // a non-ASCII letter is not lower-cased into anything known
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(script_kind(c.path), c.kind);
  }
}

TEST(CombinedOutput, ErrorTextFirstBlankTextsLeftOut) {
  struct Case {
    const char* out;
    const char* err;
    const char* quoted;
  } cases[] = {
      {"out\n", "err\n", "err\n\nout\n"},
      {"out\n", " \t\n", "out\n"},
      {"  out  ", "", "  out  "},
      {"", "err", "err"},
      {"\u00a0\u3000", "\n", "It printed nothing."},
      {"", "", "It printed nothing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out) + "|" + c.err);
    EXPECT_EQ(combined_output(c.out, c.err), c.quoted);
  }
}

}  // namespace
}  // namespace skill
