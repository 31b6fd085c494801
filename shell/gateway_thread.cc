#include "shell/gateway_thread.h"

#include <boost/url/parse.hpp>

#include "base/kit/log.h"
#include "shared/screens/screens.h"
#include "shell/gateway/bring_up.h"
#include "shell/values.h"
#include "shell/windows.h"

namespace shell {
namespace {

// The bring-up shows itself on the waiting window.
class WaitingScreen : public gateway::Screen {
 public:
  WaitingScreen(std::shared_ptr<screens::Screens> screens, platform::Window window)
      : screens_(std::move(screens)), window_(std::move(window)) {}
  void show_progress(std::uint8_t percent, const std::string& text) override {
    screens_->show_progress(window_, percent, text);
  }
  void show_failure(const std::string& text) override { screens_->show_failure(window_, text); }

 private:
  std::shared_ptr<screens::Screens> screens_;
  platform::Window window_;
};

}  // namespace

void BringUp::begin() {
  std::lock_guard lock(mu_);
  running_ = true;
}

void BringUp::end() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  ended_.notify_all();
}

bool BringUp::wait_ended(runtime::Duration limit) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, limit, [&] { return !running_; });
}

platform::Capability gateway_page_capability(const std::string& origin) {
  return platform::Capability{
      .identifier = "the-gateway-page",
      .description = "The chat and console, served by this installation's own gateway.",
      .windows = {"main", "chat"},
      .remote_urls = {origin + "/*"},
      .permissions = {"core:default", "core:event:default", "allow-machine", "allow-remote", "allow-screens",
                      "store:default"},
  };
}

void gateway_thread(platform::App app, platform::Window main_window, std::filesystem::path resource_dir) {
  auto screens = app.state<screens::Screens>();
  if (!screens) {  // setup makes one; without it the texts still reach the page
    screens = std::make_shared<screens::Screens>(std::chrono::milliseconds(0));
  }
  WaitingScreen screen(std::move(screens), main_window);
  auto bring_up = app.state<BringUp>();
  const std::stop_token stop = bring_up ? bring_up->token() : std::stop_token();
  auto port = gateway::start_or_join(resource_dir, screen, {}, stop);
  if (!port || stop.stop_requested()) return;  // failed, or the program is exiting: no window to open

  std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  values_of(app)->set_gateway_origin(origin);
  if (auto granted = app.grant(gateway_page_capability(origin)); !granted) {
    kit::log("link", "the served page was not granted access to this computer: " + granted.error_text());
  }
  std::string chat = origin + "/chat/";
  if (auto parsed = boost::urls::parse_absolute_uri(chat); !parsed) {
    screen.show_failure("A bad address was built: " + parsed.error().message());
    return;
  }
  if (auto window = windows::build_window(app, "chat", chat, main_window); !window) {
    screen.show_failure("This window could not be opened: " + window.error_text());
  }
}

}  // namespace shell
