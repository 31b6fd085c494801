// Time from the first request for the browser to a ready DevTools endpoint, with the distribution's headless
// shell: cold (a new profile folder), a restart on an existing profile, and the reuse of the browser already kept.
// Usage: browser_bench [rounds]. Prints one line per figure: median and slowest of the rounds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/browser/binary.h"
#include "shared/browser/supervisor.h"
#include "base/runtime/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %8.1f ms   slowest %8.1f ms   (%zu rounds)\n", what, times[times.size() / 2],
              times.back(), times.size());
}

// One request on `supervisor`; its time in milliseconds, or a negative number after printing the error.
double request(runtime::Runtime& runtime, browser::Supervisor& supervisor, const fs::path& program,
               const fs::path& profile) {
  auto start = Clock::now();
  auto got = runtime::block_on(runtime.executor(), supervisor.ensure_running(program, profile));
  double ms = ms_since(start);
  if (!got) {
    std::fprintf(stderr, "browser_bench: %s\n", got.error_text().c_str());
    return -1;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path program = browser::binary::kSystemProgram;
  if (!fs::is_regular_file(program)) {
    std::fprintf(stderr, "browser_bench: no headless shell at %s\n", program.c_str());
    return 1;
  }
  fs::path base = fs::temp_directory_path() / ("qel-browser-bench-" + std::to_string(::getpid()));
  runtime::Runtime runtime(4);
  std::vector<double> cold, restart, reuse;
  for (int i = 0; i < rounds; ++i) {
    fs::path profile = base / ("profile-" + std::to_string(i));
    {
      browser::Supervisor supervisor(runtime.executor());
      double first = request(runtime, supervisor, program, profile);
      if (first < 0) return 1;
      cold.push_back(first);
      for (int k = 0; k < 20; ++k) reuse.push_back(request(runtime, supervisor, program, profile));
      supervisor.stop(std::chrono::seconds(2));
    }
    {
      browser::Supervisor supervisor(runtime.executor());
      double again = request(runtime, supervisor, program, profile);
      if (again < 0) return 1;
      restart.push_back(again);
      supervisor.stop(std::chrono::seconds(2));
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  report("cold: new profile folder to ready endpoint", cold);
  report("warm: existing profile folder to ready", restart);
  report("reuse: the browser already kept", reuse);
  return 0;
}
