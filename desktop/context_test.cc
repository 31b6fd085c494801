#include "desktop/context.h"

#include <gtest/gtest.h>

#include "platform/updater.h"

namespace {

TEST(GeneratedContext, CarriesConfigurationGrantsAndTheWaitingPage) {
  auto context = desktop::generated_context();
  ASSERT_TRUE(context) << context.error_text();
  EXPECT_EQ(context->config.product_name, "Qel Orvane");
  EXPECT_EQ(context->config.identifier, "qel-orvane");
  EXPECT_FALSE(context->config.version.empty());
  EXPECT_EQ(context->config.updater.public_key.size(), 152u);
  auto key = minisign::read_public_key_base64(context->config.updater.public_key);
  EXPECT_TRUE(key) << key.error_text();
  EXPECT_TRUE(platform::Updater::make(context->config)) << "the build's update settings must be usable";
  EXPECT_NE(context->config.updater.endpoint.find("/updates/orvane/{{target}}/{{arch}}/{{current_version}}"),
            std::string::npos);

  platform::Capabilities caps;
  for (auto set : {platform::PermissionSet{"core:default", {}, {}}, platform::PermissionSet{"store:default", {}, {}}})
    ASSERT_TRUE(caps.add_set(set));
  std::size_t commands = 0;
  for (const auto& set : context->permission_sets) {
    commands += set.commands.size();
    ASSERT_TRUE(caps.add_set(set));
  }
  EXPECT_EQ(commands, 22u);
  for (const auto& grant : context->capabilities) ASSERT_TRUE(caps.grant(grant)) << grant.identifier;
  EXPECT_TRUE(caps.allows("main", "qel://localhost/index.html?appearance=dark", "painted"));
  EXPECT_TRUE(caps.allows("main", "qel://localhost/index.html", "waiting_finished"));
  EXPECT_FALSE(caps.allows("main", "qel://localhost/index.html", "link_start"));
  EXPECT_FALSE(caps.allows("chat", "qel://localhost/index.html", "painted"));

  const platform::Asset* page = platform::find_asset(*context, "index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_NE(page->bytes.find("<html"), std::string_view::npos);
}

}  // namespace
