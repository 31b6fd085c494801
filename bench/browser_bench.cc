// Time from the first request for the browser to a ready DevTools endpoint, with the distribution's headless
// shell: cold (a new profile folder), a restart on an existing profile, and the reuse of the browser already kept.
// Usage: browser_bench [rounds]. Prints one line per figure: median and slowest of the rounds.
//
// browser_bench flood [requests] [address bytes] [rounds]: a page of the supervised headless shell makes `requests`
// (600) fetches with addresses of `address bytes` (1,900,000) while the browser tool lists the tab's requests with a
// filter that matches none, `rounds` (2) times in the same tab, which the tool then closes; prints this process's
// memory at the start, after each round, after the close and after handing the allocator's free memory back, and
// its resident peak.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/browser/binary.h"
#include "shared/browser/inject.h"
#include "shared/browser/live_browser.h"
#include "shared/browser/record.h"
#include "shared/browser/supervisor.h"
#include "shared/browser/testing/real_browser.h"
#include "shared/tools/browser/entry.h"
#include "base/runtime/runtime.h"
#include "base/runtime/allocator.h"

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

// This process's memory in MB: resident now and at its peak since the last reset_peak(), and what the allocator
// has handed out and not had back (in use), so that memory still held by the program can be told from freed memory
// the allocator keeps for later.
struct Memory {
  double now = 0, peak = 0, in_use = 0;
};

Memory memory() {
  std::ifstream status("/proc/self/status");
  Memory m;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.now = std::atof(line.c_str() + 6) / 1024;
    if (line.starts_with("VmHWM:")) m.peak = std::atof(line.c_str() + 6) / 1024;
  }
  struct mallinfo2 info = ::mallinfo2();
  m.in_use = static_cast<double>(info.uordblks + info.hblkhd) / (1024 * 1024);
  return m;
}

// Starts the peak over from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void print_memory(const char* when, const Memory& m, const Memory& start) {
  std::printf("  %-30s resident %7.1f MB (%+6.1f)   in use %7.1f MB (%+6.1f)\n", when, m.now, m.now - start.now,
              m.in_use, m.in_use - start.in_use);
}

// A page that fetches /flood/hit `requests` times, ten at a time, each address carrying `bytes` bytes of query, and
// counts the answers in window.__answered.
std::string flood_page(int requests, std::size_t bytes) {
  return "<!doctype html><title>Flood</title><script>\n"
         "window.__answered = 0;\n"
         "const pad = 'u'.repeat(" + std::to_string(bytes) + ");\n"
         "(async () => {\n"
         "  for (let i = 0; i < " + std::to_string(requests) + "; i += 10) {\n"
         "    const batch = [];\n"
         "    for (let k = i; k < Math.min(i + 10, " + std::to_string(requests) + "); ++k)\n"
         "      batch.push(fetch('/flood/hit?' + k + '&' + pad).then((r) => r.text()).catch(() => ''));\n"
         "    await Promise.all(batch);\n"
         "    window.__answered += batch.length;\n"
         "  }\n"
         "})();\n"
         "</script>";
}

// The flood's pages, served by a child process: what the server allocates for the long addresses is not this
// process's, whose memory stands for the program's. The child ends when this process closes its end of the pipe or
// ends itself.
class PagesChild {
 public:
  PagesChild(int requests, std::size_t bytes) {
    int origin[2], stop[2];
    if (::pipe(origin) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(origin[0]);
      ::close(stop[1]);
      {
        browser::testing::PageServer pages({{"/flood.html", flood_page(requests, bytes)}, {"/flood/hit", "{}"}});
        const std::string text = pages.origin();
        (void)!::write(origin[1], text.data(), text.size());
        ::close(origin[1]);
        char byte;
        while (::read(stop[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(origin[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char buf[64];
    for (ssize_t got; (got = ::read(origin[0], buf, sizeof buf)) > 0;) origin_.append(buf, static_cast<std::size_t>(got));
    ::close(origin[0]);
  }
  ~PagesChild() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PagesChild(const PagesChild&) = delete;
  PagesChild& operator=(const PagesChild&) = delete;
  // Empty when the child could not be started.
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string origin_;
};

int flood(int requests, std::size_t bytes, int rounds, const fs::path& program, const fs::path& base) {
  // Started before this process has any other thread.
  PagesChild pages(requests, bytes);
  if (pages.origin().empty()) {
    std::fprintf(stderr, "browser_bench: the page server could not be started\n");
    return 1;
  }
  runtime::Runtime runtime;  // one worker per processor, as the program runs
  auto supervisor = std::make_shared<browser::Supervisor>(runtime.executor());
  browser::live::BrowserSource source;
  source.executable = [program](const fs::path&) -> std::optional<fs::path> { return program; };
  source.ensure_running = [supervisor](fs::path exe, fs::path profile, browser::live::StillAnswers still)
      -> runtime::Awaitable<kit::Result<std::string>> {
    auto endpoint = co_await supervisor->ensure_running(std::move(exe), std::move(profile), std::move(still));
    if (!endpoint) co_return endpoint.error();
    co_return endpoint->websocket_url;
  };
  auto tabs = std::make_shared<browser::live::Browser>(
      runtime.executor(), base, std::move(source),
      browser::live::PageSetup{browser::inject::install_script(), browser::record::recorder});
  auto act = [&](json::Value args) {
    return runtime::block_on(runtime.executor(), tools::browser::run(tabs, tools::Args(std::move(args))));
  };
  // The browser is stopped however the flood ends.
  struct Stop {
    std::shared_ptr<browser::live::Browser>& tabs;
    std::shared_ptr<browser::Supervisor>& supervisor;
    ~Stop() {
      if (tabs) tabs->stop(std::chrono::seconds(10));
      tabs.reset();
      supervisor->stop(std::chrono::seconds(2));
    }
  } stop{tabs, supervisor};
  auto failed = [](const std::string& text) {
    std::fprintf(stderr, "browser_bench: %s\n", text.c_str());
    return 1;
  };
  const json::Value none = {{"action", "network_requests"}, {"filter", "^matches nothing$"}};
  // The tab is open, the tool and the recorder have run once, before the first figure.
  if (auto warm = act({{"action", "navigate"}, {"url", pages.origin() + "/two.html"}}); !warm.ok)
    return failed(warm.message);
  if (auto listed = act(none); !listed.ok) return failed(listed.message);
  const Memory start = memory();
  reset_peak();
  int calls = 0;
  std::string dropped, listed;
  std::vector<Memory> after_round;
  const Clock::time_point started = Clock::now();
  const auto deadline = started + std::chrono::minutes(60 * rounds);
  for (int round = 0; round < rounds; ++round) {
    // Each round is a new document of the same tab: the page makes its fetches anew.
    if (auto opened = act({{"action", "navigate"}, {"url", pages.origin() + "/flood.html"}}); !opened.ok)
      return failed(opened.message);
    for (int answered = 0; answered < requests;) {
      if (Clock::now() > deadline)
        return failed("the page had " + std::to_string(answered) + " answers in round " + std::to_string(round + 1) +
                      " when the time ran out");
      auto out = act(none);
      ++calls;
      if (!out.ok) return failed(out.message);
      listed = std::to_string((*out.content)["requests"].size());
      dropped = out.content->value("dropped", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto count = act({{"action", "exec_js"}, {"script", "return window.__answered;"}});
      if (count.ok && (*count.content)["js_result"].is_number_integer())
        answered = (*count.content)["js_result"].get<int>();
    }
    after_round.push_back(memory());
  }
  const double seconds = ms_since(started) / 1000;
  if (auto closed = act({{"action", "close"}}); !closed.ok) return failed(closed.message);
  const Memory closed = memory();
  // What the allocator keeps of the freed memory goes back to the system: what stays is still held.
  ::malloc_trim(0);
  const Memory trimmed = memory();
  std::printf("flood: %d rounds of %d fetches with %zu-byte addresses in %.0f s, %d network_requests calls whose "
              "filter matches none, then the tab closed\n",
              rounds, requests, bytes, seconds, calls);
  std::printf("  listed by the last call: %s; its dropped note: %s\n", listed.c_str(),
              dropped.empty() ? "(none)" : dropped.c_str());
  print_memory("start", start, start);
  for (std::size_t i = 0; i < after_round.size(); ++i)
    print_memory(("after round " + std::to_string(i + 1)).c_str(), after_round[i], start);
  print_memory("after the tab closed", closed, start);
  print_memory("after malloc_trim", trimmed, start);
  std::printf("  peak (VmHWM)                   resident %7.1f MB (%+6.1f)\n", closed.peak, closed.peak - start.now);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::fix_mmap_threshold();  // as the program runs
  fs::path program = browser::binary::kSystemProgram;
  if (!fs::is_regular_file(program)) {
    std::fprintf(stderr, "browser_bench: no headless shell at %s\n", program.c_str());
    return 1;
  }
  fs::path base = fs::temp_directory_path() / ("qel-browser-bench-" + std::to_string(::getpid()));
  if (argc > 1 && std::string(argv[1]) == "flood") {
    int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 600;
    std::size_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'900'000;
    int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
    int status = flood(requests, bytes, rounds, program, base);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return status;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
