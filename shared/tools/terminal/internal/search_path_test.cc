#include "shared/tools/terminal/internal/search_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace terminal {
namespace {

TEST(SearchPath, KeepsEachDirectoryOnceInItsOrder) {
  struct Case {
    const char* path;  // nullptr: not set
    std::optional<std::string> result;
  } cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/b:/a:/b:/a/", "/b:/a:/a/"},
      {"::/x::", "/x"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(not set)");
    if (c.path) {
      ::setenv("PATH", c.path, 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(search_path(), c.result);
  }
}

}  // namespace
}  // namespace terminal
