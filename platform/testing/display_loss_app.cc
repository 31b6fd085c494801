// A small program on the gtk backend for the display-loss test, which starts it on a display of its own: it opens a
// window, starts a job that would outlive it (`sleep`) and keeps it until it ends. Standard output: "job {pid}"
// once the job runs, "loaded" once the window's page has loaded, "exit" when the exit event comes; then the exit
// code that run() answers.
#include <cstdio>
#include <string>

#include "platform/app.h"
#include "platform/backends/gtk.h"
#include "platform/process/process.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace platform;
  proc::Command sleeper{.program = "/bin/sleep", .args = {"300"}};
  auto child = proc::start(sleeper);
  if (!child) {
    say("the job could not start: " + child.error_text());
    return 2;
  }
  proc::Job job(*child);
  say("job " + std::to_string(child->pid()));

  Context context;
  context.config = Config{"Qel Orvane", "0.1.0", "qel-orvane", {}};
  context.assets = {Asset{"page.html", "<!doctype html><p>here</p>"}};
  Builder builder;
  builder.on_page_load([](App&, const Window&, PageLoad load) {
    if (load == PageLoad::finished) say("loaded");
  });
  builder.setup([](App& app) -> kit::Status {
    WindowOptions options;
    options.label = "main";
    options.url = "page.html";
    if (auto window = app.create_window(options); !window) return window.error();
    return {};
  });
  auto app = builder.build(std::move(context), gtk::make());
  if (!app) {
    say("the application could not be built: " + app.error_text());
    return 2;
  }
  return app->run([](App&, RunEvent event) {
    if (event == RunEvent::exit) say("exit");
  });
}
