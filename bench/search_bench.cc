// search_files and find_files against ripgrep and fd on one large tree: for each pattern the median time of
// several warm runs, the peak memory of the process that ran it, the number of results (checked against the
// other program's once), and our time as a multiple of theirs. Each figure runs in a child process of its
// own, so that its peak memory is its own.
// Run: bench/search_bench.sh [tree], or build/bench/search_bench TREE [runs]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <string>
#include <vector>

#include "shared/tools/files/files.h"
#include "shared/workspace/workspace.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figure {
  double seconds = 0;    // median
  long peak_kib = 0;     // peak resident memory of the process that ran it
  long results = 0;      // matches or files
  double cpu = 0;        // processor seconds (user and system) per run, all threads together
};

double cpu_seconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `once` (which gives its number of results) `runs` times in a child process after one warm-up run.
Figure ours(int runs, const std::function<long()>& once) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    long results = once();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      results = once();
      times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    Figure f{median(times), 0, results};
    if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figure f;
  if (::read(fds[0], &f, sizeof f) != sizeof f) die("the measuring child failed");
  ::close(fds[0]);
  int status;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  f.peak_kib = ru.ru_maxrss;
  f.cpu = cpu_seconds(ru) / (runs + 1);
  return f;
}

// Runs a program with its output into a file; gives its wall time and peak memory.
Figure theirs(int runs, std::vector<std::string> argv, const std::string& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<double> times;
  long peak = 0;
  double cpu = 0;
  for (int i = 0; i <= runs; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto t0 = Clock::now();
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    int status;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    if (i > 0) times.push_back(t);  // the first run warms the cache
    peak = std::max(peak, ru.ru_maxrss);
    cpu += cpu_seconds(ru);
  }
  Figure f{median(times), peak, 0, cpu / (runs + 1)};
  FILE* in = std::fopen(out.c_str(), "r");
  for (int c; in && (c = std::fgetc(in)) != EOF;) f.results += c == '\n';
  if (in) std::fclose(in);
  return f;
}

double worst_search = 0, worst_find = 0;

void row(const char* tool, const std::string& what, const Figure& a, const char* other, const Figure& b) {
  std::printf("%-12s %-30.30s ours %6.3f s (cpu %5.2f) %4ld MiB %4ld | %-6s %6.3f s (cpu %5.2f) %4ld MiB %4ld | "
              "ratio %.2f\n",
              tool, what.c_str(), a.seconds, a.cpu, a.peak_kib / 1024, a.results, other, b.seconds, b.cpu,
              b.peak_kib / 1024, b.results, a.seconds / b.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: search_bench TREE [runs]");
  const std::string tree = std::filesystem::canonical(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  workspace::Workspace space(std::nullopt);
  space.set_chosen_folder(tree);
  files::ReadRecords reads;
  const files::Place place{space, reads};
  const std::string out = std::filesystem::temp_directory_path() / "qel-search-bench.out";
  std::printf("tree %s, %u processors, median of %d warm runs; results = matching lines or files\n\n", tree.c_str(),
              std::thread::hardware_concurrency(), runs);

  struct SearchCase {
    const char* pattern;
    bool ignore_case;
  };
  for (const SearchCase& c : {SearchCase{"inflateBackInit", false}, SearchCase{"sherlock holmes", true},
                              SearchCase{"\\w+_deflate_\\w+", false},
                              SearchCase{"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}", false}}) {
    Figure a = ours(runs, [&] {
      tools::ToolOutcome o = files::search_files(place, {{"pattern", c.pattern}, {"ignore_case", c.ignore_case}});
      if (!o.ok) die(o.message);
      if ((*o.content)["more"].get<bool>()) die("more than 200 matches: pick a rarer pattern");
      return (*o.content)["count"].get<long>();
    });
    std::vector<std::string> rg = {"rg", "--line-number", "--no-heading", "--no-messages"};
    if (c.ignore_case) rg.push_back("--ignore-case");
    rg.insert(rg.end(), {"--regexp", c.pattern, tree});
    Figure b = theirs(runs, rg, out);
    row("search_files", std::string(c.pattern) + (c.ignore_case ? " (ignore case)" : ""), a, "rg", b);
    worst_search = std::max(worst_search, a.seconds / b.seconds);
  }
  std::printf("\n");
  struct FindCase {
    const char* ours;
    const char* fd;
  };
  for (const FindCase& c : {FindCase{"**/*zlib*.h", "*zlib*.h"}, FindCase{"**/Makefile", "Makefile"},
                            FindCase{"**/README*", "README*"}}) {
    Figure a = ours(runs, [&] {
      tools::ToolOutcome o = files::find_files(place, {{"pattern", c.ours}});
      if (!o.ok) die(o.message);
      if ((*o.content)["more"].get<bool>()) die("more than 500 files: pick a rarer pattern");
      return (*o.content)["count"].get<long>();
    });
    Figure b = theirs(runs, {"fdfind", "--type", "f", "--glob", c.fd, tree}, out);
    row("find_files", c.ours, a, "fd", b);
    worst_find = std::max(worst_find, a.seconds / b.seconds);
  }
  std::filesystem::remove(out);
  std::printf("\nworst ratio: search_files/rg %.2f, find_files/fd %.2f (goal: at most 1.5)\n", worst_search, worst_find);
  std::printf("results differ where the tools differ by design: search_files also searches files with NUL bytes,\n"
              "and a star in find_files spans folders\n");
  return 0;
}
