// The program's entry: the shell on the desktop backend with the compiled-in context.
#include "desktop/context.h"
#include "platform/backends/headless.h"
#include "shell/startup.h"

int main() {
  shell::StartOptions options;
  options.build_context = desktop::generated_context;
  options.make_backend = [] {
    std::shared_ptr<platform::headless::Driver> driver;
    return platform::headless::make(driver);
  };
  return shell::start(std::move(options));
}
