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
// With `slow`, a request the gateway holds: the phone follows a stream (an event every 0.25 s), sends a 6 MiB voice
// note to /v1/chat/transcribe, which the gateway holds `seconds` (20) before its status, then asks GET /v1/meta (4 MiB
// with Content-Length) and GET /v1/chat/chats (small, chunked); 5 s before the voice note's answer it drops the
// stream. Prints the largest gap between the stream's events until the drop (from the last one to the drop
// included), each answer's time, and how soon the gateway saw the dropped stream closed.
// Prints figures; not a test.
// Usage: build/bench/phone_bench [rounds] [MB] [runs]
//        build/bench/phone_bench flood [refused|answers|bodies|all] [writer queue MiB] [seconds]
//        build/bench/phone_bench slow [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
    if (!co_await order.writer.send(std::move(message))) break;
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

// The world's process: the stand-in relay, the stand-in gateway and the paired phone, which is admitted and then
// floods the computer
// until the program says stop.
int world(Shared& shared, const Flood& flood) {
  relay_standin::Relay relay;
  std::unique_ptr<standin::Server> gateway = phone_rig::start_gateway();
  flood.prepare(*gateway);
  shared.gateway_port = gateway->port();
  shared.relay_port = relay.port();
  if (!wait_until([&] { return shared.registered.load(); })) return 1;
  runtime::Runtime runtime(2);
  phone_standin::Phone phone(phone_identity());
  bool admitted = runtime::block_on(runtime.executor(), [&]() -> runtime::Awaitable<bool> {
    if (!co_await phone.connect(phone_standin::phone_url(relay.url(), handshake::relay_id(computer_identity()))))
      co_return false;
    auto ready = co_await phone.next();
    co_return ready && (*ready)["t"] == "ready";
  }());
  if (!admitted) return 1;
  shared.admitted = true;
  auto sending = runtime::spawn(runtime.executor(), send_all(phone, flood, shared.sent));
  (void)wait_until([&] { return shared.stop.load(); });
  sending.cancel();
  (void)runtime::block_on(runtime.executor(), sending.join());
  return 0;
}

// The program's process: its side of the rig with the phone already paired, and the phone's session. Ends the flood
// once it has run its least time, the session holds off the phone's frames (its writer queue is full) or the phone
// has sent everything, and the peak has not grown for two seconds; at most after two minutes past its least time.
// Whether the peak stayed within kFloodAllowanceKb of the start.
bool program(Shared& shared, const Flood& flood) {
  if (!wait_until([&] { return shared.relay_port > 0; })) return false;
  runtime::Runtime runtime(4);
  phone_rig::ProgramSide program(runtime.executor(), "ws://127.0.0.1:" + std::to_string(shared.relay_port.load()),
                                 static_cast<std::uint16_t>(shared.gateway_port.load()));
  const auto key = phone_identity().public_key();
  (void)program.state()->phones().remember(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                                           "Bench phone", "android");
  auto paused = std::make_shared<std::atomic<int>>(0);
  remote::SessionHooks hooks;
  hooks.paused = [paused] { ++*paused; };
  hooks.limits.writer_bytes = flood.writer_bytes;
  program.start(std::move(hooks));
  shared.registered = true;
  if (!wait_until([&] { return shared.admitted.load(); })) return false;

  phone_rig::reset_peak();
  const long before = phone_rig::status_kb("VmRSS");
  const auto start = Clock::now();
  long peak = before;
  auto grew = start;
  for (auto end = start + flood.least + std::chrono::minutes(2); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (long now = phone_rig::status_kb("VmHWM"); now > peak + 512) {
      peak = now;
      grew = Clock::now();
    }
    bool over = (*paused > 0 || shared.sent == flood.count) && Clock::now() - start >= flood.least;
    if (over && Clock::now() - grew > std::chrono::seconds(2)) break;
  }
  peak = std::max(peak, phone_rig::status_kb("VmHWM"));
  std::printf("%s: %d of %d sent in %.1f s, the session %s\n  resident memory: %.1f MB before, %.1f MB at the peak "
              "(%+.1f MB, last grown %.1f s in), %.1f MB at the end\n",
              flood.what, shared.sent.load(), flood.count, ms_since(start) / 1000,
              *paused > 0 ? "holding off the phone's frames" : "taking every frame", before / 1024.0, peak / 1024.0,
              (peak - before) / 1024.0, std::chrono::duration<double>(grew - start).count(),
              phone_rig::status_kb("VmRSS") / 1024.0);
  shared.stop = true;
  return peak - before <= kFloodAllowanceKb;
}

// One flood: the world in a process of its own beside the program's.
bool run_flood(const Flood& flood) {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  Shared& shared = *new (memory) Shared;
  pid_t child = fork();
  if (child == 0) _exit(world(shared, flood));
  bool within = program(shared, flood);
  shared.stop = true;
  int status = 0;
  waitpid(child, &status, 0);
  return within && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    pid_t child = fork();
    if (child == 0) {
      bool within = run_flood(flood);
      std::fflush(stdout);
      _exit(within ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    all_within = all_within && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::printf("each peak within 64 MB of its start: %s\n", all_within ? "yes" : "no");
  return all_within ? 0 : 1;
}

// A message the phone heard, with when it came.
struct Heard {
  Clock::time_point at;
  json::Value message;
};

// Puts everything the phone hears into `heard` (under `mu`) until its connection ends; awaited before they go.
runtime::Awaitable<void> listen(phone_standin::Phone& phone, std::mutex& mu, std::vector<Heard>& heard) {
  for (;;) {
    auto m = co_await phone.next();
    if (!m) co_return;
    std::lock_guard lock(mu);
    heard.push_back({Clock::now(), std::move(*m)});
  }
}

// The slow request: see the file's header. Exit status 1 when a figure misses what the session must keep to (the
// largest gap at most 2 s, each answer within 3 s, the drop within 1 s).
int slow_request(int hold_seconds) {
  runtime::Runtime runtime(4);
  auto ex = runtime.executor();
  relay_standin::Relay relay;
  phone_rig::ProgramSide program(ex, relay.url());
  remote::testing::SlowGateway gateway(4 << 20);
  program.access()->set_credential(gateway.base(), "tok", json::Value::object());
  program.start();
  phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{9}));
  auto target = phone_standin::scan(program.state()->pair_start().value().code).value();
  runtime::block_on(ex, [&]() -> runtime::Awaitable<void> {
    (void)co_await phone.connect(target.phone_url, target.token);
    auto pin = co_await phone.next();
    (void)program.state()->pair_pin((*pin)["pin"].get<std::string>());
    (void)co_await phone.next();  // paired
  }());

  std::mutex mu;
  std::vector<Heard> heard;
  auto listening = runtime::spawn(ex, listen(phone, mu, heard));
  auto when = [&](const char* t, std::uint64_t id) -> std::optional<Clock::time_point> {
    std::lock_guard lock(mu);
    for (const Heard& h : heard)
      if (h.message["t"] == t && h.message["id"] == id) return h.at;
    return std::nullopt;
  };
  auto send = [&](json::Value message) { (void)runtime::block_on(ex, phone.send(std::move(message))); };
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) {
      gateway.event();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  send({{"t", "request"}, {"id", 1}, {"method", "POST"}, {"path", "/v1/chat/attach"}, {"body", {{"chat", "x"}}}});
  (void)wait_until([&] { return when("opened", 1).has_value(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string voice(6 << 20, 'v');
  send({{"t", "request"}, {"id", 2}, {"method", "POST"}, {"path", "/v1/chat/transcribe"},
        {"body", {{"name", "note.m4a"}, {"type", "audio/mp4"}}}});
  for (std::size_t at = 0; at < voice.size(); at += 1 << 20)
    send({{"t", "chunk"}, {"id", 2}, {"data", kit::base64_encode(std::string_view(voice).substr(at, 1 << 20))}});
  send({{"t", "end"}, {"id", 2}});
  (void)wait_until([&] { return gateway.transcriptions_held() == 1; });
  const auto held = Clock::now();
  const auto meta_sent = Clock::now();
  send({{"t", "request"}, {"id", 3}, {"method", "GET"}, {"path", "/v1/meta"}});
  const auto chats_sent = Clock::now();
  send({{"t", "request"}, {"id", 4}, {"method", "GET"}, {"path", "/v1/chat/chats"}});
  std::this_thread::sleep_until(held + std::chrono::seconds(std::max(hold_seconds - 5, 0)));
  const auto drop_sent = Clock::now();
  send({{"t", "drop"}, {"id", 1}});
  (void)wait_until([&] { return gateway.streams_closed() == 1; });
  const double drop_ms = ms_since(drop_sent);
  std::this_thread::sleep_until(held + std::chrono::seconds(hold_seconds));
  const auto released = Clock::now();
  gateway.release();
  (void)wait_until([&] { return when("reply", 2).has_value(); });
  ticking = false;
  ticker.join();

  double gap = 0;
  int events = 0;
  {
    std::lock_guard lock(mu);
    // The events that came before the drop, and the time from the last of them to the drop.
    std::optional<Clock::time_point> last;
    for (const Heard& h : heard) {
      if (h.message["t"] != "event" || h.message["id"] != 1 || h.at > drop_sent) continue;
      ++events;
      if (last) gap = std::max(gap, std::chrono::duration<double>(h.at - *last).count());
      last = h.at;
    }
    if (last) gap = std::max(gap, std::chrono::duration<double>(drop_sent - *last).count());
  }
  auto after = [](std::optional<Clock::time_point> at, Clock::time_point from) {
    return at ? std::chrono::duration<double>(*at - from).count() : -1.0;
  };
  const double meta = after(when("reply", 3), meta_sent), chats = after(when("reply", 4), chats_sent);
  const double voice_answer = after(when("reply", 2), released);
  std::printf("a request the gateway holds %d s (6 MiB voice note), beside a stream with an event every 0.25 s:\n"
              "  largest gap between the stream's events: %.2f s (%d events until the drop)\n"
              "  GET /v1/meta (4 MiB, Content-Length): %.2f s; GET /v1/chat/chats (chunked): %.2f s\n"
              "  the voice note's answer %.2f s after the gateway gave it; the drop acted on in %.0f ms\n",
              hold_seconds, gap, events, meta, chats, voice_answer, drop_ms);
  runtime::block_on(ex, phone.close());
  listening.cancel();
  (void)runtime::block_on(ex, listening.join());
  const bool kept = gap <= 2 && meta >= 0 && meta <= 3 && chats >= 0 && chats <= 3 && drop_ms <= 1000;
  std::printf("within what the session must keep to (gap <= 2 s, answers <= 3 s, drop <= 1 s): %s\n", kept ? "yes" : "no");
  return kept ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::fix_mmap_threshold();  // as the program runs
  if (argc > 1 && std::strcmp(argv[1], "slow") == 0) return slow_request(argc > 2 ? std::atoi(argv[2]) : 20);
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
