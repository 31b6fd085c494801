#include "shared/browser/supervise_endpoint.h"

#include <charconv>

#include "base/kit/files.h"
#include "base/kit/text.h"
#include "base/net/http.h"
#include "base/net/websocket.h"
#include "base/runtime/blocking.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace browser::supervise {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kAnswerLimit = 8192;
constexpr std::string_view kKey = "webSocketDebuggerUrl";
constexpr std::string_view kPathStart = "/devtools/";
constexpr std::string_view kCloseRequest = R"({"id":1,"method":"Browser.close","params":{}})";

// Digits with at most one leading "+", 1 to 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host's port and the path of a "ws://host:port/path" address; nothing when it is not one.
struct WsAddress {
  std::uint16_t port = 0;
  std::string path;
};
std::optional<WsAddress> parse_ws(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::size_t slash = url.find('/');
  std::string_view host = url.substr(0, slash);
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(host.substr(colon + 1));
  if (!port) return std::nullopt;
  return WsAddress{*port, slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
}

// Asks the browser at `to` to close over its DevTools websocket, each step within `limit`.
asio::awaitable<void> close_exchange(WsAddress to, runtime::Duration limit) {
  // The browser is always reached on this computer, whatever host the address names.
  std::string url = "ws://127.0.0.1:" + std::to_string(to.port) + to.path;
  auto opened = co_await net::async_connect(std::move(url), net::Limits{limit, limit, limit, limit});
  if (!opened) co_return;
  std::shared_ptr<net::WebSocket> ws = std::move(*opened);
  (void)co_await ws->async_write(std::string(kCloseRequest), false);
  co_await ws->async_close();
}

}  // namespace

std::optional<Endpoint> parse_active_port(std::string_view text) {
  std::size_t first_end = text.find('\n');
  std::string_view first = text.substr(0, first_end);
  if (text.empty()) return std::nullopt;
  auto port = parse_port(kit::trim(first));
  if (!port || first_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first_end + 1);
  if (rest.empty()) return std::nullopt;
  std::string_view path = kit::trim(rest.substr(0, rest.find('\n')));
  // The address must stay this computer's: a second line that does not begin the way the browser writes its
  // paths could carry a host of its own ("@198.51.100.7:80/…" after the port).
  if (!path.starts_with(kPathStart)) return std::nullopt;
  return Endpoint{"ws://127.0.0.1:" + std::to_string(*port) + std::string(path), *port};
}

runtime::Awaitable<std::optional<Endpoint>> read_active_port(fs::path file) {
  auto job = [file] { return kit::read_file(file); };
  auto read = co_await runtime::run_blocking(std::move(job));
  if (!read || !*read || !kit::is_utf8(**read)) co_return std::nullopt;
  co_return parse_active_port(**read);
}

runtime::Awaitable<bool> probe_version(std::uint16_t port) {
  const auto limits = runtime::timings().supervise;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  net::HttpRequest request{
      .method = "GET", .host = "127.0.0.1", .port = std::to_string(port), .target = "/json/version",
      .host_header = address};
  co_return co_await net::async_http_answer_holds(
      std::move(request), std::string(kKey),
      {.connect = limits.probe_connect, .answer = limits.probe_answer, .read_size = kReadSize,
       .most_bytes = kAnswerLimit});
}

runtime::Awaitable<void> ask_to_close(std::string websocket_url) {
  auto to = parse_ws(websocket_url);
  if (!to) co_return;
  runtime::Duration limit = runtime::timings().supervise.close_request;
  auto exchange = close_exchange(*to, limit);
  co_await runtime::timeout(limit, std::move(exchange));
}

}  // namespace browser::supervise
