// Tool calls over the link, end to end against the in-process stand-in gateway: the round trip of one trivial
// call (`current_time`), and calls per second with 100 calls at once; beside each, the floor: the same
// connections, frames and closes made by a bare Beast client and server in this process (link_floor.h), timed in
// the same run, interleaved with ours so that both see the same load. The dispatcher alone is timed on the same
// call as well. Run: ./bench/link_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/link_floor.h"
#include "peers/gateway/server.h"
#include "base/runtime/allocator.h"
#include "shared/link/link.h"
#include "base/runtime/threads.h"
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

// One side's figures.
struct Figures {
  std::vector<double> trips;  // single calls, microseconds
  int answered = 0;           // of the calls made 100 at once
  double seconds = 0;         // spent on those
  double median() const { return trips[trips.size() / 2]; }
  double p90() const { return trips[trips.size() * 9 / 10]; }
  double per_second() const { return answered / seconds; }
};

using Calls = std::function<std::vector<std::optional<std::string>>(int count)>;

bool time_one(const Calls& calls, Figures& f) {
  auto t0 = Clock::now();
  auto a = calls(1);
  f.trips.push_back(micros(Clock::now() - t0));
  return a[0].has_value();
}

void time_hundred(const Calls& calls, Figures& f) {
  auto t0 = Clock::now();
  for (auto& a : calls(100)) f.answered += a.has_value();
  f.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
}

// Microseconds per `current_time` call through the dispatcher, over `n` calls.
runtime::Awaitable<double> dispatch_alone(std::shared_ptr<tools::Context> context, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    tools::Request request{.tool = "current_time", .args = json::Value::object()};
    (void)co_await tools::run_tool(context, std::move(request));
  }
  co_return micros(Clock::now() - t0) / n;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::fix_mmap_threshold();  // as the program runs
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  constexpr unsigned workers = 4;
  standin::Config config;
  config.host = "127.0.0.1";
  config.options.silent = true;
  config.options.token = "bench-credential";
  standin::Server server(config, false);
  server.start_thread();
  runtime::Runtime runtime(workers);
  auto state = std::make_shared<gateway_link::LinkState>([] {}, [](bool) {}, runtime.executor());
  state->start("http://127.0.0.1:" + std::to_string(server.port()), "bench-credential");
  for (int i = 0; i < 500 && !state->is_up(); ++i) std::this_thread::sleep_for(10ms);
  link_floor::Floor floor(workers);
  if (!state->is_up() || !floor.up()) {
    std::fprintf(stderr, "the link did not come up\n");
    return 1;
  }
  auto& hub = server.hub();
  Calls ours = [&hub](int count) {
    return hub.calls_now(std::vector<standin::CallScript>(count, trivial()), 30000ms);
  };
  Calls bare = [&floor](int count) { return floor.calls_now(count, 30000ms); };

  // Checked once: the answers are successes.
  for (const Calls* calls : {&ours, &bare}) {
    auto check = (*calls)(1);
    if (!check[0] || check[0]->rfind(R"({"ok":true)", 0) != 0) {
      std::fprintf(stderr, "unexpected answer: %s\n", check[0] ? check[0]->c_str() : "(none)");
      return 1;
    }
  }

  Figures our, floor_figures;
  // Round trip, one call at a time, ours and the floor's in turn.
  for (int i = 0; i < rounds * 10; ++i)
    if (!time_one(ours, our) || !time_one(bare, floor_figures)) return 1;
  std::sort(our.trips.begin(), our.trips.end());
  std::sort(floor_figures.trips.begin(), floor_figures.trips.end());
  // 100 calls at once, in turn.
  for (int r = 0; r < rounds; ++r) {
    time_hundred(ours, our);
    time_hundred(bare, floor_figures);
  }

  // The dispatcher alone, no sockets: the calls one after another inside one task (a hand-off from this thread
  // to a worker and back for each would cost more than the call).
  int n = rounds * 100;
  double dispatch_us = runtime::block_on(runtime.executor(), dispatch_alone(state->tools(), n));

  state->stop();
  std::printf("round trip of current_time, median: ours %.0f us, floor %.0f us: %.2f x the floor\n", our.median(),
              floor_figures.median(), our.median() / floor_figures.median());
  std::printf("round trip of current_time, p90: ours %.0f us, floor %.0f us (%zu calls each)\n", our.p90(),
              floor_figures.p90(), our.trips.size());
  std::printf("100 calls at once: ours %.0f calls/s, floor %.0f calls/s: %.2f x the floor's time (%d calls each)\n",
              our.per_second(), floor_figures.per_second(), floor_figures.per_second() / our.per_second(),
              rounds * 100);
  std::printf("dispatcher alone: %.1f us per call\n", dispatch_us);
  return our.answered == rounds * 100 && floor_figures.answered == rounds * 100 ? 0 : 1;
}
