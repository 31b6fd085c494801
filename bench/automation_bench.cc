// A bare command round trip, an aria snapshot and a click on one fixture page through this program's DevTools
// client, side by side with the same steps driven by playwright-core's own node client (bench/automation_bench.mjs)
// on the same headless shell.
// Usage: automation_bench [rounds] (run from the repository folder, after scripts/setup). Prints the medians and
// the ratio ours / node.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "shared/browser/live_browser.h"
#include "shared/browser/page_evaluate.h"
#include "shared/browser/inject.h"
#include "shared/browser/input.h"
#include "shared/browser/page.h"
#include "shared/browser/record.h"
#include "shared/browser/testing/real_browser.h"
#include "base/machine/machine.h"
#include "base/runtime/allocator.h"
#include "base/runtime/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> round_trip, snapshot, click;
};

runtime::Awaitable<kit::Result<Figures>> ours(browser::live::Browser& browser, std::string address, int rounds) {
  auto c = co_await browser.ensure_browser();
  if (!c) co_return c.error();
  auto reserved = browser.registry().reserve_tab();
  if (!reserved) co_return reserved.error();
  auto tab = co_await browser.open_page(*c);
  if (!tab) co_return tab.error();
  browser.registry().enter_page(1, *tab, false);
  if (auto s = co_await browser::page::navigate(*tab, address); !s) co_return s.error();
  auto box = co_await browser::page::evaluate(
      tab->session, "const r = document.getElementById('go').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
  if (!box) co_return box.error();
  double x = (*box)[0].get<double>(), y = (*box)[1].get<double>();
  Figures f;
  json::Value one = json::Value::object();
  one["expression"] = "1";
  for (int i = 0; i < rounds + 3; ++i) {  // three warm-up rounds
    auto start = Clock::now();
    auto bare = co_await tab->session.send("Runtime.evaluate", one);
    if (!bare) co_return bare.error();
    double round_trip_ms = ms_since(start);
    start = Clock::now();
    auto snap = co_await browser::page::evaluate(tab->session, "return s.ariaSnapshot(document.body, {mode: 'ai'});");
    if (!snap) co_return snap.error();
    double snapshot_ms = ms_since(start);
    start = Clock::now();
    browser::input::Click at{x, y, "left", {}, false};  // named first: g++ 12 mishandles a braced argument in co_await
    if (auto s = co_await browser::input::click(tab->session, std::move(at)); !s) co_return s.error();
    double click_ms = ms_since(start);
    if (i >= 3) {
      f.round_trip.push_back(round_trip_ms);
      f.snapshot.push_back(snapshot_ms);
      f.click.push_back(click_ms);
    }
  }
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::fix_mmap_threshold();  // as the program runs
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto& real = browser::testing::RealBrowser::instance();
  if (!real.running()) {
    std::fprintf(stderr, "automation_bench: %s\n", real.why().c_str());
    return 1;
  }
  browser::testing::PageServer pages;
  const std::string address = pages.origin() + "/form.html";
  fs::path data = fs::temp_directory_path() / "qel-automation-bench";
  fs::create_directories(data);

  runtime::Runtime runtime(4);
  Figures f;
  {
    browser::live::BrowserSource source;
    source.executable = [](const fs::path&) -> std::optional<fs::path> { return fs::path(browser::testing::kHeadlessShell); };
    source.ensure_running = [&real](fs::path, fs::path, browser::live::StillAnswers) -> runtime::Awaitable<kit::Result<std::string>> { co_return real.url(); };
    browser::live::Browser browser(runtime.executor(), data, std::move(source),
                          browser::live::PageSetup{browser::inject::install_script(), browser::record::recorder});
    auto got = runtime::block_on(runtime.executor(), ours(browser, address, rounds));
    if (!got) {
      std::fprintf(stderr, "automation_bench: %s\n", got.error_text().c_str());
      return 1;
    }
    f = *got;
  }
  std::printf("median of %d rounds, same page, same browser\n%-34s %11s %11s\n", rounds, "step", "ours", "node");
  std::fflush(stdout);

  auto node = machine::find_program("node");
  if (!node) {
    std::fprintf(stderr, "automation_bench: node is not on PATH\n");
    return 1;
  }
  proc::Command cmd;
  cmd.program = *node;
  cmd.args = {"bench/automation_bench.mjs", real.url(), address, std::to_string(rounds)};
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::inherit();
  auto child = proc::start(cmd);
  if (!child) {
    std::fprintf(stderr, "automation_bench: %s\n", child.error_text().c_str());
    return 1;
  }
  proc::Fd out = child->take_stdout();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  auto exit = child->wait();
  double node_round_trip = 0, node_snapshot = 0, node_click = 0;
  if (!exit || !*exit || (*exit)->code != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf", &node_round_trip, &node_snapshot, &node_click) != 3) {
    std::fprintf(stderr, "automation_bench: the node client failed: %s\n", text.c_str());
    return 1;
  }
  double r = median(f.round_trip), s = median(f.snapshot), c = median(f.click);
  std::printf("%-34s %8.2f ms %8.2f ms   ratio %.2f\n", "round trip (Runtime.evaluate 1)", r, node_round_trip,
              r / node_round_trip);
  std::printf("%-34s %8.2f ms %8.2f ms   ratio %.2f\n", "aria snapshot (mode ai)", s, node_snapshot, s / node_snapshot);
  std::printf("%-34s %8.2f ms %8.2f ms   ratio %.2f\n", "click (move, press, release)", c, node_click, c / node_click);
  return 0;
}
