// A phone request's round trip through the stand-in relay (phone → relay → this computer's session → the
// stand-in gateway and back), and the sealed throughput of a large streamed answer. Prints figures; not a test.
// Usage: build/bench/phone_bench [rounds] [stream MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/gateway/phone_side.h"
#include "peers/gateway/server.h"
#include "peers/phone/phone.h"
#include "peers/relay/relay.h"
#include "shared/remote/session.h"
#include "shared/runtime/runtime.h"
#include "tests/temp_dir.h"

namespace {
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  int stream_mb = argc > 2 ? std::atoi(argv[2]) : 16;
  rt::Runtime runtime(4);
  auto ex = runtime.executor();

  standin::Config config;
  config.options.silent = true;
  config.options.token = "tok";
  standin::Server gateway(config, false);
  gateway.start_thread();
  auto access = std::make_shared<remote::GatewayAccess>(remote::HttpClient::make().value(), [] {},
                                                        [] { return json::Value::object(); });
  access->set_credential("http://127.0.0.1:" + std::to_string(gateway.port()), "tok", json::Value::object());

  relay_standin::Relay relay;
  tests::TempDir folder;
  auto state = std::make_shared<remote::RemoteState>(handshake::identity_from_seed(handshake::Seed{3}), "bench",
                                                     relay.url(), folder.path(), access,
                                                     [](const remote::RemoteStatus&) {}, ex);
  state->start_relay(remote::RelayHooks{{}, remote::peer::phone_starter(state)});
  while (!state->registered()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  phone_standin::Phone phone(handshake::identity_from_seed(handshake::Seed{9}));
  auto target = phone_standin::scan(state->pair_start().value().code).value();
  rt::block_on(ex, [&]() -> rt::Awaitable<void> {
    (void)co_await phone.connect(target.phone_url, target.token);
    auto pin = co_await phone.next();
    (void)state->pair_pin((*pin)["pin"].get<std::string>());
    (void)co_await phone.next();  // paired
  }());

  // Round trips: GET /v1/meta, answered by the stand-in gateway.
  auto start = Clock::now();
  rt::block_on(ex, [&]() -> rt::Awaitable<void> {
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

  // A streamed answer of `stream_mb` MB in 64 KiB events.
  standin::StreamScript script;
  std::string payload(60000, 'x');
  std::string piece = "data: {\"p\":\"" + payload + "\"}\n\n";
  int pieces = stream_mb * 1000000 / static_cast<int>(piece.size()) + 1;
  script.pieces.assign(pieces, piece);
  gateway.phones().script_stream(script);
  start = Clock::now();
  std::size_t bytes = 0;
  rt::block_on(ex, [&]() -> rt::Awaitable<void> {
    json::Value request = {{"t", "request"}, {"id", 1000000}, {"method", "POST"}, {"path", "/v1/chat/attach"},
                           {"body", {{"chat", "x"}}}};
    (void)co_await phone.send(std::move(request));
    for (;;) {
      auto m = co_await phone.next();
      if (!m) break;
      if ((*m)["t"] == "event") bytes += payload.size();
      if ((*m)["t"] == "done" || (*m)["t"] == "failed") break;
    }
  }());
  double secs = ms_since(start) / 1000;
  std::printf("streamed answer: %.1f MB of events in %.3f s, %.1f MB/s sealed and carried through the relay\n",
              bytes / 1e6, secs, bytes / 1e6 / secs);
  rt::block_on(ex, phone.close());
  state->shutdown(std::chrono::seconds(2));
  return 0;
}
