#include "shared/remote/routes.h"

#include <gtest/gtest.h>

#include <string>

namespace remote {
namespace {

const std::string kChat = "ch_" + std::string(22, 'a');
const std::string kAttachment = "at_0123456789-_ABCDEFxyzQ";

TEST(ResolveRoute, EveryRowOfTheTableResolves) {
  ASSERT_EQ(phone_routes().size(), 20u);
  for (const PhoneRoute& row : phone_routes()) {
    std::string path(row.path_template);
    if (auto hole = path.find("{}"); hole != std::string::npos)
      path.replace(hole, 2, row.id_rule == IdRule::Chat ? kChat : kAttachment);
    SCOPED_TRACE(std::string(row.method) + " " + path);
    auto got = resolve_route(row.method, path);
    ASSERT_TRUE(got) << got.error_text();
    EXPECT_EQ(got->path, path);
    EXPECT_EQ(got->method, row.method);
    EXPECT_EQ(got->kind, row.kind);
    EXPECT_EQ(got->turn, row.turn);
    EXPECT_TRUE(got->query.empty());
    // The other method, the lower-case method, a trailing slash and a longer path are all refused.
    std::string other = row.method == "GET" ? "POST" : "GET";
    for (auto [method, p] : {std::pair{other, path}, std::pair{std::string(row.method == "GET" ? "get" : "post"), path},
                             std::pair{std::string(row.method), path + "/"},
                             std::pair{std::string(row.method), path + "x"}}) {
      auto refused = resolve_route(method, p);
      ASSERT_FALSE(refused) << method << " " << p;
      EXPECT_EQ(refused.error_text(), method + " " + p + " is not something this computer does for a phone");
    }
  }
  // Only the chat stream is a turn.
  EXPECT_TRUE(resolve_route("POST", "/v1/chat/stream")->turn);
}

TEST(ResolveRoute, Table) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    std::string path;
    std::string refusal;  // empty: resolves
    std::string resolved_path = {};
    Pairs query = {};
  };
  const std::string update = "/v1/chat/chats/update/";
  const Case cases[] = {
      {"GET", "/v1/meta", "", "/v1/meta"},
      {"get", "/v1/meta", "get /v1/meta is not something this computer does for a phone"},
      {"GET", "/v1/meta/", "GET /v1/meta/ is not something this computer does for a phone"},
      {"POST", update + kChat, "", update + kChat},
      {"POST", update + "ch_" + std::string(21, 'a'),
       "POST " + update + "ch_" + std::string(21, 'a') + " is not something this computer does for a phone"},
      {"POST", update + "ch_" + std::string(23, 'a'),
       "POST " + update + "ch_" + std::string(23, 'a') + " is not something this computer does for a phone"},
      {"POST", update + "at_" + std::string(22, 'a'),
       "POST " + update + "at_" + std::string(22, 'a') + " is not something this computer does for a phone"},
      {"POST", update + "ch_" + std::string(21, 'a') + ".",
       "POST " + update + "ch_" + std::string(21, 'a') + ". is not something this computer does for a phone"},
      {"GET", "/v1/chat/uploads/" + kChat,
       "GET /v1/chat/uploads/" + kChat + " is not something this computer does for a phone"},
      {"GET", "/v1/chat/chats?q=hello+world&limit=20", "", "/v1/chat/chats", Pairs{{"q", "hello world"}, {"limit", "20"}}},
      {"GET", "/v1/chat/chats?q=a&q=b", "", "/v1/chat/chats", Pairs{{"q", "a"}, {"q", "b"}}},
      {"GET", "/v1/chat/chats?q", "", "/v1/chat/chats", Pairs{{"q", ""}}},
      {"GET", "/v1/chat/chats?q=a=b%2F%26", "", "/v1/chat/chats", Pairs{{"q", "a=b/&"}}},
      {"GET", "/v1/chat/chats?q=%e2%82%ac%E2%82%AC", "", "/v1/chat/chats", Pairs{{"q", "\u20ac\u20ac"}}},
      {"GET", "/v1/chat/chats?q=a&", "/v1/chat/chats does not take ``"},
      {"GET", "/v1/chat/chats?&q=a", "/v1/chat/chats does not take ``"},
      {"GET", "/v1/meta?x=1", "/v1/meta does not take `x`"},
      {"GET", "/v1/meta?", "", "/v1/meta"},
      {"GET", "/v1/chat/chats?%71=a", "/v1/chat/chats does not take `%71`"},
      {"GET", "/v1/chat/chats?Q=a", "/v1/chat/chats does not take `Q`"},
      {"GET", "/v1/chat/chats?q=%zz", "a broken query"},
      {"GET", "/v1/chat/chats?q=%4", "a broken query"},
      {"GET", "/v1/chat/chats?q=%", "a broken query"},
      {"GET", "/v1/chat/chats?q=%e2%82", "a query that is not text"},
      {"GET", "/v1/chat/chats?q=%e2%82&x=1", "a query that is not text"},  // the first failing piece decides
      {"GET", "/v1/chat/chats?x=%zz&q=%e2", "/v1/chat/chats does not take `x`"},
      {"POST", update + kChat + "?a=1", "/v1/chat/chats/update/{} does not take `a`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = resolve_route(c.method, c.path);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error_text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error_text();
    EXPECT_EQ(got->path, c.resolved_path);
    EXPECT_EQ(got->query, c.query);
  }
}

// A refusal quotes the phone's method, path and query key up to kQuotedBytes each: one byte under and at the limit
// whole, one byte over cut at a character boundary and ended with "…"; the rest of the text as it always is.
TEST(ResolveRoute, ARefusalQuotesNoMoreThanAShortStartOfThePhonesText) {
  const std::string cut = "\u2026";
  const std::string euro = "\u20ac";
  auto path_of = [](std::size_t bytes) { return "/" + std::string(bytes - 1, 'p'); };
  auto key_of = [](std::size_t bytes) { return std::string(bytes, 'k'); };
  const std::string not_done = " is not something this computer does for a phone";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string refusal;
  } cases[] = {
      {"path one under", "GET", path_of(kQuotedBytes - 1), "GET " + path_of(kQuotedBytes - 1) + not_done},
      {"path at", "GET", path_of(kQuotedBytes), "GET " + path_of(kQuotedBytes) + not_done},
      {"path one over", "GET", path_of(kQuotedBytes + 1), "GET " + path_of(kQuotedBytes - 3) + cut + not_done},
      {"path of 4 MiB", "GET", path_of(4 << 20), "GET " + path_of(kQuotedBytes - 3) + cut + not_done},
      {"the query is not quoted", "GET", path_of(kQuotedBytes + 1) + "?q=1",
       "GET " + path_of(kQuotedBytes - 3) + cut + not_done},
      // The cut falls inside the euro sign at bytes 252 to 254: the sign goes whole.
      {"path cut at a character", "GET", path_of(kQuotedBytes - 4) + euro + "xx",
       "GET " + path_of(kQuotedBytes - 4) + cut + not_done},
      {"method one over", std::string(kQuotedBytes + 1, 'M'), "/v1/meta",
       std::string(kQuotedBytes - 3, 'M') + cut + " /v1/meta" + not_done},
      {"key at", "GET", "/v1/meta?" + key_of(kQuotedBytes), "/v1/meta does not take `" + key_of(kQuotedBytes) + "`"},
      {"key one over", "GET", "/v1/meta?" + key_of(kQuotedBytes + 1) + "=v",
       "/v1/meta does not take `" + key_of(kQuotedBytes - 3) + cut + "`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_route(c.method, c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error_text(), c.refusal);
  }
}

}  // namespace
}  // namespace remote
