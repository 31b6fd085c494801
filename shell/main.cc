// The program's entry: the shell on the gtk backend with the compiled-in context.
#include "desktop/context.h"
#include "platform/backends/gtk.h"
#include "shell/startup.h"

int main() {
  shell::StartOptions options;
  options.build_context = desktop::generated_context;
  options.make_backend = [] { return platform::gtk::make(); };
  return shell::start(std::move(options));
}
