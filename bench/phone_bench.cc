// A phone request's round trip through the stand-in relay (phone → relay → this computer's session → the
// stand-in gateway and back), and the throughput of a large streamed answer and of a download, each beside its
// floor from the same run: the same messages, made before the clock starts, handed straight to the session's
// writer and so sealed and carried phone-ward over the same relay path without the gateway and the forwarder.
// The share of the floor is the figure to read on a shared machine; absolute rates move with the load.
// Prints figures; not a test.
// Usage: build/bench/phone_bench [rounds] [MB] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/phone_rig.h"
#include "peers/gateway/phone_side.h"
#include "peers/phone/phone.h"
#include "peers/relay/relay.h"
#include "base/kit/text.h"
#include "base/runtime/runtime.h"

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

}  // namespace

int main(int argc, char** argv) {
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
