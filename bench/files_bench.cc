// File tool figures: read_file on a 100 MB text file (first window, last window) and edit_file on a 10 MB
// file (exact text, a line range, a CRLF file matched after making line breaks uniform, a text half the file's
// size that is not there but nearly matches at every position), each with its time
// and its peak memory as a multiple of the file size; next to the bare read of the same bytes as the floor.
// Each figure runs in a child process of its own, so that its peak memory is its own.
// Run: build/bench/files_bench [megabytes of the large file, default 100]
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "shared/tools/files/files.h"
#include "shared/workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

// Resident memory now, in bytes.
long resident_bytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A text of `bytes` bytes in lines of 79 characters and a line break (`eol`).
std::string make_text(size_t bytes, const std::string& eol) {
  std::string text;
  text.reserve(bytes + 100);
  for (long n = 0; text.size() < bytes; ++n) {
    std::string line = "line " + std::to_string(n) + " ";
    line.resize(80 - eol.size(), 'x');
    text += line + eol;
  }
  return text;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `work` in a child process: prints its time and its peak memory above the child's start as a
// multiple of `file_bytes`.
void figure(const char* name, size_t file_bytes, const std::function<void()>& work) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::malloc_trim(0);  // free memory kept from the parent's work would hide this figure's own
    long before = resident_bytes();
    auto t0 = Clock::now();
    work();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    double peak = static_cast<double>(usage.ru_maxrss) * 1024 - static_cast<double>(before);
    std::printf("%-44s %8.1f ms %8.0f MB/s   peak +%6.1f MB (%.2f x file)\n", name, s * 1e3,
                file_bytes / s / 1e6, peak / 1e6, peak / file_bytes);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string(name) + ": the child failed");
}

void expect_ok(const tools::ToolOutcome& out, const char* what) {
  if (!out.ok) die(std::string(what) + ": " + out.message);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t big = (argc > 1 ? std::stoul(argv[1]) : 100) * 1000 * 1000;
  const size_t small = big / 10;
  std::string pattern = (fs::temp_directory_path() / "qel-files-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  workspace::Workspace space(std::nullopt);
  space.set_chosen_folder(folder);
  files::ReadRecords reads;
  const files::Place place{space, reads};

  {
    std::string text = make_text(big, "\n");
    write(folder / "big.txt", text);
    write(folder / "small.txt", text.substr(0, small));
    for (size_t at = 7; at + 1 < text.size(); at += 80) text.replace(at, 2, "\xC3\xA9");  // "é" in each line
    write(folder / "big-utf8.txt", text);
    write(folder / "small-crlf.txt", make_text(small, "\r\n"));
    write(folder / "small-same.txt", std::string(small, 'a'));
  }
  const size_t big_bytes = fs::file_size(folder / "big.txt");
  const size_t small_bytes = fs::file_size(folder / "small.txt");
  const uint64_t big_lines = big_bytes / 80;

  // Checked once: the line count and the last window.
  auto last = files::read_file(place, {{"path", "big.txt"}, {"offset", big_lines - 9}});
  expect_ok(last, "read_file");
  if ((*last.content)["total_lines"] != big_lines || (*last.content)["more"] != false) die("wrong window");

  std::printf("read_file on %.0f MB (%llu lines)\n", big_bytes / 1e6, static_cast<unsigned long long>(big_lines));
  figure("  bare read of the bytes (floor)", big_bytes, [&] {
    std::string bytes(big_bytes, '\0');
    int fd = ::open((folder / "big.txt").c_str(), O_RDONLY);
    size_t done = 0;
    for (ssize_t n; done < big_bytes && (n = ::read(fd, bytes.data() + done, big_bytes - done)) > 0;) done += n;
    ::close(fd);
    if (done != big_bytes) die("short read");
  });
  figure("  read_file, first 2000 lines", big_bytes,
         [&] { expect_ok(files::read_file(place, {{"path", "big.txt"}}), "read_file"); });
  figure("  read_file, last 10 lines", big_bytes, [&] {
    expect_ok(files::read_file(place, {{"path", "big.txt"}, {"offset", big_lines - 9}}), "read_file");
  });
  figure("  read_file, letters beyond ASCII", big_bytes,
         [&] { expect_ok(files::read_file(place, {{"path", "big-utf8.txt"}}), "read_file"); });

  std::printf("edit_file on %.0f MB\n", small_bytes / 1e6);
  const uint64_t middle = small_bytes / 80 / 2;
  figure("  exact text in the middle", small_bytes, [&] {
    expect_ok(files::edit_file(place, {{"path", "small.txt"}, {"find", "line " + std::to_string(middle) + " x"},
                                {"replace", "changed"}}),
              "edit_file");
  });
  figure("  a range of 100 lines in the middle", small_bytes, [&] {
    expect_ok(files::edit_file(place, {{"path", "small.txt"}, {"start_line", middle}, {"end_line", middle + 99},
                                {"replace", "one line"}}),
              "edit_file");
  });
  figure("  CRLF file, found after uniform line breaks", small_bytes, [&] {
    expect_ok(files::edit_file(place, {{"path", "small-crlf.txt"},
                                {"find", "line " + std::to_string(middle) + " x"},
                                {"replace", "changed\nin two"}}),
              "edit_file");
  });
  figure("  not there, half the file long, near everywhere", small_bytes, [&] {
    auto out = files::edit_file(place, {{"path", "small-same.txt"}, {"find", std::string(small / 2, 'a') + "b"},
                                        {"replace", "x"}});
    if (out.ok || out.message.rfind("that text is not there", 0) != 0) die("edit_file found a text not there");
  });
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
