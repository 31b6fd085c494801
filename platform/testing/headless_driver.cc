// The page driver on the headless backend.
#include "platform/backends/headless.h"
#include "platform/testing/page_driver.h"

namespace platform::testing {
namespace {

class HeadlessPageDriver : public PageDriver {
 public:
  kit::Result<App> build(Builder& builder, Context context) override {
    auto app = builder.build(std::move(context), headless::make(driver_));
    if (app) app_ = *app;
    return app;
  }
  kit::Status load(const std::string& label, const std::string& url) override {
    if (!app_->window(label)) {
      WindowOptions options;
      options.label = label;
      options.url = url;
      auto w = app_->create_window(options);
      if (!w) return w.error();
      return {};
    }
    auto page = driver_->load(label, url);
    if (!page) return page.error();
    return {};
  }
  Answer invoke(const std::string& label, const std::string& command, const Json& args) override {
    auto page = driver_->page(label);
    if (!page) return Answer{0, false, Json("no window"), "no window"};
    return wait(driver_->invoke(*page, command, args));
  }
  Answer invoke_from_frame(const std::string& label, const std::string& command, const Json& args) override {
    return wait(driver_->invoke_from_frame(label, command, args));
  }
  bool wait_until(const std::function<bool()>& done) override {
    return driver_->wait_until(done, std::chrono::seconds(10));
  }

 private:
  Answer wait(const std::shared_ptr<headless::Call>& call) {
    driver_->wait_until([&] { return call->answered(); }, std::chrono::seconds(10));
    // Give a second answer the chance to show up.
    driver_->wait_until([] { return false; }, std::chrono::milliseconds(20));
    return Answer{call->answers(), call->ok(), call->value(), call->error()};
  }
  std::shared_ptr<headless::Driver> driver_;
  std::optional<App> app_;
};

}  // namespace

std::unique_ptr<PageDriver> make_page_driver() { return std::make_unique<HeadlessPageDriver>(); }

}  // namespace platform::testing
