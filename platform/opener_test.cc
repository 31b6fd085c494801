#include "platform/opener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(Opener, AcceptsOnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://example.test/a?b=c", true}, {"http://127.0.0.1:8080/", true}, {"HTTPS://EXAMPLE.TEST/", true},
      {"mailto:someone@example.test", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"ftp://example.test/", false},        {"-h", false},                   {"", false},
      {"/usr/bin/xterm", false},             {"smb://server/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(platform::opener_accepts(c.url), c.accepted);
  }
}

// A stand-in `xdg-open` first on PATH records what it was given.
TEST(Opener, HandsTheAddressToXdgOpenAsOneArgument) {
  tests::TempDir temp;
  const fs::path& dir = temp.path();
  fs::path record = dir / "opened";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  EXPECT_FALSE(platform::open_externally("file:///etc/passwd"));
  EXPECT_TRUE(platform::open_externally("https://example.test/a;$(true)&x='y'"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "1|https://example.test/a;$(true)&x='y'");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
