// Floods that another user of this computer (uid 65534) or a web page can send against the stand-in gateway, each
// against a stand-in process of its own as `scripts/run` starts it:
// 1. refused link sockets: 256 /v1/link sockets, each sends a wrong credential and then stays silent (never answers
//    the Close); meanwhile the owner asks /healthz. Prints how long the owner waited for its answer.
// 2. first messages: 12 link and 12 stream sockets that each send a 15 MiB first message; 12 live-socket and 12 link
//    upgrades with a web page's Origin (as the person's own user, as a page in their browser connects); then 2000
//    link and 2000 stream sockets whose first message is at the limit (which fill the link side's records).
// 3. bodies: 16 requests to a phones' route and 8 for another site's Host, each with an 80 MiB body.
// 4. a web page's bodies, from the stand-in's own user (a page in the person's browser is that user and names the
//    stand-in's own Host): 16 uploads of 80 MiB to /v1/chat/uploads with the page's Origin and no credential; then
//    the same with a wrong credential and no Origin; for comparison, 4 such uploads with the credential, which are
//    served. Prints the answers' statuses.
// 5. refused requests that hold their connection: 256 requests (the stand-in's connection places) from this user
//    with a page's Origin, each declaring 80 MiB, whose header ends only after 8 s (within the request time limit)
//    and which then send nothing; meanwhile the owner asks /healthz. Prints how long the owner waited for its
//    answer: a refusal holds a connection no longer than the request's own time limit.
// For 2 to 4 it prints the stand-in's resident memory (VmRSS) before, its peak (VmHWM) and after. Must run as root
// (the floods of 1 to 3 run as uid 65534) inside a private network namespace, e.g.
//   unshare -n bash -c 'ip link set lo up; build/bench/standin_flood_bench'
// Prints figures; not a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRefusedLinks = 256;                       // the stand-in's connection places
constexpr int kLargeFirstMessages = 12;                  // per route
constexpr std::size_t kLargeFirstMessage = 15u << 20;    // within the websocket library's own 16 MiB
constexpr int kFullFirstMessages = 2000;                 // per route: twice the records' count
constexpr std::size_t kFullFirstMessage = (64u << 10);   // the stand-in's limit on a first message
constexpr int kBodies = 16;                              // to a phones' route
constexpr int kForeignBodies = 8;                        // for another site's Host
constexpr std::uint64_t kBody = 80ull << 20;             // the phones' body limit
constexpr int kPageBodies = 16;                          // a web page's uploads
constexpr int kServedBodies = 4;                         // uploads with the credential, for comparison
constexpr int kAtOnce = 64;                              // connections a flooding child keeps open at once
constexpr auto kLateHeader = 8s;                         // within the stand-in's request time limit (10 s)
constexpr uid_t kNobody = 65534;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A loopback connection to `port`; -1 when none.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_all(int fd, const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}
bool send_all(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

// Reads until `fd` holds a whole answer header (or ends, or `limit` passes); what came.
std::string read_header(int fd, std::chrono::milliseconds limit = 30000ms) {
  std::string out;
  for (auto end = Clock::now() + limit; out.find("\r\n\r\n") == std::string::npos;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string upgrade(std::uint16_t port, const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers +
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The header of a client's text frame of `size` bytes, masked with a zero key (its bytes go as they are).
std::string frame_header(std::uint64_t size) {
  std::string h = "\x81";
  if (size < 126) {
    h += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    h += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
  }
  h.append(4, '\0');
  return h;
}

// A wrong credential, padded with blanks to `size` bytes (at least its own length).
std::string wrong_authentication(std::size_t size) {
  std::string text = R"({"type":"authenticate","token":"wrong","runs":[]})";
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

// Runs `work` in a child process that acts as uid 65534; waits for it. Whether it ran and ended well.
bool as_nobody(const std::function<bool()>& work) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(1);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A stand-in process as `scripts/run` starts it, on a free port, with its own data folder; ended with it.
class Standin {
 public:
  Standin() : dir_(fs::temp_directory_path() / ("standin-flood-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "chat");
    std::ofstream(dir_ / "chat" / "index.html") << "<p>chat</p>";
    // A port of its own: bound once to learn a free one.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::close(probe);
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_ / "gateway.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::setenv("QEL_HTTP_ADDR", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      ::setenv("QEL_ORVANE_STATE", dir_.c_str(), 1);
      ::setenv("QEL_CHAT_DIR", (dir_ / "chat").c_str(), 1);
      ::setenv("QEL_STANDIN_FLAGS", "--migrations=0 --token=the-credential", 1);
      ::unsetenv("QEL_STANDIN_KEY_FILE");
      ::execl(QEL_STANDIN, QEL_STANDIN, "orvane", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (auto end = Clock::now() + 60s; Clock::now() < end && !healthy(1000ms);) std::this_thread::sleep_for(50ms);
  }
  ~Standin() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }

  // Whether the owner's /healthz is answered 200 within `limit`.
  bool healthy(std::chrono::milliseconds limit) const {
    int fd = connect_to(port_);
    if (fd < 0) return false;
    send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    bool ok = read_header(fd, limit).starts_with("HTTP/1.1 200");
    ::close(fd);
    return ok;
  }

  // A line of the stand-in's /proc status, in MB.
  double status_mb(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(field)) return std::atof(line.c_str() + std::string(field).size() + 1) / 1024;
    return 0;
  }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Opens `count` connections, `kAtOnce` at a time, each with `open` (given the connection; false: it failed), then
// waits for the stand-in's answer on each. How many opened well.
int in_batches(std::uint16_t port, int count, const std::function<bool(int)>& open) {
  int good = 0;
  for (int done = 0; done < count;) {
    std::vector<int> batch;
    for (; done < count && static_cast<int>(batch.size()) < kAtOnce; ++done) {
      int fd = connect_to(port);
      if (fd < 0) continue;
      if (open(fd)) ++good;
      batch.push_back(fd);
    }
    // The stand-in's answer (a Close frame, its end): then the connection is left, without a Close in reply.
    for (int fd : batch) {
      char sink[65536];
      pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, 30000) > 0) (void)::recv(fd, sink, sizeof sink, 0);
      ::close(fd);
    }
  }
  return good;
}

void report_memory(const char* what, double before, const Standin& g) {
  const double peak = g.status_mb("VmHWM:"), after = g.status_mb("VmRSS:");
  std::printf("%-62s before %6.1f MB  peak %6.1f MB (+%5.1f)  after %6.1f MB\n", what, before, peak, peak - before,
              after);
}

void refused_links() {
  Standin g;
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) std::exit(2);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(1);
    std::vector<int> held;
    int upgraded = 0;
    const std::string text = wrong_authentication(0);
    for (int i = 0; i < kRefusedLinks; ++i) {
      int fd = connect_to(g.port());
      if (fd < 0) continue;
      held.push_back(fd);
      send_all(fd, upgrade(g.port(), "/v1/link"));
      if (read_header(fd).starts_with("HTTP/1.1 101")) ++upgraded;
      send_all(fd, frame_header(text.size()) + text);
    }
    std::string count = std::to_string(upgraded) + "\n";
    (void)::write(ready[1], count.data(), count.size());
    char c;
    (void)::read(release[0], &c, 1);  // held, silent, until the owner is done
    _exit(0);
  }
  char buffer[32] = {};
  (void)::read(ready[0], buffer, sizeof buffer - 1);
  const auto asked = Clock::now();
  const bool answered = g.healthy(60000ms);
  const double waited = seconds(Clock::now() - asked);
  std::printf("1. %d refused link sockets held by uid 65534 (upgraded: %d): the owner's /healthz %s after %.1f s\n",
              kRefusedLinks, std::atoi(buffer), answered ? "answered" : "NOT answered", waited);
  (void)::write(release[1], "x", 1);
  ::waitpid(child, nullptr, 0);
}

void first_messages() {
  Standin g;
  const double before = g.status_mb("VmRSS:");
  const std::uint16_t port = g.port();
  as_nobody([port] {
    const std::string large = wrong_authentication(kLargeFirstMessage);
    for (const char* target : {"/v1/link", "/v1/link/stream?ticket=x"}) {
      in_batches(port, kLargeFirstMessages, [&](int fd) {
        send_all(fd, upgrade(port, target));
        if (!read_header(fd).starts_with("HTTP/1.1 101")) return false;
        return send_all(fd, frame_header(large.size()) + large);
      });
    }
    return true;
  });
  report_memory("2a. 12+12 first messages of 15 MiB (link, stream), uid 65534", before, g);
  // A web page in the person's browser connects as the person: from this process, the stand-in's own user.
  int refused = in_batches(port, kLargeFirstMessages, [&](int fd) {
    send_all(fd, upgrade(port, "/v1/ws", "Origin: https://evil.example\r\n"));
    return read_header(fd).starts_with("HTTP/1.1 403");
  });
  refused += in_batches(port, kLargeFirstMessages, [&](int fd) {
    send_all(fd, upgrade(port, "/v1/link", "Origin: https://evil.example\r\n"));
    return read_header(fd).starts_with("HTTP/1.1 403");
  });
  std::printf("2b. upgrades with a web page's Origin (/v1/ws, /v1/link): %d of %d refused with 403\n", refused,
              2 * kLargeFirstMessages);
  as_nobody([port] {
    const std::string full = wrong_authentication(kFullFirstMessage);
    for (const char* target : {"/v1/link", "/v1/link/stream?ticket=x"}) {
      in_batches(port, kFullFirstMessages, [&](int fd) {
        send_all(fd, upgrade(port, target));
        if (!read_header(fd).starts_with("HTTP/1.1 101")) return false;
        return send_all(fd, frame_header(full.size()) + full);
      });
    }
    return true;
  });
  report_memory("2c. and 2000+2000 first messages of 64 KiB (records full)", before, g);
}

// Sends `head` (a request's header section, which declares kBody bytes of body) and then the body, on a
// connection of its own; the status line of the answer, "" when none came.
std::string post_body(std::uint16_t port, const std::string& head) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, head);
  std::vector<char> chunk(1 << 20, ' ');
  for (std::uint64_t sent = 0; sent < kBody && send_all(fd, chunk.data(), chunk.size()); sent += chunk.size()) {
  }
  std::string answer = read_header(fd);
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Runs post_body() for each of `heads` at once, each on a thread of its own; the status lines.
std::vector<std::string> post_bodies(std::uint16_t port, const std::vector<std::string>& heads) {
  std::vector<std::string> statuses(heads.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < heads.size(); ++i)
    senders.emplace_back([&, i] { statuses[i] = post_body(port, heads[i]); });
  for (auto& t : senders) t.join();
  return statuses;
}

// How many of `lines` begin with `prefix`.
int counted(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

void bodies() {
  Standin g;
  const double before = g.status_mb("VmRSS:");
  const std::uint16_t port = g.port();
  as_nobody([port] {
    std::vector<std::string> heads;
    for (int i = 0; i < kBodies + kForeignBodies; ++i) {
      std::string host = i >= kBodies ? "evil.example:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
      heads.push_back("POST /v1/echo HTTP/1.1\r\nHost: " + host +
                      "\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(kBody) + "\r\n\r\n");
    }
    post_bodies(port, heads);
    return true;
  });
  report_memory("3. 16 bodies of 80 MiB to /v1/echo + 8 for Host evil.example", before, g);
}

// The header section of an upload of kBody bytes to /v1/chat/uploads from this user, with `lines` (each ending in
// CR LF) for its Origin or credential.
std::string upload(std::uint16_t port, const std::string& lines) {
  return "POST /v1/chat/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + lines +
         "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
}

void page_bodies() {
  struct Flood {
    const char* name;
    std::string lines;
  } floods[] = {
      {"4a. 16 uploads of 80 MiB, Origin evil.example, no credential", "Origin: https://evil.example\r\n"},
      {"4b. 16 uploads of 80 MiB, Bearer not-the-token, no Origin", "Authorization: Bearer not-the-token\r\n"},
  };
  for (const auto& flood : floods) {
    Standin g;
    const double before = g.status_mb("VmRSS:");
    const auto began = Clock::now();
    auto statuses = post_bodies(g.port(), std::vector<std::string>(kPageBodies, upload(g.port(), flood.lines)));
    const double took = seconds(Clock::now() - began);
    report_memory(flood.name, before, g);
    const int forbidden = counted(statuses, "HTTP/1.1 403"), unauthorized = counted(statuses, "HTTP/1.1 401");
    const int none = static_cast<int>(std::count(statuses.begin(), statuses.end(), ""));
    std::printf("    answers: %d x 403, %d x 401, %d other, %d none; all sent and answered in %.1f s\n", forbidden,
                unauthorized, kPageBodies - forbidden - unauthorized - none, none, took);
  }
  // For comparison, uploads that are served: the phones' own, with the credential; each body is read whole.
  Standin g;
  const double before = g.status_mb("VmRSS:");
  auto statuses = post_bodies(
      g.port(), std::vector<std::string>(kServedBodies, upload(g.port(), "Authorization: Bearer the-credential\r\n")));
  report_memory("4c. and 4 uploads of 80 MiB with the credential (served)", before, g);
  std::printf("    answers: %d x 200 of %d\n", counted(statuses, "HTTP/1.1 200"), kServedBodies);
}

void slow_refused_bodies() {
  Standin g;
  const std::string head = upload(g.port(), "Origin: https://evil.example\r\n");
  std::vector<int> held;
  for (int i = 0; i < kRefusedLinks; ++i) {
    int fd = connect_to(g.port());
    if (fd < 0) continue;
    held.push_back(fd);
    send_all(fd, head.substr(0, head.size() - 2));
  }
  bool answered = false;
  double waited = 0;
  std::thread owner([&] {
    const auto asked = Clock::now();
    answered = g.healthy(60000ms);
    waited = seconds(Clock::now() - asked);
  });
  std::this_thread::sleep_for(kLateHeader);
  for (int fd : held) send_all(fd, "\r\n");
  owner.join();
  std::printf("5. %zu requests with a page's Origin, header ended after %.0f s, no body: the owner's /healthz %s after "
              "%.1f s\n",
              held.size(), seconds(kLateHeader), answered ? "answered" : "NOT answered", waited);
  for (int fd : held) ::close(fd);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "standin_flood_bench: must run as root (the floods run as uid 65534)\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  refused_links();
  first_messages();
  bodies();
  page_bodies();
  slow_refused_bodies();
  return 0;
}
