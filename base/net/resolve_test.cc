#include "base/net/resolve.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/runtime/task.h"
#include "base/runtime/threads.h"

namespace net {
namespace {

// Names that need no name server: numeric addresses, and this computer's own name with a port no service has.
TEST(Resolve, NumericAddressesAsTheyAreAndErrorsInTheAskedWording) {
  struct Case {
    const char* host;
    const char* port;
    LookupOptions options;
    const char* found;  // the one endpoint, or nullptr
    const char* error;  // or nullptr
  } cases[] = {
      {"127.0.0.1", "8080", {}, "127.0.0.1:8080", nullptr},
      {"[::1]", "443", {}, "[::1]:443", nullptr},
      {"::1", "80", {.c_library_wording = true}, "[::1]:80", nullptr},
      {"localhost", "no-such-service", {}, nullptr, "Service not found"},
      {"localhost", "no-such-service", {.configured_families = false, .c_library_wording = true}, nullptr,
       "Servname not supported for ai_socktype"},
  };
  runtime::Runtime runtime(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.port);
    auto got = runtime::block_on(runtime.executor(), async_resolve(c.host, c.port, c.options));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    std::ostringstream text;
    text << got->front();
    EXPECT_EQ(text.str(), c.found);
  }
}

}  // namespace
}  // namespace net
