#include "platform/internal/core.h"

#include <gtest/gtest.h>

namespace {

using platform::Json;
using platform::internal::parse_page_call;

TEST(PageCall, ReadsTokenCommandAndArguments) {
  struct Case {
    const char* text;
    bool ok;
    const char* token;
    const char* command;
    Json args;
  } cases[] = {
      {R"({"t":"ab","c":"painted","a":{"x":1}})", true, "ab", "painted", {{"x", 1}}},
      {R"({"c":"painted"})", true, "", "painted", Json::object()},
      {R"({"t":5,"c":"painted","a":[1]})", true, "", "painted", {1}},
      {R"({"t":"ab"})", false, "", "", nullptr},
      {R"({"t":"ab","c":7})", false, "", "", nullptr},
      {R"({"c":"a","c":"b"})", false, "", "", nullptr},
      {R"(["painted"])", false, "", "", nullptr},
      {"painted", false, "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_page_call(c.text);
    ASSERT_EQ(call.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(call->token, c.token);
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->args, c.args);
  }
}

TEST(BridgeScripts, CarryTextsAsJsonLiterals) {
  EXPECT_EQ(platform::internal::event_script("link://state", true),
            R"(window.__qelBridge && window.__qelBridge.__emit("link://state", true);)");
  std::string hostile = platform::internal::event_script("x\");alert(1);//", Json{{"k", "</script>\u2028"}});
  EXPECT_NE(hostile.find(R"("x\");alert(1);//")"), std::string::npos) << hostile;
  EXPECT_NE(platform::internal::token_script("00ff").find(R"(("00ff"))"), std::string::npos);
  const std::string& bridge = platform::internal::bridge_script();
  EXPECT_NE(bridge.find("window.top !== window"), std::string::npos) << "top frame only";
  EXPECT_NE(bridge.find("'__qelBridge'"), std::string::npos);
}

}  // namespace
