// Tool calls over the link, end to end against the in-process stand-in gateway: the round trip of one trivial
// call (`current_time`), and calls per second with 100 calls at once. The dispatcher alone is timed on the same
// call as the baseline. Run: ./bench/link_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "peers/gateway/server.h"
#include "shared/link/link.h"
#include "shared/runtime/threads.h"
#include "shared/tools/context.h"
#include "shared/tools/dispatch.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

standin::CallScript trivial() {
  standin::CallScript s;
  s.frames.push_back({R"({"tool":"current_time","args":{}})"});
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  standin::Config config;
  config.host = "127.0.0.1";
  config.options.silent = true;
  config.options.token = "bench-credential";
  standin::Server server(config, false);
  server.start_thread();
  rt::Runtime runtime(4);
  bool up = false;
  auto state = std::make_shared<gateway_link::LinkState>([] {}, [&up](bool u) { up = u; }, runtime.executor());
  state->start("http://127.0.0.1:" + std::to_string(server.port()), "bench-credential");
  for (int i = 0; i < 500 && !state->is_up(); ++i) std::this_thread::sleep_for(10ms);
  if (!state->is_up()) {
    std::fprintf(stderr, "the link did not come up\n");
    return 1;
  }
  auto& hub = server.hub();

  // Checked once: the answer is a success.
  auto check = hub.calls_now({trivial()}, 10000ms);
  if (!check[0] || check[0]->rfind(R"({"ok":true)", 0) != 0) {
    std::fprintf(stderr, "unexpected answer: %s\n", check[0] ? check[0]->c_str() : "(none)");
    return 1;
  }

  // Round trip, one call at a time.
  std::vector<double> trips;
  for (int i = 0; i < rounds * 10; ++i) {
    auto t0 = Clock::now();
    auto a = hub.calls_now({trivial()}, 10000ms);
    trips.push_back(micros(Clock::now() - t0));
    if (!a[0]) return 1;
  }
  std::sort(trips.begin(), trips.end());
  double median = trips[trips.size() / 2], p90 = trips[trips.size() * 9 / 10];

  // 100 calls at once.
  std::vector<standin::CallScript> hundred(100, trivial());
  auto t0 = Clock::now();
  int answered = 0;
  for (int r = 0; r < rounds; ++r)
    for (auto& a : hub.calls_now(hundred, 30000ms)) answered += a.has_value();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double per_second = answered / seconds;

  // Baseline: the dispatcher alone, no sockets.
  auto b0 = Clock::now();
  int n = rounds * 100;
  for (int i = 0; i < n; ++i)
    (void)rt::block_on(runtime.executor(), tools::run_tool(state->tools(), {.tool = "current_time", .args = json::Value::object()}));
  double dispatch_us = micros(Clock::now() - b0) / n;

  state->stop();
  std::printf("link round trip of current_time: median %.0f us, p90 %.0f us (%zu calls)\n", median, p90, trips.size());
  std::printf("100 calls at once: %.0f calls/s (%d answered in %.2f s)\n", per_second, answered, seconds);
  std::printf("dispatcher alone: %.1f us per call; the link adds %.0fx\n", dispatch_us, median / dispatch_us);
  return answered == rounds * 100 ? 0 : 1;
}
