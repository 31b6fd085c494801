// A phone request's round trip through the stand-in relay (phone → relay → this computer's session → the
// stand-in gateway and back), and the throughput of a large streamed answer and of a download, each beside its
// floor from the same run: the same messages, made before the clock starts, handed straight to the session's
// writer and so sealed and carried phone-ward over the same relay path without the gateway and the forwarder.
// The share of the floor is the figure to read on a shared machine; absolute rates move with the load.
// With `flood`, the floods of a paired phone that reads nothing: requests refused with 4 MiB paths, requests whose
// 1 MiB answers it does not read, and the same with 1 MiB request bodies. Each runs in a pair of fresh processes:
// the program's side of the rig (remote state, sessions) in one, the outside world (the stand-in relay, the phone
// and the stand-in gateway, which is a process of its own beside the real program too) in the other, so that what
// they hold is not counted as the program's. Prints the program's resident memory before and at its peak; the exit
// status is 1 when a peak passed its start by more than 64 MB. The writer queue holds the program's own limit
// (remote::kWriterQueueBytes) unless told otherwise; with `seconds` each flood runs at least that long.
// With `slow`, a table of requests the gateway holds or writes slowly, one row after the other, each with a program
// side, relay, gateway (shared/remote/testing/slow_gateway.h) and phone of its own. In each row the phone follows two
// streams, each getting 50 events a second for `stream seconds` (30). Four rows send voice notes back to back to
// /v1/chat/transcribe (one of 6 MiB; two of 6 MiB; 6 MiB then 10 MiB; three of 6 MiB), which the gateway holds
// `hold seconds` (20) each from when it has read the note; once the notes are held (5 s at most) the phone asks
// GET /v1/meta (4 MiB with Content-Length), GET /v1/chat/chats (small, chunked) and GET /v1/setup (small), 2 s later
// POST /v1/chat/cancel and 4 s later drops the second stream. Two rows instead ask POST /v1/chat/history, which the
// gateway answers with 12 MiB and a Content-Length, or 18 MiB chunked, written in ten parts over 10 s; once the first
// part has gone the phone asks the chunked and the small request. A row prints the largest gap between the first
// stream's events (from when the gateway starts sending them), each answer's time from its request's send, the time
// until the gateway saw the drop and the cancel, and each voice note's reply (timed from the gateway's answer to it)
// or failure (timed from the note's end); beneath it, what else there is to know (failures' reasons, a note that
// reached the gateway more than 3 s after its end, events that never came). A row keeps to what must hold when the
// gap is at most 2 s, the three answers each within 3 s, the large answer within 13 s, the drop and the cancel within
// 1 s, and each note's reply within 3 s of the gateway's answer, or its failure within 3 s of its end or of a
// gateway's answer; the exit status is 1 when a row does not. `row` runs only that row (1 to 6).
// With `notes`, a phone that sends `count` (20) voice notes of `MiB` (6) back to back without waiting for answers,
// which the gateway holds, in the two processes of `flood`: prints the program's resident memory before and at its
// peak while the notes are held and over the whole run, which ends once the gateway has let every note go and each
// has its answer; and how many notes got a reply, how many failed (with the first failure's text). The exit status is
// 1 when the peak passed its start by more than `bound MB` (kStatedMiB.all unless given) or a note got no answer.
// With `bounds`, each way a phone or a faulty gateway (bench/faulty_gateway.h) could make a session hold more than
// docs/phones-and-relay.md states, as its own row in the two processes of `flood`: (a) 32 uploads pending with 1 MiB
// names and types; (b) 40 uploads of 4 MiB dropped before their end beside an open stream, then GET /v1/meta and a
// 6 MiB voice note; (c) 32 request bodies of 1e14s (written again 3.6 times as long) held by the gateway, then one as
// large as a message carries; (d) a streamed event that never ends (320 MiB); (e) 32 answers of 1e14s, every other
// one chunked, to a phone that reads nothing; (f) a 24 MiB voice note held while chat turns and cancels are sent;
// (g) a late 401: a note held with the token before, its 401 2 s after another request's brought the fresh one;
// (h) a to g at once, the phone reading nothing; (i) one message of 31.5 MB of empty objects, refused once read. A row
// prints the program's peak over its start beside the stated worst case, and what the phone heard (refusals with
// their reasons, answers with their times); the exit status is 1 when a row passes its stated worst case.
// Prints figures; not a test.
// Usage: build/bench/phone_bench [rounds] [MB] [runs]
//        build/bench/phone_bench flood [refused|answers|bodies|all] [writer queue MiB] [seconds]
//        build/bench/phone_bench slow [hold seconds] [stream seconds] [row]
//        build/bench/phone_bench notes [count] [MiB] [bound MB]
//        build/bench/phone_bench bounds [a|b|c|d|e|f|g|h|i|all]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/faulty_gateway.h"
#include "bench/phone_rig.h"
#include "shared/remote/testing/slow_gateway.h"
#include "peers/gateway/phone_side.h"
#include "peers/phone/phone.h"
#include "peers/relay/relay.h"
#include "base/kit/text.h"
#include "base/runtime/allocator.h"
#include "base/runtime/runtime.h"
#include "base/runtime/time.h"

namespace {
using Clock = std::chrono::steady_clock;
using remote::ToPhone;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Requests with ids from here on are answered by the floor's forwarder, which only queues `floor_messages`.
constexpr std::uint64_t kFloorIds = 1u << 30;

// What the floor's forwarder queues for the next floor request, made before the clock starts.
std::vector<ToPhone> floor_messages;

runtime::Awaitable<void> floor_forwarder(remote::ForwardOrder order) {
  std::vector<ToPhone> messages = std::move(floor_messages);
  for (ToPhone& message : messages) {
    std::visit([&](auto& m) {
      if constexpr (requires { m.id; }) m.id = order.id;
    }, message);
    if (!co_await remote::tell(order.writer, message)) break;  // its text is written here, as a forwarder writes it
  }
  (void)order.finished.send(remote::RequestEnd{order.id, order.generation});
}

// The file bytes a "bytes" message carries.
std::size_t decoded_size(const std::string& base64) {
  std::size_t n = base64.size() / 4 * 3;
  if (!base64.empty() && base64.back() == '=') --n;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --n;
  return n;
}

// Sends `request` and reads the answer to its end; the bytes it carried (event payloads or file bytes) per second.
double carried_mb_per_s(runtime::Executor ex, phone_standin::Phone& phone, json::Value request) {
  std::size_t bytes = 0;
  auto start = Clock::now();
  runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
    (void)co_await phone.send(std::move(request));
    for (;;) {
      auto m = co_await phone.next();
      if (!m) break;
      const std::string& t = (*m)["t"].get_ref<const std::string&>();
      if (t == "event") bytes += (*m)["data"]["p"].get_ref<const std::string&>().size();
      if (t == "bytes") bytes += decoded_size((*m)["data"].get_ref<const std::string&>());
      if (t == "done") break;
      if (t != "event" && t != "bytes" && t != "opened") {
        std::fprintf(stderr, "unexpected answer: %s\n", json::write(*m).c_str());
        std::exit(1);
      }
    }
  }());
  double secs = ms_since(start) / 1000;
  return bytes / 1e6 / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floods.

// How far a peak may pass the start of its flood, in kB.
constexpr long kFloodAllowanceKb = 64 * 1024;

// What the program's process and the world's process share: an anonymous shared mapping made before the fork.
struct Shared {
  std::atomic<int> relay_port{0};       // set by the world once its relay listens
  std::atomic<int> gateway_port{0};     // likewise for its gateway
  std::atomic<bool> registered{false};  // set by the program once its relay task has registered
  std::atomic<bool> admitted{false};    // set by the world once its phone has heard `ready`
  std::atomic<int> sent{0};             // messages the phone has sent
  std::atomic<bool> stop{false};        // set by the program once the flood is over
};

// Waits until `done` holds, at most a minute; whether it held.
bool wait_until(const std::function<bool()>& done) {
  for (auto end = Clock::now() + std::chrono::minutes(1); Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

handshake::Identity computer_identity() { return handshake::identity_from_seed(handshake::Seed{3}); }
handshake::Identity phone_identity() { return handshake::identity_from_seed(handshake::Seed{9}); }

// A flood: the messages the phone sends, how far apart, and what the program's gateway is told first.
struct Flood {
  std::size_t writer_bytes;  // what the session's writer queue holds at most
  std::chrono::seconds least;  // how long the flood runs at least
  const char* name;
  const char* what;
  int count;
  std::chrono::milliseconds pause;
  std::function<json::Value(std::uint64_t)> message;
  std::function<void(standin::Server&)> prepare;
};

// Sends `count` messages made by `message`, `pause` apart, counting them in `sent`; ends at the first that fails.
runtime::Awaitable<void> send_all(phone_standin::Phone& phone, const Flood& flood, std::atomic<int>& sent) {
  for (int i = 0; i < flood.count; ++i) {
    if (!co_await phone.send(flood.message(i))) co_return;
    ++sent;
    if (flood.pause.count() > 0) co_await runtime::sleep(flood.pause);
  }
}

// The world's process of a pair up to the phone's admission: the stand-in relay and the paired phone.
struct WorldProcess {
  // Tells the program where the relay and the gateway (at `gateway_port`) listen, waits until it has registered,
  // connects the phone through the relay and waits for its `ready`: whether it was admitted.
  bool admit(Shared& shared, std::uint16_t gateway_port) {
    shared.gateway_port = gateway_port;
    shared.relay_port = relay.port();
    if (!wait_until([&] { return shared.registered.load(); })) return false;
    const bool ready = runtime::block_on(runtime.executor(), [&]() -> runtime::Awaitable<bool> {
      if (!co_await phone.connect(phone_standin::phone_url(relay.url(), handshake::relay_id(computer_identity()))))
        co_return false;
      auto ready = co_await phone.next();
      co_return ready && (*ready)["t"] == "ready";
    }());
    shared.admitted = ready;
    return ready;
  }

  relay_standin::Relay relay;
  runtime::Runtime runtime{2};
  phone_standin::Phone phone{phone_identity()};
};

// Keeps the bench's phone among the program side's paired phones.
void remember_phone(phone_rig::ProgramSide& program) {
  const auto key = phone_identity().public_key();
  (void)program.state()->phones().remember(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                                           "Bench phone", "android");
}

// The world's process: the stand-in relay, the stand-in gateway and the paired phone, which is admitted and then
// floods the computer
// until the program says stop.
int world(Shared& shared, const Flood& flood) {
  std::unique_ptr<standin::Server> gateway = phone_rig::start_gateway();
  flood.prepare(*gateway);
  WorldProcess world;
  if (!world.admit(shared, gateway->port())) return 1;
  auto sending = runtime::spawn(world.runtime.executor(), send_all(world.phone, flood, shared.sent));
  (void)wait_until([&] { return shared.stop.load(); });
  sending.cancel();
  (void)runtime::block_on(world.runtime.executor(), sending.join());
  return 0;
}

// The program's process of a pair up to the phone's admission: its side of the rig, with the world's relay and
// gateway and the phone already paired.
struct ProgramProcess {
  explicit ProgramProcess(const Shared& shared)
      : program(runtime.executor(), "ws://127.0.0.1:" + std::to_string(shared.relay_port.load()),
                static_cast<std::uint16_t>(shared.gateway_port.load())) {
    remember_phone(program);
  }
  // Starts the phone sessions with `hooks`, tells the world, and waits for its phone's admission: whether it came.
  bool admit(Shared& shared, remote::SessionHooks hooks = {}) {
    program.start(std::move(hooks));
    shared.registered = true;
    return wait_until([&] { return shared.admitted.load(); });
  }

  runtime::Runtime runtime{4};
  phone_rig::ProgramSide program;
};

// The program's resident memory from its construction on: its size then (VmRSS) and its peak (VmHWM, restarted
// then) as look() last saw it, with when that last grew by more than 512 kB.
struct Peak {
  Peak() : before((phone_rig::reset_peak(), phone_rig::status_kb("VmRSS"))), peak(before) {}
  // Looks at the peak now: whether it grew.
  bool look() {
    const long now = phone_rig::status_kb("VmHWM");
    if (now <= peak + 512) return false;
    peak = now;
    grew = Clock::now();
    return true;
  }
  // The peak's growth since the start, in kB, once looked at a last time.
  long over() {
    peak = std::max(peak, phone_rig::status_kb("VmHWM"));
    return peak - before;
  }

  const Clock::time_point start = Clock::now();
  const long before;  // kB
  long peak;          // kB
  Clock::time_point grew = start;
};

// The program's process: its side of the rig with the phone already paired, and the phone's session. Ends the flood
// once it has run its least time, the session holds off the phone's frames (its writer queue is full) or the phone
// has sent everything, and the peak has not grown for two seconds; at most after two minutes past its least time.
// Whether the peak stayed within kFloodAllowanceKb of the start.
bool program(Shared& shared, const Flood& flood) {
  if (!wait_until([&] { return shared.relay_port > 0; })) return false;
  ProgramProcess process(shared);
  auto paused = std::make_shared<std::atomic<int>>(0);
  remote::SessionHooks hooks;
  hooks.paused = [paused] { ++*paused; };
  hooks.limits.writer_bytes = flood.writer_bytes;
  if (!process.admit(shared, std::move(hooks))) return false;

  Peak peak;
  for (auto end = peak.start + flood.least + std::chrono::minutes(2); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak.look();
    bool over = (*paused > 0 || shared.sent == flood.count) && Clock::now() - peak.start >= flood.least;
    if (over && Clock::now() - peak.grew > std::chrono::seconds(2)) break;
  }
  const long over = peak.over();
  std::printf("%s: %d of %d sent in %.1f s, the session %s\n  resident memory: %.1f MB before, %.1f MB at the peak "
              "(%+.1f MB, last grown %.1f s in), %.1f MB at the end\n",
              flood.what, shared.sent.load(), flood.count, ms_since(peak.start) / 1000,
              *paused > 0 ? "holding off the phone's frames" : "taking every frame", peak.before / 1024.0,
              peak.peak / 1024.0, over / 1024.0, std::chrono::duration<double>(peak.grew - peak.start).count(),
              phone_rig::status_kb("VmRSS") / 1024.0);
  shared.stop = true;
  return over <= kFloodAllowanceKb;
}

// Runs `world` in a child process and `program` in this one, sharing an `S` (a Shared and more) in an anonymous
// shared mapping made before the fork; tells the world to stop once `program` has returned. Whether `program` said
// its side kept to what must hold and the world ended with 0.
template <class S>
bool in_two_processes(const std::function<int(S&)>& world, const std::function<bool(S&)>& program) {
  void* memory = mmap(nullptr, sizeof(S), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  S& shared = *new (memory) S;
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) _exit(world(shared));
  bool kept = program(shared);
  shared.stop = true;
  int status = 0;
  waitpid(child, &status, 0);
  return kept && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `run` in a child process of its own, so that it starts from no memory an earlier one left: whether it said
// what it ran kept to what must hold.
bool in_fresh_process(const std::function<bool()>& run) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    const bool kept = run();
    std::fflush(stdout);
    _exit(kept ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One flood: the world in a process of its own beside the program's.
bool run_flood(const Flood& flood) {
  return in_two_processes<Shared>([&](Shared& shared) { return world(shared, flood); },
                                  [&](Shared& shared) { return program(shared, flood); });
}

// The floods named by `only` (every one when "all"), each from a fresh process: neither starts from memory the other
// left; the sessions' writer queues hold at most `writer_bytes`, and each flood runs at least `least`.
int floods(std::string_view only, std::size_t writer_bytes, std::chrono::seconds least) {
  const std::string path = "/v1/" + std::string(4 << 20, 'x');
  const std::string text(1 << 20, 't');
  auto answer_each_with_a_mebibyte = [](standin::Server& gateway) {
    standin::CannedAnswer answer{200, "{\"p\":\"" + std::string(1 << 20, 'a') + "\"}"};
    answer.times = 1000000;
    gateway.phones().answer_next(std::move(answer));
  };
  const Flood all[] = {
      // Requests refused for their 4 MiB path, each refusal quoting the start of it.
      {writer_bytes, least, "refused", "refused requests with 4 MiB paths", 400, std::chrono::milliseconds(0),
       [&path](std::uint64_t id) {
         return json::Value{{"t", "request"}, {"id", id}, {"method", "GET"}, {"path", path}};
       },
       [](standin::Server&) {}},
      // Allowed requests, 10 ms apart so that the gateway answers most before the next comes (past the session's
      // limit of running requests they would be refused instead), each answered with 1 MiB of JSON.
      {writer_bytes, least, "answers", "allowed requests with 1 MiB answers", 600, std::chrono::milliseconds(10),
       [](std::uint64_t id) {
         return json::Value{{"t", "request"}, {"id", id}, {"method", "GET"}, {"path", "/v1/meta"}};
       },
       answer_each_with_a_mebibyte},
      // The same with a 1 MiB body in each request, as many as 60 s of them take.
      {writer_bytes, least, "bodies", "allowed requests with 1 MiB bodies and 1 MiB answers", 6000,
       std::chrono::milliseconds(10),
       [&text](std::uint64_t id) {
         return json::Value{{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/say"},
                            {"body", {{"text", text}}}};
       },
       answer_each_with_a_mebibyte},
  };
  std::printf("floods from a paired phone that reads nothing, writer queue of %zu MiB:\n", writer_bytes >> 20);
  std::fflush(stdout);
  bool all_within = true;
  for (const Flood& flood : all) {
    if (only != "all" && only != flood.name) continue;
    if (only != "all") return run_flood(flood) ? 0 : 1;  // in this process: a heap profiler sees the program
    all_within = in_fresh_process([&] { return run_flood(flood); }) && all_within;
  }
  std::printf("each peak within 64 MB of its start: %s\n", all_within ? "yes" : "no");
  return all_within ? 0 : 1;
}

// The slow table and the held voice notes.

// Request ids of the slow table: the stream whose gaps are measured, the stream dropped, the small requests, the
// large answer, and the voice notes from kFirstNote on.
constexpr std::uint64_t kMeasuredStream = 1, kDroppedStream = 2, kMeta = 3, kChats = 4, kSetup = 5, kCancel = 6,
                        kLarge = 7, kFirstNote = 100;

// What must hold in every row, in seconds.
constexpr double kMostGap = 2;        // between two events of the stream
constexpr double kMostAnswer = 3;     // the 4 MiB answer, the chunked one, the small request; a note's answer
constexpr double kMostLarge = 13;     // the large answer written over 10 s
constexpr double kMostActedOn = 1;    // the drop and the cancel, until the gateway sees them
constexpr int kLargePieces = 10;      // the large answer is written in this many parts, one a second
constexpr auto kTick = std::chrono::milliseconds(20);  // 50 events a second

// A row: voice notes the gateway holds, sent back to back, or a large answer it writes over 10 s.
struct SlowRow {
  const char* what;
  std::vector<std::size_t> notes_mib;
  std::size_t large_bytes = 0;  // POST /v1/chat/history answered with this many bytes (0: not asked)
  bool large_chunked = false;
};

// A message the phone heard, with when it came.
struct HeardMessage {
  Clock::time_point at;
  json::Value message;
};

// Everything the phone hears, filled by listen() on the runtime and read by the bench's thread.
class Heard {
 public:
  void add(json::Value message) {
    std::lock_guard lock(mu_);
    heard_.push_back({Clock::now(), std::move(message)});
  }
  // The first message of kind `t` about request `id`.
  std::optional<HeardMessage> first(std::string_view t, std::uint64_t id) const {
    std::lock_guard lock(mu_);
    for (const HeardMessage& h : heard_)
      if (is(h.message, t, id)) return h;
    return std::nullopt;
  }
  // The request's answer: its first "reply", "opened" or "failed".
  std::optional<HeardMessage> answer(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    for (const HeardMessage& h : heard_)
      if (is(h.message, "reply", id) || is(h.message, "opened", id) || is(h.message, "failed", id)) return h;
    return std::nullopt;
  }
  // How many messages have come.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return heard_.size();
  }
  // When each event of stream `id` came, in order.
  std::vector<Clock::time_point> events(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> at;
    for (const HeardMessage& h : heard_)
      if (is(h.message, "event", id)) at.push_back(h.at);
    return at;
  }

 private:
  static bool is(const json::Value& m, std::string_view t, std::uint64_t id) {
    auto kind = m.find("t");
    auto about = m.find("id");
    return kind != m.end() && *kind == t && about != m.end() && *about == id;
  }
  mutable std::mutex mu_;  // guards heard_
  std::vector<HeardMessage> heard_;
};

// Puts everything the phone hears into `heard` until its connection ends; awaited before they go.
runtime::Awaitable<void> listen(phone_standin::Phone& phone, Heard& heard) {
  for (;;) {
    auto m = co_await phone.next();
    if (!m) co_return;
    heard.add(std::move(*m));
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits until `done` holds, at most `most`; whether it held.
bool wait_for(const std::function<bool()>& done, Clock::duration most) {
  for (auto end = Clock::now() + most;; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
  }
}

// Pairs `phone` with the program's side through the relay.
void pair_phone(runtime::Executor ex, phone_rig::ProgramSide& program, phone_standin::Phone& phone) {
  auto target = phone_standin::scan(program.state()->pair_start().value().code).value();
  runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
    (void)co_await phone.connect(target.phone_url, target.token);
    auto pin = co_await phone.next();
    (void)program.state()->pair_pin((*pin)["pin"].get<std::string>());
    (void)co_await phone.next();  // paired
  }());
}

json::Value attach(std::uint64_t id) {
  return {{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/attach"}, {"body", {{"chat", "x"}}}};
}

// One request's answer as a column: its time from `sent` when it is the right reply, "f" and the time when it
// failed, "none" without one; `why` gets a line for anything but the right reply. Whether it came right within
// `most`.
bool answer_figure(const Heard& heard, std::uint64_t id, Clock::time_point sent, double most, const char* name,
                   const std::function<bool(const json::Value&)>& right, std::string& column,
                   std::vector<std::string>& why) {
  char text[64];
  auto a = heard.answer(id);
  if (!a) {
    column = "none";
    why.push_back(std::string(name) + ": no answer");
    return false;
  }
  const double s = seconds(a->at - sent);
  if (a->message["t"] == "failed") {
    std::snprintf(text, sizeof text, "f %.2f", s);
    column = text;
    why.push_back(std::string(name) + ": failed after " + text + " s: " +
                  a->message.value("reason", std::string("(no reason)")));
    return false;
  }
  std::snprintf(text, sizeof text, "%.2f", s);
  column = text;
  if (a->message.value("status", 0) != 200 || !a->message.contains("body") || !right(a->message["body"])) {
    why.push_back(std::string(name) + ": not the gateway's answer: " +
                  kit::cut_with_ellipsis(json::write(a->message), 200));
    return false;
  }
  return s <= most;
}

// One row of the slow table, on a program side, relay, gateway and phone of its own: prints its line (and a line
// for anything odd) and says whether it kept to what must hold.
bool slow_row(int number, const SlowRow& row, std::chrono::seconds hold, std::chrono::seconds stream) {
  runtime::Runtime runtime(4);
  auto ex = runtime.executor();
  relay_standin::Relay relay;
  remote::testing::SlowGateway gateway(4 << 20);
  if (row.large_bytes > 0) gateway.large_answer(row.large_bytes, row.large_chunked, kLargePieces);
  phone_rig::ProgramSide program(ex, relay.url(), gateway.port());
  program.start();
  phone_standin::Phone phone(phone_identity());
  pair_phone(ex, program, phone);
  Heard heard;
  auto listening = runtime::spawn(ex, listen(phone, heard));
  std::vector<std::string> why;  // lines printed below the row
  // Sends `message` unless an earlier send could not go within a minute (the phone's socket stayed full); when it
  // was started.
  bool stuck = false;
  auto send = [&](json::Value message) {
    const auto at = Clock::now();
    if (!stuck && !runtime::block_on(ex, runtime::timeout(std::chrono::minutes(1), phone.send(std::move(message))))) {
      stuck = true;
      why.push_back("a message could not be sent within a minute; what followed it was not sent");
    }
    return at;
  };

  send(attach(kMeasuredStream));
  send(attach(kDroppedStream));
  if (!wait_for([&] { return heard.first("opened", kMeasuredStream) && heard.first("opened", kDroppedStream); },
                std::chrono::seconds(30))) {
    std::printf("%d %-44s the streams did not open\n", number, row.what);
    return false;
  }

  // 50 events a second on both streams for `stream`, on a schedule that does not drift.
  std::atomic<bool> stop{false}, ticked{false};
  std::atomic<int> ticks{0};
  const auto ticking_from = Clock::now();
  std::thread ticker([&] {
    for (auto at = ticking_from + kTick; at <= ticking_from + stream && !stop; at += kTick) {
      std::this_thread::sleep_until(at);
      gateway.event();
      ++ticks;
    }
    ticked = true;
  });

  // Watches the gateway every 2 ms: lets each held voice note answer `hold` after it was held (in the order they
  // were held, which release_one() keeps), and notes when the cancel and the dropped stream's end reach it.
  std::mutex mu;  // guards the three that follow
  std::vector<Clock::time_point> held_at, released_at;
  std::optional<Clock::time_point> cancel_seen, drop_seen;
  std::thread watcher([&] {
    while (!stop) {
      {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        while (held_at.size() < static_cast<std::size_t>(gateway.transcriptions_held())) held_at.push_back(now);
        if (released_at.size() < held_at.size() && now >= held_at[released_at.size()] + hold) {
          gateway.release_one();
          released_at.push_back(Clock::now());
        }
        if (!cancel_seen && gateway.cancels() > 0) cancel_seen = now;
        if (!drop_seen && gateway.streams_closed() > 0) drop_seen = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<Clock::time_point> note_ends;
  std::optional<Clock::time_point> meta_sent, chats_sent, setup_sent, cancel_sent, drop_sent, large_sent;
  std::thread pacer;
  int held_when_asked = 0;
  if (!row.notes_mib.empty()) {
    std::string voice;
    for (std::size_t i = 0; i < row.notes_mib.size(); ++i) {
      const std::uint64_t id = kFirstNote + i;
      voice.assign(row.notes_mib[i] << 20, 'v');
      send({{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/transcribe"},
            {"body", {{"name", "note" + std::to_string(i + 1) + ".m4a"}, {"type", "audio/mp4"}}}});
      for (std::size_t at = 0; at < voice.size(); at += 1 << 20)
        send({{"t", "chunk"}, {"id", id}, {"data", kit::base64_encode(std::string_view(voice).substr(at, 1 << 20))}});
      note_ends.push_back(send({{"t", "end"}, {"id", id}}));
    }
    const int notes = static_cast<int>(row.notes_mib.size());
    (void)wait_for([&] { return gateway.transcriptions_held() == notes; }, std::chrono::seconds(5));
    held_when_asked = gateway.transcriptions_held();
    const auto asked = Clock::now();
    meta_sent = send({{"t", "request"}, {"id", kMeta}, {"method", "GET"}, {"path", "/v1/meta"}});
    chats_sent = send({{"t", "request"}, {"id", kChats}, {"method", "GET"}, {"path", "/v1/chat/chats"}});
    setup_sent = send({{"t", "request"}, {"id", kSetup}, {"method", "GET"}, {"path", "/v1/setup"}});
    std::this_thread::sleep_until(asked + std::chrono::seconds(2));
    cancel_sent = send({{"t", "request"}, {"id", kCancel}, {"method", "POST"}, {"path", "/v1/chat/cancel"},
                        {"body", json::Value::object()}});
    std::this_thread::sleep_until(asked + std::chrono::seconds(4));
    drop_sent = send({{"t", "drop"}, {"id", kDroppedStream}});
  } else {
    large_sent = send({{"t", "request"}, {"id", kLarge}, {"method", "POST"}, {"path", "/v1/chat/history"},
                       {"body", {{"chat", "x"}}}});
    (void)wait_for([&] { return gateway.large_answers_started() > 0; }, std::chrono::seconds(10));
    const auto started = Clock::now();
    pacer = std::thread([&, started] {
      for (int k = 1; k <= kLargePieces && !stop; ++k) {
        std::this_thread::sleep_until(started + k * std::chrono::milliseconds(10000 / kLargePieces));
        gateway.large_piece();
      }
    });
    (void)wait_for([&] { return gateway.large_pieces_written() > 0; }, std::chrono::seconds(10));
    chats_sent = send({{"t", "request"}, {"id", kChats}, {"method", "GET"}, {"path", "/v1/chat/chats"}});
    setup_sent = send({{"t", "request"}, {"id", kSetup}, {"method", "GET"}, {"path", "/v1/setup"}});
  }

  // Until everything has come (every event, every answer, the cancel and the drop at the gateway), at most until
  // the stream's end, each note's hold and 15 s more.
  const auto most = stream + hold * static_cast<int>(row.notes_mib.size()) + std::chrono::seconds(15);
  (void)wait_for([&] {
    if (!ticked || heard.events(kMeasuredStream).size() < static_cast<std::size_t>(ticks.load())) return false;
    for (std::uint64_t id : {kMeta, kChats, kSetup, kCancel, kLarge}) {
      const bool sent = (id == kMeta && meta_sent) || (id == kChats && chats_sent) || (id == kSetup && setup_sent) ||
                        (id == kCancel && cancel_sent) || (id == kLarge && large_sent);
      if (sent && !heard.answer(id)) return false;
    }
    for (std::size_t i = 0; i < note_ends.size(); ++i)
      if (!heard.answer(kFirstNote + i)) return false;
    std::lock_guard lock(mu);
    return (!cancel_sent || cancel_seen) && (!drop_sent || drop_seen);
  }, most);
  const auto waited = Clock::now();
  stop = true;
  ticker.join();
  watcher.join();
  if (pacer.joinable()) pacer.join();

  bool within = true;
  std::vector<std::string> misses;
  auto miss = [&](bool kept, const char* what) {
    if (!kept) misses.push_back(what);
    within = within && kept;
  };

  // The largest gap between the measured stream's events, from the first tick; to the end of the wait when some
  // never came.
  const std::vector<Clock::time_point> events = heard.events(kMeasuredStream);
  double gap = 0;
  auto previous = ticking_from;
  for (auto at : events) {
    gap = std::max(gap, seconds(at - previous));
    previous = at;
  }
  if (events.size() < static_cast<std::size_t>(ticks.load())) {
    gap = std::max(gap, seconds(waited - previous));
    why.push_back("stream: " + std::to_string(events.size()) + " of " + std::to_string(ticks.load()) +
                  " events came");
  }
  miss(gap <= kMostGap, "gap");

  std::string meta = "-", chats = "-", setup = "-", large = "-", drop = "-", cancel = "-";
  auto is_meta = [](const json::Value& body) {
    return body.is_string() && body.get_ref<const std::string&>().size() == std::size_t{4} << 20;
  };
  auto is_chats = [](const json::Value& body) { return body == json::Value{{"chats", {"c1", "c2"}}}; };
  auto is_setup = [](const json::Value& body) { return body == json::Value{{"setup", true}}; };
  auto is_large = [&](const json::Value& body) {
    return body.is_string() && body.get_ref<const std::string&>().size() == row.large_bytes - 2;
  };
  auto is_empty = [](const json::Value& body) { return body == json::Value::object(); };
  if (meta_sent) miss(answer_figure(heard, kMeta, *meta_sent, kMostAnswer, "GET /v1/meta", is_meta, meta, why), "meta");
  if (chats_sent)
    miss(answer_figure(heard, kChats, *chats_sent, kMostAnswer, "GET /v1/chat/chats", is_chats, chats, why), "chats");
  if (setup_sent)
    miss(answer_figure(heard, kSetup, *setup_sent, kMostAnswer, "GET /v1/setup", is_setup, setup, why), "setup");
  if (large_sent)
    miss(answer_figure(heard, kLarge, *large_sent, kMostLarge, "the large answer", is_large, large, why), "large");
  std::string cancel_answer;  // the phone's answer to the cancel, not timed against a bound
  if (cancel_sent)
    (void)answer_figure(heard, kCancel, *cancel_sent, 1e9, "POST /v1/chat/cancel", is_empty, cancel_answer, why);

  char text[64];  // the threads that wrote what follows have ended
  auto acted_on = [&](std::optional<Clock::time_point> sent, std::optional<Clock::time_point> seen, std::string& column,
                      const char* what) {
    if (!sent) return;
    if (!seen) {
      column = "none";
      miss(false, what);
      return;
    }
    std::snprintf(text, sizeof text, "%.2f", seconds(*seen - *sent));
    column = text;
    miss(seconds(*seen - *sent) <= kMostActedOn, what);
  };
  acted_on(drop_sent, drop_seen, drop, "drop");
  acted_on(cancel_sent, cancel_seen, cancel, "cancel");

  // Each voice note: its reply, timed from the gateway's answer to it (the gateway says which place it held the
  // note in), or its failure, timed from the note's end; a failure counts as at once within kMostAnswer of the
  // note's end or of a gateway's answer.
  std::string notes;
  bool notes_kept = true;
  for (std::size_t i = 0; i < note_ends.size(); ++i) {
    if (!notes.empty()) notes += ", ";
    auto a = heard.answer(kFirstNote + i);
    if (!a) {
      notes += "none";
      why.push_back("note " + std::to_string(i + 1) + ": no answer");
      notes_kept = false;
      continue;
    }
    const json::Value& m = a->message;
    if (m["t"] == "reply") {
      std::size_t place = 0;
      if (m.contains("body") && m["body"].is_object() && m["body"].contains("place") &&
          m["body"]["place"].is_number_unsigned())
        place = m["body"]["place"].get<std::size_t>();
      if (m.value("status", 0) != 200 || place == 0 || place > released_at.size()) {
        notes += "reply ?";
        why.push_back("note " + std::to_string(i + 1) + ": not the gateway's answer: " +
                      kit::cut_with_ellipsis(json::write(m), 200));
        notes_kept = false;
        continue;
      }
      const double s = seconds(a->at - released_at[place - 1]);
      std::snprintf(text, sizeof text, "reply %.2f", s);
      notes += text;
      notes_kept = notes_kept && s <= kMostAnswer;
      // Not a miss by itself (the phone hears nothing of it), but the hold then starts late.
      if (const double late = seconds(held_at[place - 1] - note_ends[i]); late > kMostAnswer) {
        std::snprintf(text, sizeof text, "%.2f", late);
        why.push_back("note " + std::to_string(i + 1) + ": reached the gateway " + text + " s after its end");
      }
    } else {
      const double s = seconds(a->at - note_ends[i]);
      bool at_once = s <= kMostAnswer;
      for (auto r : released_at) at_once = at_once || (a->at >= r && seconds(a->at - r) <= kMostAnswer);
      std::snprintf(text, sizeof text, "failed %.2f", s);
      notes += text;
      why.push_back("note " + std::to_string(i + 1) + ": failed " + text + " s after its end: " +
                    m.value("reason", std::string("(no reason)")));
      notes_kept = notes_kept && at_once;
    }
  }
  if (!note_ends.empty()) miss(notes_kept, "notes");
  if (!note_ends.empty() && held_when_asked < static_cast<int>(note_ends.size()))
    why.push_back(std::to_string(held_when_asked) + " of " + std::to_string(note_ends.size()) +
                  " notes held by the gateway when the other requests went (5 s after the last note's end)");

  std::string verdict = within ? "yes" : "no (";
  for (std::size_t i = 0; i < misses.size(); ++i) verdict += (i ? ", " : "") + misses[i];
  if (!within) verdict += ")";
  std::printf("%d %-44s %6.2f %6s %6s %6s %6s %6s %6s  %-36s %s\n", number, row.what, gap, meta.c_str(), chats.c_str(),
              setup.c_str(), large.c_str(), drop.c_str(), cancel.c_str(), notes.empty() ? "-" : notes.c_str(),
              verdict.c_str());
  for (const std::string& line : why) std::printf("    %s\n", line.c_str());
  std::fflush(stdout);

  runtime::block_on(ex, phone.close());
  listening.cancel();
  (void)runtime::block_on(ex, listening.join());
  return within;
}

// The slow table: see the file's header. Exit status 1 when a row misses.
int slow_table(std::chrono::seconds hold, std::chrono::seconds stream, int only) {
  const SlowRow rows[] = {
      {"one voice note of 6 MiB", {6}},
      {"two voice notes of 6 MiB", {6, 6}},
      {"voice notes of 6 MiB then 10 MiB", {6, 10}},
      {"three voice notes of 6 MiB", {6, 6, 6}},
      {"12 MiB answer, Content-Length, over 10 s", {}, std::size_t{12} << 20, false},
      {"18 MiB answer, chunked, over 10 s (past 8 MiB from 5 s on)", {}, std::size_t{18} << 20, true},
  };
  std::printf("a stream of 50 events a second for %lld s beside voice notes the gateway holds %lld s each, or\n"
              "beside a large answer written over 10 s; seconds from each request's send (the drop and the cancel:\n"
              "until the gateway saw them; a note's reply: from the gateway's answer to it; a failure, f: from the\n"
              "note's end)\n",
              static_cast<long long>(stream.count()), static_cast<long long>(hold.count()));
  std::printf("%-46s %6s %6s %6s %6s %6s %6s %6s  %-36s %s\n", "row", "gap", "meta", "chats", "setup", "large", "drop",
              "cancel", "voice notes", "within");
  std::fflush(stdout);
  bool all = true;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (only > 0 && static_cast<std::size_t>(only) != i + 1) continue;
    all = slow_row(static_cast<int>(i + 1), rows[i], hold, stream) && all;
  }
  std::printf("every row within (gap <= %.0f s; meta, chats, setup <= %.0f s; large <= %.0f s; drop, cancel <= %.0f s;"
              " each note's reply <= %.0f s, or its failure at once): %s\n",
              kMostGap, kMostAnswer, kMostLarge, kMostActedOn, kMostAnswer, all ? "yes" : "no");
  return all ? 0 : 1;
}

// The voice notes held at once.

// The stated worst case of what one session holds over its start, in MiB (docs/phones-and-relay.md, "What one session
// holds at most", with one larger item alone): a phone alone can fill every line; a faulty gateway alone the writer
// queue (32 MiB), the answers (81 MiB) and the running requests' line (8 MiB); both, every line. The held notes take
// the whole unless the command line gives another bound.
struct StatedWorstCase {
  long phone, gateway, all;
};
constexpr StatedWorstCase kStatedMiB{313, 121, 313};

// What the program's process and the world's process share for the held notes: an anonymous shared mapping made
// before the fork.
struct NotesShared : Shared {  // `sent` counts the notes whose end the phone has sent
  std::atomic<int> held{0};             // notes the gateway has read whole (held, or answered once let go)
  std::atomic<bool> release{false};     // set by the program: the gateway answers every note from now on
  std::atomic<int> replies{0};          // notes answered with a reply
  std::atomic<int> failures{0};         // notes answered with "failed"
  std::atomic<bool> failure_written{false};  // set once `failure` holds the first failure's reason
  char failure[256] = {};
};

// Counts the answers the phone hears in `shared` until its connection ends, and keeps the first failure's reason.
runtime::Awaitable<void> count_answers(phone_standin::Phone& phone, NotesShared& shared) {
  for (;;) {
    auto m = co_await phone.next();
    if (!m) co_return;
    if ((*m)["t"] == "reply") ++shared.replies;
    if ((*m)["t"] != "failed") continue;
    if (!shared.failure_written) {
      const std::string reason = m->value("reason", std::string("(no reason)"));
      std::snprintf(shared.failure, sizeof shared.failure, "%s", reason.c_str());
      shared.failure_written = true;
    }
    ++shared.failures;
  }
}

// Sends `count` voice notes of `bytes` back to back (a request, 1 MiB chunks, the end), counting each end in
// `shared`; ends at the first send that fails.
runtime::Awaitable<void> send_notes(phone_standin::Phone& phone, NotesShared& shared, int count, std::size_t bytes) {
  const std::string voice(bytes, 'v');
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = kFirstNote + i;
    json::Value request = {{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/transcribe"},
                           {"body", {{"name", "note.m4a"}, {"type", "audio/mp4"}}}};
    if (!co_await phone.send(std::move(request))) co_return;
    for (std::size_t at = 0; at < voice.size(); at += 1 << 20) {
      json::Value chunk = {{"t", "chunk"}, {"id", id},
                           {"data", kit::base64_encode(std::string_view(voice).substr(at, 1 << 20))}};
      if (!co_await phone.send(std::move(chunk))) co_return;
    }
    json::Value end = {{"t", "end"}, {"id", id}};
    if (!co_await phone.send(std::move(end))) co_return;
    ++shared.sent;
  }
}

// The world's process for the held notes: the stand-in relay, the slow gateway and the paired phone, which sends
// `count` voice notes of `bytes` back to back without waiting for answers and counts the answers, until the
// program says stop.
int notes_world(NotesShared& shared, int count, std::size_t bytes) {
  remote::testing::SlowGateway gateway(16);
  WorldProcess world;
  if (!world.admit(shared, gateway.port())) return 1;
  runtime::Executor ex = world.runtime.executor();
  auto listening = runtime::spawn(ex, count_answers(world.phone, shared));
  auto sending = runtime::spawn(ex, send_notes(world.phone, shared, count, bytes));
  bool released = false;
  while (!shared.stop) {
    shared.held = gateway.transcriptions_held();
    if (shared.release && !released) {
      gateway.release();
      released = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sending.cancel();
  (void)runtime::block_on(ex, sending.join());
  runtime::block_on(ex, world.phone.close());
  listening.cancel();
  (void)runtime::block_on(ex, listening.join());
  return 0;
}

// The program's process for the held notes: its side of the rig with the phone already paired (the program's own
// limits), the peak over its start while the gateway holds the notes and until every note has its answer after the
// gateway lets them go. Whether the peak stayed within `bound_mb` of the start and no note went unanswered.
bool notes_program(NotesShared& shared, int count, std::size_t bytes, long bound_mb) {
  if (!wait_until([&] { return shared.relay_port > 0; })) return false;
  ProgramProcess process(shared);
  if (!process.admit(shared)) return false;

  Peak peak;
  const auto start = peak.start;
  auto changed = start;  // when the peak or a count last moved
  int sent = 0, held = 0, answered = 0, most_held = 0;
  auto look = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (peak.look()) changed = Clock::now();
    const int s = shared.sent, h = shared.held, a = shared.replies + shared.failures;
    if (s != sent || h != held || a != answered) changed = Clock::now();
    sent = s;
    held = h;
    answered = a;
    most_held = std::max(most_held, held);
  };
  // While the gateway holds the notes: until nothing has moved for 3 s (the phone has sent them all, or the session
  // takes no more), at most two minutes.
  for (auto end = start + std::chrono::minutes(2); Clock::now() < end;) {
    look();
    if (Clock::now() - changed > std::chrono::seconds(3)) break;
  }
  const long over_held = peak.over(), peak_held = peak.peak;
  const int sent_held = sent, held_held = held, answered_held = answered;
  const double held_for = seconds(Clock::now() - start);
  shared.release = true;
  const auto released = Clock::now();
  // Then until every note has its answer and nothing has moved for 3 s, at most two minutes.
  for (auto end = released + std::chrono::minutes(2); Clock::now() < end;) {
    look();
    if (answered >= count && Clock::now() - changed > std::chrono::seconds(3)) break;
  }
  const long over = peak.over();
  const int replies = shared.replies, failures = shared.failures;
  const bool within = over <= bound_mb * 1024;
  const bool answered_all = replies + failures == count;
  std::printf("%d voice notes of %zu MiB sent at once by a paired phone, the gateway holding them:\n"
              "  while held (%.1f s, until nothing had moved for 3 s): %d of %d sent, %d at the gateway, "
              "%d answered\n"
              "  resident memory: %.1f MB before, %.1f MB at the peak while held (%+.1f MB), %.1f MB at the peak over "
              "the run (%+.1f MB), %.1f MB at the end\n"
              "  once let go: %d of %d reached the gateway, %d replies, %d failed%s%s%s, %d without an answer "
              "%.1f s after the release\n",
              count, bytes >> 20, held_for, sent_held, count, held_held, answered_held, peak.before / 1024.0,
              peak_held / 1024.0, over_held / 1024.0, peak.peak / 1024.0, over / 1024.0,
              phone_rig::status_kb("VmRSS") / 1024.0, most_held, count, replies, failures,
              shared.failure_written ? " (the first: \"" : "", shared.failure_written ? shared.failure : "",
              shared.failure_written ? "\")" : "", count - replies - failures, seconds(Clock::now() - released));
  std::printf("peak within %ld MB of its start: %s; every note answered or failed: %s\n", bound_mb,
              within ? "yes" : "no", answered_all ? "yes" : "no");
  shared.stop = true;
  return within && answered_all;
}

// The held notes: the program in this process, the world in a child of its own.
int held_notes(int count, std::size_t bytes, long bound_mb) {
  return in_two_processes<NotesShared>([&](NotesShared& shared) { return notes_world(shared, count, bytes); },
                                       [&](NotesShared& shared) {
                                         return notes_program(shared, count, bytes, bound_mb);
                                       })
             ? 0
             : 1;
}

// The bounds: each way a phone or a faulty gateway could make a session hold more than stated.

// Who makes a way's session hold what it holds, and so which stated worst case it is held to.
enum class Cause { phone, gateway, both };

long stated_mib(Cause cause) {
  return cause == Cause::phone ? kStatedMiB.phone : cause == Cause::gateway ? kStatedMiB.gateway : kStatedMiB.all;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr char kFirstToken[] = "tok";   // the rig's token, which the gateway takes at first
constexpr char kFreshToken[] = "tok2";  // the one it takes once way g has changed it, which the page hands over
constexpr std::size_t kEndlessBytes = 320 * kMiB;  // the event that never ends, past the stated worst case
constexpr auto kSendLimit = std::chrono::seconds(10);  // a message that cannot go within it is the last sent

// What the program's process and the world's process share for a bounds row.
struct BoundsShared : Shared {
  std::atomic<bool> done{false};  // set by the world once its row's traffic is over
  char report[16384] = {};        // the world's lines about the row, for the program to print
};

[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

json::Value request(std::uint64_t id, const char* method, const char* path, json::Value body = nullptr) {
  json::Value m = {{"t", "request"}, {"id", id}, {"method", method}, {"path", path}};
  if (!body.is_null()) m["body"] = std::move(body);
  return m;
}

// A JSON array of about `bytes` of `item` again and again.
std::string repeated(std::string_view item, std::size_t bytes) {
  std::string out = "[" + std::string(item);
  out.reserve(bytes + item.size() + 2);
  while (out.size() + item.size() + 2 <= bytes) (out += ',') += item;
  return out + "]";
}

// A JSON array of about `bytes` of the number 1e14, which this computer writes again as 100000000000000.0.
std::string numbers(std::size_t bytes) { return repeated("1e14", bytes); }

// How long this computer writes the JSON `text` again, in MB.
double written_again_mb(const std::string& text) { return json::written_size(json::parse(text).value()) / 1e6; }

// Requests sent, each with when it was sent.
using Sent = std::vector<std::pair<std::uint64_t, Clock::time_point>>;

// What the phone heard in answer to the requests `sent`, grouped by kind, status or reason, each group with the
// range of its times from the send: `10 × reply 200 in 0.01-0.03 s; 2 × no answer`.
std::string outcomes(const Heard& heard, const Sent& sent) {
  struct Group {
    int count = 0;
    double least = 1e9, most = -1;
  };
  std::map<std::string, Group> groups;
  for (const auto& [id, at] : sent) {
    auto a = heard.answer(id);
    std::string kind = "no answer";
    if (a) {
      kind = a->message["t"].get<std::string>();
      kind += kind == "failed" ? " \"" + kit::cut_with_ellipsis(a->message.value("reason", std::string()), 160) + "\""
                               : " " + std::to_string(a->message.value("status", 0));
    }
    Group& g = groups[kind];
    ++g.count;
    if (a) {
      g.least = std::min(g.least, seconds(a->at - at));
      g.most = std::max(g.most, seconds(a->at - at));
    }
  }
  std::string out;
  for (const auto& [kind, g] : groups) {
    out += (out.empty() ? "" : "; ") + std::to_string(g.count) + " × " + kind;
    if (g.most >= 0 && g.count == 1) out += format(" in %.2f s", g.most);
    if (g.most >= 0 && g.count > 1) out += format(" in %.2f-%.2f s", g.least, g.most);
  }
  return out;
}

// Waits until `count` has not changed for a second, at most `most`.
void settle(const std::function<std::size_t()>& count, Clock::duration most) {
  std::size_t last = count();
  auto changed = Clock::now();
  (void)wait_for([&] {
    if (const std::size_t now = count(); now != last) {
      last = now;
      changed = Clock::now();
    }
    return Clock::now() - changed >= std::chrono::seconds(1);
  }, most);
}

// A bounds row's outside world as its ways use it: the phone, the faulty gateway, what the phone heard (nothing when
// it does not read), and the lines of the row's report. A way always says what it sent; what the phone heard, only
// when it reads.
struct World {
  runtime::Executor ex;
  phone_standin::Phone& phone;
  phone_rig::FaultyGateway& gateway;
  const Heard& heard;
  const bool reading;
  std::vector<std::string> lines;
  int sent = 0, unsent = 0;  // messages sent, and those left once one could not go within kSendLimit

  // Sends the message `text` unless an earlier one could not go (the session held off the phone's frames): when it
  // was started.
  Clock::time_point send(std::string text) {
    const auto at = Clock::now();
    auto went = unsent > 0 ? std::nullopt : runtime::block_on(ex, runtime::timeout(kSendLimit, phone.send_text(std::move(text))));
    ++(went && *went ? sent : unsent);
    return at;
  }
  Clock::time_point send(const json::Value& message) { return send(json::write(message)); }
  // Announces upload `id` to `path` with `body`, sends `bytes` (whole MiB) of it in chunks of 1 MiB, then its end,
  // or a drop when not `end`: when the announcement was started.
  Clock::time_point upload(std::uint64_t id, const char* path, json::Value body, std::size_t bytes, bool end) {
    const auto at = send(request(id, "POST", path, std::move(body)));
    const json::Value chunk = {{"t", "chunk"}, {"id", id}, {"data", kit::base64_encode(std::string(kMiB, 'u'))}};
    for (std::size_t done = 0; done < bytes; done += kMiB) send(chunk);
    send(json::Value{{"t", end ? "end" : "drop"}, {"id", id}});
    return at;
  }
};

// a. 32 uploads announced with 1 MiB names and types, never ended.
void long_names(World& w) {
  Sent sent;
  for (std::uint64_t id = 1000; id < 1032; ++id)
    sent.emplace_back(id, w.send(request(id, "POST", "/v1/chat/uploads",
                                         {{"name", std::string(kMiB, 'n')}, {"type", std::string(kMiB, 't')}})));
  w.lines.push_back("32 uploads announced with names and types of 1 MiB each, never ended");
  if (!w.reading) return;
  settle([&] { return w.heard.size(); }, std::chrono::seconds(10));
  w.lines.push_back("their announcements: " + outcomes(w.heard, sent));
}

// b. Uploads dropped before their end beside an open stream, then a small request and a voice note.
void abandoned_uploads(World& w) {
  w.send(request(2000, "POST", "/v1/chat/attach", {{"chat", "x"}}));
  Sent uploads;
  for (std::uint64_t id = 2001; id <= 2040; ++id)
    uploads.emplace_back(id, w.upload(id, "/v1/chat/uploads", {{"name", "part.bin"}}, 4 * kMiB, false));
  const Sent meta = {{2100, w.send(request(2100, "GET", "/v1/meta"))}};
  const Sent note = {{2101, w.upload(2101, "/v1/chat/transcribe", {{"name", "note.m4a"}, {"type", "audio/mp4"}},
                                     6 * kMiB, true)}};
  w.lines.push_back("beside an open stream, 40 uploads of 4 MiB dropped before their end; then GET /v1/meta and a "
                    "6 MiB voice note");
  if (!w.reading) return;
  (void)wait_for([&] { return w.heard.answer(2100) && w.heard.answer(2101); }, std::chrono::seconds(10));
  w.lines.push_back("the uploads: " + outcomes(w.heard, uploads));
  w.lines.push_back("GET /v1/meta: " + outcomes(w.heard, meta) + "; the voice note: " + outcomes(w.heard, note));
}

// c. Request bodies this computer writes again longer, held by the gateway: 32 of 0.5 MB at once, then (once they
// are let go) one as large as a message carries.
void growing_bodies(World& w) {
  auto say = [](std::uint64_t id, const std::string& numbers) {
    return "{\"t\":\"request\",\"id\":" + std::to_string(id) +
           ",\"method\":\"POST\",\"path\":\"/v1/chat/say\",\"body\":{\"hold\":" + numbers + "}}";
  };
  w.gateway.hold(true);
  const int held = w.gateway.held();
  const std::string small = numbers(500000);
  Sent smalls;
  for (std::uint64_t id = 3000; id < 3032; ++id) smalls.emplace_back(id, w.send(say(id, small)));
  // Until each is held or refused; when the phone does not read, until no more are held for a second.
  auto accounted = [&] {
    std::size_t n = w.gateway.held() - held;
    for (const auto& [id, at] : smalls) n += w.heard.answer(id).has_value();
    return n;
  };
  if (w.reading) (void)wait_for([&] { return accounted() >= smalls.size(); }, std::chrono::seconds(30));
  else settle([&] { return w.gateway.held(); }, std::chrono::seconds(30));
  const int small_held = w.gateway.held() - held;
  w.gateway.hold(false);
  w.gateway.hold(true);
  const std::string large = numbers(30 * kMiB);
  const Sent largest = {{3100, w.send(say(3100, large))}};
  auto large_held = [&] { return w.gateway.largest_held() >= large.size(); };
  (void)wait_for([&] { return large_held() || w.heard.answer(3100); }, std::chrono::seconds(30));
  w.lines.push_back(format("32 bodies of %.2f MB written again as %.2f MB, the gateway holding them: %d held; let go, "
                           "then one of %.1f MB written again as %.1f MB: %s",
                           small.size() / 1e6, written_again_mb(small), small_held, large.size() / 1e6,
                           written_again_mb(large), large_held() ? "held" : "not held"));
  if (!w.reading) return;
  w.lines.push_back("the 32: " + outcomes(w.heard, smalls) + "; the large one: " + outcomes(w.heard, largest));
}

// d. A streamed answer whose gateway sends "data: " and then the text of one event that never ends.
void endless_event(World& w) {
  const auto sent = w.send(request(4000, "POST", "/v1/chat/attach", {{"chat", "endless"}}));
  w.lines.push_back(format("a stream whose gateway sends one event of %zu MiB without its end", kEndlessBytes >> 20));
  if (!w.reading) return;
  auto end = [&] {
    auto done = w.heard.first("done", 4000);
    return done ? done : w.heard.first("failed", 4000);
  };
  (void)wait_for([&] { return end().has_value(); }, std::chrono::minutes(1));
  const auto e = end();
  w.lines.push_back("the stream: " + outcomes(w.heard, {{4000, sent}}) + ", then " +
                    (!e ? std::string("no end within a minute")
                        : format("%s after %.2f s", e->message["t"].get<std::string>().c_str(), seconds(e->at - sent)) +
                              (e->message.contains("reason") ? ": " + e->message["reason"].get<std::string>() : "")));
}

// e. Plain answers this computer writes again longer than the gateway's text, with and without a length.
void long_replies(World& w) {
  const std::string meta = numbers(kMiB);
  w.lines.push_back(format("32 GET /v1/meta answered with %.2f MB each, written again as %.2f MB, every other one "
                           "chunked",
                           meta.size() / 1e6, written_again_mb(meta)));
  w.gateway.meta(meta);
  for (std::uint64_t id = 5000; id < 5032; ++id) w.send(request(id, "GET", "/v1/meta"));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // while the answers come
}

// f. A voice note that fills the payload budget, held by the gateway, while chat turns and cancels are sent.
void note_and_turns(World& w) {
  w.gateway.hold(true);
  const int held = w.gateway.held();
  const Sent note = {{6000, w.upload(6000, "/v1/chat/transcribe", {{"name", "hold.m4a"}, {"type", "audio/mp4"}},
                                     24 * kMiB, true)}};
  const bool note_held = wait_for([&] { return w.gateway.held() > held; }, std::chrono::seconds(10));
  Sent turns, cancels;
  for (std::uint64_t i = 0; i < 10; ++i) {
    turns.emplace_back(6001 + i, w.send(request(6001 + i, "POST", "/v1/chat/stream", {{"chat", "x"}, {"text", "hi"}})));
    cancels.emplace_back(6011 + i, w.send(request(6011 + i, "POST", "/v1/chat/cancel", json::Value::object())));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  w.lines.push_back(std::string("a voice note of 24 MiB, ") + (note_held ? "held by the gateway" : "not held") +
                    " while 10 chat turns and 10 cancels are sent, 0.1 s apart");
  if (w.reading) {
    (void)wait_for([&] { return w.heard.answer(6010) && w.heard.answer(6020); }, std::chrono::seconds(10));
    w.lines.push_back("the turns: " + outcomes(w.heard, turns) + "; the cancels: " + outcomes(w.heard, cancels));
  }
  w.gateway.hold(false);
  if (!w.reading) return;
  (void)wait_for([&] { return w.heard.answer(6000).has_value(); }, std::chrono::seconds(10));
  w.lines.push_back("the note, once let go: " + outcomes(w.heard, note));
}

// g. A late 401: note B is held, sent with the first token; the gateway changes its token, another request's 401
// brings the fresh one from the page, and B's own 401 comes 2 s after that one.
void late_401(World& w) {
  w.gateway.hold(true);
  const int held = w.gateway.held(), unauthorized = w.gateway.unauthorized();
  const Sent b = {{7000, w.upload(7000, "/v1/chat/transcribe", {{"name", "hold.m4a"}, {"type", "audio/mp4"}}, kMiB,
                                  true)}};
  const bool b_held = wait_for([&] { return w.gateway.held() > held; }, std::chrono::seconds(10));
  w.gateway.set_token(kFreshToken);
  const Sent a = {{7001, w.send(request(7001, "GET", "/v1/meta"))}};
  (void)wait_for([&] { return w.gateway.unauthorized() > unauthorized; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto b_unauthorized = Clock::now();
  w.gateway.hold(false);
  w.lines.push_back(std::string("note B (1 MiB) ") + (b_held ? "held" : "not held") +
                    " by the gateway; its token changed; GET /v1/meta sent; B's 401 2 s after the meta's");
  if (!w.reading) return;
  (void)wait_for([&] { return w.heard.answer(7000) && w.heard.answer(7001); }, std::chrono::seconds(40));
  auto answer = w.heard.answer(7000);
  w.lines.push_back("GET /v1/meta: " + outcomes(w.heard, a) + "; note B: " + outcomes(w.heard, b) +
                    (answer ? format(", %.2f s after its 401", seconds(answer->at - b_unauthorized)) : ""));
}

// i. One message as large as a phone may send, of empty objects (the shortest text for the most values read), to a
// route that is not one: refused once read whole.
void large_message(World& w) {
  const Sent refused = {{9000, w.send("{\"t\":\"request\",\"id\":9000,\"method\":\"POST\",\"path\":\"/v1/none\","
                                      "\"body\":" + repeated("{}", 30 * kMiB) + "}")}};
  w.lines.push_back("one message of 31.5 MB of empty objects to a route that is not one");
  if (!w.reading) return;
  (void)wait_for([&] { return w.heard.answer(9000).has_value(); }, std::chrono::seconds(30));
  w.lines.push_back("its answer: " + outcomes(w.heard, refused));
}

// h. All of a to g, one after the other without waiting for answers, to a phone that reads nothing: the ways that hold
// the most first.
void all_at_once(World& w) {
  for (auto way : {endless_event, growing_bodies, long_replies, note_and_turns, late_401, abandoned_uploads, long_names})
    way(w);
}

struct Way {
  char letter;
  const char* what;
  Cause cause;
  bool reads;  // whether the phone reads what it is sent
  void (*run)(World&);
};

const Way kWays[] = {
    {'a', "long names: 32 uploads pending", Cause::phone, true, long_names},
    {'b', "uploads abandoned before their end", Cause::phone, true, abandoned_uploads},
    {'c', "bodies that grow when written again", Cause::phone, true, growing_bodies},
    {'d', "an event without its end", Cause::gateway, true, endless_event},
    {'e', "replies longer than their body, the phone not reading", Cause::gateway, false, long_replies},
    {'f', "a note that fills the payloads while turns and cancels go", Cause::phone, true, note_and_turns},
    {'g', "a late 401", Cause::gateway, true, late_401},
    {'h', "a to g at once, the phone not reading", Cause::both, false, all_at_once},
    {'i', "one message read whole and refused", Cause::phone, true, large_message},
};

// The world's process of a bounds row: the stand-in relay, the faulty gateway and the paired phone, which runs the
// row's way, then leaves its report and waits until the program says stop.
int bounds_world(BoundsShared& shared, const Way& way) {
  phone_rig::FaultyGateway gateway(kFirstToken, kEndlessBytes);
  WorldProcess world;
  if (!world.admit(shared, gateway.port())) return 1;
  runtime::Executor ex = world.runtime.executor();
  Heard heard;
  std::optional<runtime::TaskHandle<void>> listening;
  if (way.reads) listening = runtime::spawn(ex, listen(world.phone, heard));
  World w{ex, world.phone, gateway, heard, way.reads, {}};
  way.run(w);
  if (w.unsent > 0)
    w.lines.push_back(format("the phone sent %d messages; one could not go within %lld s, and %d were left unsent",
                             w.sent, static_cast<long long>(kSendLimit.count()), w.unsent - 1));
  std::string report;
  for (const std::string& line : w.lines) report += "    " + line + "\n";
  std::snprintf(shared.report, sizeof shared.report, "%s", report.c_str());
  shared.done = true;
  (void)wait_until([&] { return shared.stop.load(); });
  runtime::block_on(ex, world.phone.close());
  if (listening) {
    listening->cancel();
    (void)runtime::block_on(ex, listening->join());
  }
  return 0;
}

// The program's process of a bounds row: its side of the rig, whose page hands over the gateway's fresh token when
// asked (unless it is held already), and the peak over its start until the world's way is over and the peak has not
// grown for 2 s, at most 4 minutes. Prints the row; whether the peak stayed within the stated worst case.
bool bounds_program(BoundsShared& shared, const Way& way) {
  if (!wait_until([&] { return shared.relay_port > 0; })) return false;
  ProgramProcess process(shared);
  process.program.on_token_asked([ex = process.runtime.executor(), access = process.program.access(),
                                  base = "http://127.0.0.1:" + std::to_string(shared.gateway_port.load())] {
    if (access->credential().token != kFreshToken)
      boost::asio::post(ex, [access, base] { access->set_credential(base, kFreshToken, std::nullopt); });
  });
  if (!process.admit(shared)) return false;
  Peak peak;
  for (auto end = peak.start + std::chrono::minutes(4); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak.look();
    if (shared.done && Clock::now() - peak.grew > std::chrono::seconds(2)) break;
  }
  const long over = peak.over(), stated = stated_mib(way.cause);
  std::printf("%c %-58s %6.1f %+8.1f %7ld  %s\n%s", way.letter, way.what, peak.before / 1024.0, over / 1024.0, stated,
              over <= stated * 1024 ? "yes" : "no", shared.report);
  shared.stop = true;
  return over <= stated * 1024;
}

// The bounds table: the ways named by `only` (each when "all"), each in a fresh pair of processes. Exit status 1
// when a row passes its stated worst case.
int bounds(std::string_view only) {
  std::printf("the ways a phone or a faulty gateway could make a session hold more than stated, each in a fresh pair "
              "of processes:\nthe program's resident memory at the start, its peak over the start, and the stated "
              "worst case (a phone's %ld, a gateway's %ld, both %ld), in MiB\n%-60s %6s %8s %7s  %s\n",
              kStatedMiB.phone, kStatedMiB.gateway, kStatedMiB.all, "way", "start", "peak", "stated", "within");
  bool all = true;
  for (const Way& way : kWays) {
    if (only != "all" && only != std::string_view(&way.letter, 1)) continue;
    all = in_fresh_process([&] {
            return in_two_processes<BoundsShared>([&](BoundsShared& s) { return bounds_world(s, way); },
                                                  [&](BoundsShared& s) { return bounds_program(s, way); });
          }) && all;
  }
  std::printf("every row within its stated worst case: %s\n", all ? "yes" : "no");
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::fix_mmap_threshold();  // as the program runs
  auto number = [&](int at, int otherwise) { return argc > at ? std::atoi(argv[at]) : otherwise; };
  if (argc > 1 && std::strcmp(argv[1], "slow") == 0)
    return slow_table(std::chrono::seconds(number(2, 20)), std::chrono::seconds(number(3, 30)), number(4, 0));
  if (argc > 1 && std::strcmp(argv[1], "bounds") == 0) return bounds(argc > 2 ? argv[2] : "all");
  if (argc > 1 && std::strcmp(argv[1], "notes") == 0)
    return held_notes(std::max(1, number(2, 20)), static_cast<std::size_t>(std::max(1, number(3, 6))) << 20,
                      number(4, kStatedMiB.all));
  if (argc > 1 && std::strcmp(argv[1], "flood") == 0)
    return floods(argc > 2 ? argv[2] : "all",
                  argc > 3 && std::atoi(argv[3]) > 0 ? std::size_t(std::atoi(argv[3])) << 20 : remote::kWriterQueueBytes,
                  std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 0));
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  int megabytes = argc > 2 ? std::atoi(argv[2]) : 16;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  runtime::Runtime runtime(4);
  auto ex = runtime.executor();

  relay_standin::Relay relay;
  phone_rig::ProgramSide program(ex, relay.url());
  standin::Server& gateway = program.gateway();
  const std::shared_ptr<remote::RemoteState>& state = program.state();
  remote::SessionHooks hooks;
  hooks.starters.forwarder = [access = program.access()](remote::ForwardOrder o) -> runtime::Awaitable<void> {
    if (o.id >= kFloorIds) return floor_forwarder(std::move(o));
    return remote::forward_order(access, std::move(o));
  };
  program.start(std::move(hooks));

  phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{9}));
  auto target = phone_standin::scan(state->pair_start().value().code).value();
  runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
    (void)co_await phone.connect(target.phone_url, target.token);
    auto pin = co_await phone.next();
    (void)state->pair_pin((*pin)["pin"].get<std::string>());
    (void)co_await phone.next();  // paired
  }());

  // Round trips: GET /v1/meta, answered by the stand-in gateway.
  auto start = Clock::now();
  runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      json::Value request = {{"t", "request"}, {"id", i}, {"method", "GET"}, {"path", "/v1/meta"}};
      (void)co_await phone.send(std::move(request));
      auto reply = co_await phone.next();
      if (!reply || (*reply)["t"] != "reply") {
        std::fprintf(stderr, "unexpected answer\n");
        std::exit(1);
      }
    }
  }());
  double total = ms_since(start);
  std::printf("request round trip through the relay: %d rounds, %.3f ms each\n", rounds, total / rounds);

  // A streamed answer of `megabytes` MB in 60 KB events, and a download of as many bytes.
  std::string payload(60000, 'x');
  std::string piece = "data: {\"p\":\"" + payload + "\"}\n\n";
  int pieces = megabytes * 1000000 / static_cast<int>(piece.size()) + 1;
  standin::StreamScript script;
  script.pieces.assign(pieces, piece);
  gateway.phones().script_stream(script);
  std::string file(static_cast<std::size_t>(megabytes) * 1000000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 251);
  gateway.phones().set_download(file, "application/octet-stream");

  auto stream_floor = [&] {
    floor_messages.clear();
    floor_messages.push_back(remote::to_phone::Opened{0, 200, std::nullopt});
    json::Value event = {{"p", payload}};
    for (int i = 0; i < pieces; ++i) floor_messages.push_back(remote::to_phone::Event{0, event});
    floor_messages.push_back(remote::to_phone::Done{0, 200, std::nullopt});
  };
  auto download_floor = [&] {
    floor_messages.clear();
    std::string_view rest(file);
    for (; !rest.empty(); rest.remove_prefix(std::min(rest.size(), remote::gateway::kDownloadChunk)))
      floor_messages.push_back(
          remote::to_phone::Bytes{0, kit::base64_encode(rest.substr(0, remote::gateway::kDownloadChunk))});
    floor_messages.push_back(remote::to_phone::Done{0, 200, "application/octet-stream"});
  };
  auto stream_request = [](std::uint64_t id) {
    return json::Value{{"t", "request"}, {"id", id}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                       {"body", {{"chat", "x"}}}};
  };
  auto download_request = [](std::uint64_t id) {
    return json::Value{{"t", "request"}, {"id", id}, {"method", "GET"}, {"path", "/v1/chat/uploads/at_0123456789abcdefghijkl"}};
  };

  std::vector<double> stream_ours, stream_floor_rates, download_ours, download_floor_rates;
  std::uint64_t id = 1000000;
  // One untimed round first: the process's first large answers also pay for taking their memory from the system.
  for (int run = -1; run < runs; ++run) {
    stream_ours.push_back(carried_mb_per_s(ex, phone, stream_request(++id)));
    stream_floor();
    stream_floor_rates.push_back(carried_mb_per_s(ex, phone, stream_request(kFloorIds + ++id)));
    download_ours.push_back(carried_mb_per_s(ex, phone, download_request(++id)));
    download_floor();
    download_floor_rates.push_back(carried_mb_per_s(ex, phone, download_request(kFloorIds + ++id)));
    if (run < 0) {
      stream_ours.clear();
      stream_floor_rates.clear();
      download_ours.clear();
      download_floor_rates.clear();
      continue;
    }
    std::printf("run %d: streamed %.1f MB/s (floor %.1f, %.0f %%), download %.1f MB/s (floor %.1f, %.0f %%)\n",
                run + 1, stream_ours.back(), stream_floor_rates.back(),
                100 * stream_ours.back() / stream_floor_rates.back(), download_ours.back(),
                download_floor_rates.back(), 100 * download_ours.back() / download_floor_rates.back());
  }
  auto report = [](const char* what, const std::vector<double>& ours, const std::vector<double>& floor) {
    std::vector<double> shares;
    for (std::size_t i = 0; i < ours.size(); ++i) shares.push_back(ours[i] / floor[i]);
    std::printf("%s: %.1f MB/s, floor %.1f MB/s, %.0f %% of the floor (medians of %zu runs)\n", what, median(ours),
                median(floor), 100 * median(shares), ours.size());
  };
  std::printf("%d MB each, carried through the relay and opened by the phone:\n", megabytes);
  report("streamed answer (60 KB events)", stream_ours, stream_floor_rates);
  report("download (46,080-byte pieces)", download_ours, download_floor_rates);
  runtime::block_on(ex, phone.close());
  return 0;
}
