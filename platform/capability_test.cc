#include "platform/capability.h"

#include <gtest/gtest.h>

namespace {

using platform::Capabilities;
using platform::Capability;
using platform::PermissionSet;

TEST(UrlMatches, ComparesOriginExactlyAndGlobsThePath) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/chat/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/chat/?x=1#top", true},
      {"http://127.0.0.1:8080/*", "HTTP://127.0.0.1:8080/chat/", true},
      {"http://127.0.0.1:8080/*", "http://user@127.0.0.1:8080/chat/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/chat/", false},
      {"http://127.0.0.1:8080/*", "https://127.0.0.1:8080/chat/", false},
      {"http://127.0.0.1:8080/*", "http://localhost:8080/chat/", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080.evil.test/", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1.evil.test:8080/", false},
      {"http://127.0.0.1:8080/*", "http://evil.test/http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080/*", "qel://localhost/index.html", false},
      {"http://127.0.0.1:8080/*", "not a url", false},
      {"http://127.0.0.1:8080/chat/*", "http://127.0.0.1:8080/console/", false},
      {"http://127.0.0.1:8080/chat/*", "http://127.0.0.1:8080/chat/room", true},
      {"http://example.test/*", "http://example.test:80/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.url);
    EXPECT_EQ(platform::url_matches(c.pattern, c.url), c.match);
  }
}

TEST(IsEmbeddedPage, OnlyTheAssetSchemeOnLocalhost) {
  EXPECT_TRUE(platform::is_embedded_page("qel://localhost/index.html?appearance=dark"));
  EXPECT_FALSE(platform::is_embedded_page("qel://elsewhere/index.html"));
  EXPECT_FALSE(platform::is_embedded_page("http://localhost/index.html"));
  EXPECT_FALSE(platform::is_embedded_page("qel:index.html"));
}

class CapabilitiesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(caps_.add_set(PermissionSet{"allow-screens", {"painted", "waiting_finished"}, {}}));
    ASSERT_TRUE(caps_.add_set(PermissionSet{"allow-machine", {"link_start"}, {}}));
    ASSERT_TRUE(caps_.add_set(PermissionSet{"everything", {}, {"allow-screens", "allow-machine"}}));
    ASSERT_TRUE(caps_.grant(Capability{"embedded", "", {"main"}, {}, {"allow-screens"}}));
  }
  Capabilities caps_;
};

TEST_F(CapabilitiesTest, NeedsWindowPageAndPermissionInOneGrant) {
  ASSERT_TRUE(caps_.grant(Capability{"gateway", "", {"main", "chat"}, {"http://127.0.0.1:8080/*"}, {"everything"}}));
  struct Case {
    const char* label;
    const char* url;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "qel://localhost/index.html", "painted", true},
      {"main", "qel://localhost/index.html", "link_start", false},
      {"chat", "qel://localhost/index.html", "painted", false},
      {"chat", "http://127.0.0.1:8080/chat/", "link_start", true},
      {"chat", "http://127.0.0.1:8080/chat/", "waiting_finished", true},
      {"main", "http://127.0.0.1:8080/chat/", "link_start", true},
      {"chat", "http://127.0.0.1:9090/chat/", "link_start", false},
      {"side", "http://127.0.0.1:8080/chat/", "link_start", false},
      {"Chat", "http://127.0.0.1:8080/chat/", "link_start", false},
      {"chat", "http://127.0.0.1:8080/chat/", "Link_start", false},
      {"chat", "http://127.0.0.1:8080/chat/", "nothing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url + " " + c.command);
    EXPECT_EQ(caps_.allows(c.label, c.url, c.command), c.allowed);
  }
}

TEST_F(CapabilitiesTest, RefusesGrantsThatNameUnknownSetsOrBadPatterns) {
  auto unknown = caps_.grant(Capability{"x", "", {"main"}, {}, {"allow-nothing"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error_text().find("allow-nothing"), std::string::npos);
  EXPECT_FALSE(caps_.grant(Capability{"y", "", {"main"}, {"no pattern"}, {"allow-screens"}}));
  EXPECT_FALSE(caps_.add_set(PermissionSet{"allow-screens", {}, {}}));
  EXPECT_FALSE(caps_.allows("main", "qel://localhost/", "link_start"));
}

TEST_F(CapabilitiesTest, IncludedSetsThatLoopEndWithoutHanging) {
  ASSERT_TRUE(caps_.add_set(PermissionSet{"loop-a", {}, {"loop-b"}}));
  ASSERT_TRUE(caps_.add_set(PermissionSet{"loop-b", {}, {"loop-a"}}));
  ASSERT_TRUE(caps_.grant(Capability{"loop", "", {"main"}, {}, {"loop-a"}}));
  EXPECT_FALSE(caps_.allows("main", "qel://localhost/", "link_start"));
}

TEST(CapabilityJson, ReadsTheGrantDocument) {
  auto doc = nlohmann::json::parse(R"({"identifier": "the-gateway-page",
    "description": "The chat and console, served by this installation's own gateway.",
    "windows": ["main", "chat"], "remote": {"urls": ["http://127.0.0.1:8080/*"]},
    "permissions": ["core:default", "allow-machine"]})");
  auto c = Capability::from_json(doc);
  ASSERT_TRUE(c) << c.error_text();
  EXPECT_EQ(c->identifier, "the-gateway-page");
  EXPECT_EQ(c->windows, (std::vector<std::string>{"main", "chat"}));
  EXPECT_EQ(c->remote_urls, (std::vector<std::string>{"http://127.0.0.1:8080/*"}));
  EXPECT_EQ(c->permissions.size(), 2u);
  auto bad = Capability::from_json(nlohmann::json::parse(R"({"identifier": "x", "windows": "main",
    "permissions": []})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error_text().find("windows"), std::string::npos);
}

}  // namespace
