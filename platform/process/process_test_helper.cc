// A program for the process layer's tests.
//   alloc BYTES   maps BYTES of private writable memory: exit 0 when it could, 3 when it could not
//   tree          stays running with three descendants: A (own process group), A's child A1 (in A's group) and
//                 B (own session); each prints its pid on a line of its own, the root first
//   orphans       starts A (own process group) with its child A1, and C (unchanged), prints their pids and exits
// Every process it makes ends by itself after 60 seconds, so that a failed test leaves nothing behind for long.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say_pid() {
  std::string line = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

[[noreturn]] void idle() {
  ::alarm(60);
  for (;;) ::pause();
}

// Starts a child that runs `body` and then idles.
template <class F>
void fork_child(F body) {
  if (::fork() == 0) {
    body();
    say_pid();
    idle();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "alloc") == 0) {
    size_t bytes = std::strtoull(argv[2], nullptr, 10);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 3 : 0;
  }
  bool tree = argc == 2 && std::strcmp(argv[1], "tree") == 0;
  bool orphans = argc == 2 && std::strcmp(argv[1], "orphans") == 0;
  if (!tree && !orphans) return 2;
  ::alarm(60);
  if (tree) say_pid();
  fork_child([] {
    ::setpgid(0, 0);
    fork_child([] {});
  });
  if (tree) {
    fork_child([] { ::setsid(); });
    idle();
  }
  fork_child([] {});
  return 0;
}
