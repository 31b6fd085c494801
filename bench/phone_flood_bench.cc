// Floods a stranger who knows this computer's relay id can send, against the program's phone sessions (the
// program's own relay task, starter and session code, with its own limits and timings): connections that hold
// the handshake places, 32 and then 64 at once, each kind in turn (silent ones, ones that send the version byte
// and 32 random bytes, and ones that send a real message 1, each going silent then), and connections that push
// 16 MiB Text messages in the handshake. Every stranger connects again as soon as it is let go. Meanwhile the
// paired phone tries to get in every 3 s. Prints the program's resident memory before each flood and at its
// peak, and how often and how fast the paired phone got in (and, for comparison, how fast it gets in without a
// flood).
// The program's side (remote state, sessions, stand-in gateway) is this process; the outside world (the stand-in
// relay, the strangers and the paired stand-in phone) is a child process, so that what the relay and the
// strangers hold is not counted as the program's. Prints figures; not a test.
// Usage: build/bench/phone_flood_bench [seconds per flood]  (30 by default: the phone tries 10 times, once
// every 3 s)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/phone_rig.h"
#include "base/kit/random.h"
#include "base/runtime/allocator.h"
#include "peers/phone/phone.h"
#include "peers/relay/relay.h"
#include "base/net/websocket.h"
#include "base/runtime/runtime.h"
#include "base/runtime/task_group.h"
#include "base/runtime/time.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How many strangers flood at once in the large messages' flood: as many as the handshake places.
constexpr int kLargeStrangers = 32;
constexpr std::size_t kLargeMessage = 16u << 20;  // the websocket's own limit before the sessions lowered it
constexpr auto kPhoneEvery = 3s;                  // the paired phone starts a try this often
constexpr auto kPhoneLimit = 12s;                 // one try (the relay gives up on a ticket after 10 s)

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One line on a pipe, and the next line from one.
void put_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) std::exit(2);
    at += static_cast<std::size_t>(n);
  }
}
std::string get_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// ---- The outside world (the child process) ----

struct Tally {
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> bytes{0};
};

// A stranger's next connection to the program through the relay, tried again every 10 ms; none past `deadline`.
runtime::Awaitable<std::shared_ptr<net::WebSocket>> connection(const std::string& url, Clock::time_point deadline,
                                                               Tally& tally) {
  while (Clock::now() < deadline) {
    auto socket = co_await net::async_connect(url, net::Limits{});
    if (socket) {
      ++tally.connections;
      co_return *socket;
    }
    co_await runtime::sleep(10ms);
  }
  co_return nullptr;
}

// Reads `socket` until the connection ends, then sets `ended`.
runtime::Awaitable<void> until_ended(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    net::Frame f = co_await socket->async_read();
    if (f.kind == net::FrameKind::close || f.kind == net::FrameKind::error) break;
  }
  *ended = true;
}

// What a stranger who holds a handshake place sends before it goes silent.
enum class Opening {
  nothing,
  random_key,  // the version byte and 32 random bytes (33 bytes, which read as message 1)
  message_1,   // a real message 1 from a phone's side of the handshake, message 2 read
};

// A stranger that runs a phone's side of the handshake up to message 3 and goes silent there, again and again
// until `deadline`.
runtime::Awaitable<void> message_1_stranger(std::string url, Clock::time_point deadline, Tally& tally) {
  while (Clock::now() < deadline) {
    phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{77}));
    ++tally.connections;
    const auto halt = phone_standin::Phone::Halt::before_message_3;
    auto said = co_await runtime::timeout_at(deadline, phone.connect(url, std::nullopt, halt));
    const bool holding = said && *said;
    if (holding) (void)co_await runtime::timeout_at(deadline, phone.next());  // until it is let go
    if (!holding) co_await runtime::sleep(10ms);
    co_await phone.close();
  }
}

// A stranger: connects again and again until `deadline`, sends its opening and waits until the program lets it
// go.
runtime::Awaitable<void> holding_stranger(std::string url, Clock::time_point deadline, Opening opening,
                                          Tally& tally) {
  if (opening == Opening::message_1) {
    co_await message_1_stranger(std::move(url), deadline, tally);
    co_return;
  }
  while (auto s = co_await connection(url, deadline, tally)) {
    if (opening == Opening::random_key) {
      std::vector<std::uint8_t> m1(33, 1);
      (void)kit::fill_random(std::span(m1).subspan(1));
      bool sent = co_await s->async_write_bytes(m1, true);
      if (!sent) continue;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    (void)co_await runtime::timeout_at(deadline, until_ended(std::move(s), std::move(ended)));
  }
}

// A stranger: connects again and again until `deadline` and sends 16 MiB Text messages (which the handshake
// skips) back to back while the connection lasts.
runtime::Awaitable<void> large_stranger(std::string url, Clock::time_point deadline, const std::string& message,
                                        Tally& tally) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (auto s = co_await connection(url, deadline, tally)) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle<void> reader = runtime::spawn(ex, until_ended(s, ended));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    while (!*ended && Clock::now() < deadline) {
      if (!co_await s->async_write_bytes(bytes, false)) break;
      tally.bytes += message.size();
    }
    reader.cancel();
    (void)co_await reader.join();
  }
}

// What the paired phone's tries gave.
struct Tries {
  int made = 0;
  std::vector<double> admitted_ms;  // the time to "ready" of each try that got in
};

// The paired phone tries to get in `count` times, each time from a new connection, starting a try every
// kPhoneEvery.
runtime::Awaitable<void> paired_phone(std::string url, int count, Tries& tries) {
  for (int i = 0; i < count; ++i) {
    phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{9}));
    ++tries.made;
    auto start = Clock::now();
    auto connected = co_await runtime::timeout(kPhoneLimit, phone.connect(url));
    if (connected && *connected) {
      auto first = co_await runtime::timeout(kPhoneLimit, phone.next());
      if (first && *first && (**first)["t"] == "ready") tries.admitted_ms.push_back(ms(Clock::now() - start));
    }
    co_await phone.close();
    if (i + 1 < count) co_await runtime::sleep_until(start + kPhoneEvery);
  }
}

std::string summary(const Tries& tries) {
  std::vector<double> v = tries.admitted_ms;
  std::sort(v.begin(), v.end());
  std::ostringstream out;
  out << v.size() << " " << tries.made << " " << (v.empty() ? 0.0 : v[v.size() / 2]) << " "
      << (v.empty() ? 0.0 : v.back());
  return out.str();
}

// Serves the program's requests on `in`, answering on `out`: "pair {code}", "phone", "flood {kind} {strangers}
// {seconds}", "quit".
int outside(int in, int out) {
  relay_standin::Relay relay;
  if (!relay.error().empty()) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  put_line(out, relay.url());
  runtime::Runtime runtime(4);
  auto ex = runtime.executor();
  std::string phone_url;
  const std::string message(kLargeMessage, 't');
  for (;;) {
    std::istringstream request(get_line(in));
    std::string verb;
    request >> verb;
    if (verb == "pair") {
      std::string code;
      request >> code;
      auto target = phone_standin::scan(code).value();
      phone_url = target.phone_url;
      phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{9}));
      runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
        (void)co_await phone.connect(target.phone_url, target.token);
        auto pin = co_await phone.next();
        put_line(out, (*pin)["pin"].get<std::string>());
        auto paired = co_await phone.next();
        put_line(out, paired ? json::write(*paired) : paired.error_text());
        co_await phone.close();
      }());
    } else if (verb == "phone") {
      Tries tries;
      runtime::block_on(ex, paired_phone(phone_url, 1, tries));
      put_line(out, summary(tries));
    } else if (verb == "flood") {
      std::string kind;
      int count = 0, seconds = 0;
      request >> kind >> count >> seconds;
      // The strangers go on until the phone's last try has ended (they are stopped then), within a bound.
      const int count_of_tries = std::max(1, seconds / static_cast<int>(kPhoneEvery.count()));
      auto deadline = Clock::now() + 1s + count_of_tries * (2 * kPhoneLimit + kPhoneEvery);
      Tally tally;
      Tries tries;
      runtime::TaskGroup strangers(ex);
      const Opening opening = kind == "random" ? Opening::random_key
                              : kind == "message1" ? Opening::message_1
                                                   : Opening::nothing;
      for (int i = 0; i < count; ++i) {
        if (kind == "large") strangers.spawn(large_stranger(phone_url, deadline, message, tally));
        else strangers.spawn(holding_stranger(phone_url, deadline, opening, tally));
      }
      runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
        co_await runtime::sleep(500ms);  // the flood is under way
        co_await paired_phone(phone_url, count_of_tries, tries);
      }());
      strangers.stop(5s);
      put_line(out, std::to_string(tally.connections) + " " + std::to_string(tally.bytes) + " " + summary(tries));
    } else {
      return 0;
    }
  }
}

// ---- The program's side (this process) ----

using phone_rig::reset_peak;
using phone_rig::status_kb;

// While it lives, what this process writes to standard error goes to a file; lines() counts what was written.
class StderrToFile {
 public:
  StderrToFile() : path_("/tmp/phone_flood_bench." + std::to_string(::getpid())) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // The lines written so far, each different one with how often it came, in the order they first came.
  std::vector<std::pair<std::string, std::size_t>> lines() const {
    std::ifstream in(path_);
    std::vector<std::pair<std::string, std::size_t>> seen;
    for (std::string line; std::getline(in, line);) {
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == line; });
      if (it == seen.end()) seen.emplace_back(line, 1);
      else ++it->second;
    }
    return seen;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Waits for a line on `fd`, following the resident size meanwhile; the line, and the largest size seen (kB).
std::pair<std::string, long> await_line(int fd) {
  long most = status_kb("VmRSS");
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 20) == 0) most = std::max(most, status_kb("VmRSS"));
  return {get_line(fd), std::max(most, status_kb("VmHWM"))};
}

void report_tries(std::istringstream& in) {
  int got = 0, made = 0;
  double median = 0, slowest = 0;
  in >> got >> made >> median >> slowest;
  std::printf("  the paired phone got in %d of %d times", got, made);
  if (got > 0) std::printf(", in %.0f ms (median), %.0f ms at the slowest", median, slowest);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  runtime::fix_mmap_threshold();  // as the program runs
  int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 30;
  int to_outside[2], from_outside[2];
  if (::pipe(to_outside) != 0 || ::pipe(from_outside) != 0) return 1;
  // The child is made before any thread of this process exists.
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(to_outside[1]);
    ::close(from_outside[0]);
    std::_Exit(outside(to_outside[0], from_outside[1]));
  }
  ::close(to_outside[0]);
  ::close(from_outside[1]);
  const int out = to_outside[1], in = from_outside[0];

  std::string relay_url = get_line(in);
  if (relay_url.empty()) return 1;
  runtime::Runtime runtime(4);
  phone_rig::ProgramSide program(runtime.executor(), relay_url);
  program.start();
  put_line(out, "pair " + program.state()->pair_start().value().code);
  (void)program.state()->pair_pin(get_line(in));
  std::string paired = get_line(in);
  if (paired != R"({"t":"paired"})") {
    std::fprintf(stderr, "the phone was not paired: %s\n", paired.c_str());
    return 1;
  }

  put_line(out, "phone");
  {
    std::istringstream quiet(get_line(in));
    std::printf("without a flood:\n");
    report_tries(quiet);
  }
  struct Flood {
    const char* kind;
    int strangers;
    const char* what;
  } floods[] = {
      {"silent", 32, "silent connections"},
      {"silent", 64, "silent connections"},
      {"random", 32, "connections that send the version byte and 32 random bytes, then nothing"},
      {"random", 64, "connections that send the version byte and 32 random bytes, then nothing"},
      {"message1", 32, "connections that send a real message 1, then nothing"},
      {"message1", 64, "connections that send a real message 1, then nothing"},
      {"large", kLargeStrangers, "connections that send 16 MiB Text messages in the handshake"},
  };
  bool within = true;
  for (const Flood& f : floods) {
    const long before = status_kb("VmRSS");
    reset_peak();
    std::pair<std::string, long> answer;
    const auto started = Clock::now();
    std::vector<std::pair<std::string, std::size_t>> logged;
    {
      StderrToFile log;
      put_line(out, std::string("flood ") + f.kind + " " + std::to_string(f.strangers) + " " +
                        std::to_string(seconds));
      answer = await_line(in);
      logged = log.lines();
    }
    auto& [result, peak] = answer;
    std::istringstream figures(result);
    std::size_t connections = 0, bytes = 0;
    figures >> connections >> bytes;
    std::printf("flood of %s (%d at once, each connecting again when let go), %.0f s:\n", f.what, f.strangers,
                std::chrono::duration<double>(Clock::now() - started).count());
    std::printf("  %zu connections", connections);
    if (bytes > 0) std::printf(", %.1f GiB sent", bytes / double(1u << 30));
    std::printf("\n  resident memory: %.1f MB before, %.1f MB at the peak (%+.1f MB)\n", before / 1024.0,
                peak / 1024.0, (peak - before) / 1024.0);
    report_tries(figures);
    std::size_t lines = 0;
    for (const auto& [line, count] : logged) lines += count;
    std::printf("  the program's log: %zu lines\n", lines);
    for (const auto& [line, count] : logged) std::printf("    %zu x %s\n", count, line.c_str());
    within = within && peak - before <= 64 * 1024;
  }
  std::printf("each peak within 64 MB of its start: %s\n", within ? "yes" : "no");
  put_line(out, "quit");
  int status = 0;
  ::waitpid(child, &status, 0);
  return within ? 0 : 3;
}
