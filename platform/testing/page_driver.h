// Test support: one way for tests to drive pages on either backend. The permission table runs unchanged on the
// headless backend and on the gtk backend (real pages under Xvfb); each backend's driver source is chosen by CMake.
#pragma once

#include <memory>
#include <string>

#include "platform/app.h"

namespace platform::testing {

struct Answer {
  int answers = 0;
  bool ok = false;
  Json value;         // the value, or the error text as a JSON string
  std::string error;  // the error text when !ok
};

class PageDriver {
 public:
  virtual ~PageDriver() = default;
  // Builds the application on this driver's backend.
  virtual kit::Result<App> build(Builder& builder, Context context) = 0;
  // Opens the window `label` on `url` (creating it when needed) and waits until its page is loaded.
  virtual kit::Status load(const std::string& label, const std::string& url) = 0;
  // Invokes through the bridge of the window's top-level page and waits for the page's answer.
  virtual Answer invoke(const std::string& label, const std::string& command, const Json& args) = 0;
  // Posts a call from a frame of that page (frames have no bridge).
  virtual Answer invoke_from_frame(const std::string& label, const std::string& command, const Json& args) = 0;
  // Runs the event loop until `done` holds or about 10 s pass.
  virtual bool wait_until(const std::function<bool()>& done) = 0;
};

std::unique_ptr<PageDriver> make_page_driver();

}  // namespace platform::testing
