// The program's entry: the shell on the gtk backend with the compiled-in context.
#include "base/runtime/allocator.h"
#include "desktop/context.h"
#include "platform/backends/gtk.h"
#include "shell/startup.h"

int main() {
  // Before any thread or large block: large blocks go back to the system once freed (see the function).
  runtime::fix_mmap_threshold();
  shell::StartOptions options;
  options.build_context = desktop::generated_context;
  options.make_backend = [] { return platform::gtk::make(); };
  return shell::start(std::move(options));
}
