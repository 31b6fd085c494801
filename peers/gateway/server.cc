#include "peers/gateway/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "peers/gateway/peer_user.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <fstream>
#include <iostream>
#include <deque>
#include <map>
#include <optional>
#include <vector>
#include <mutex>
#include <sstream>

namespace standin {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void log_line(const std::string& msg, bool json) {
  static std::mutex m;
  std::lock_guard lock(m);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (json) {
    nlohmann::json line = {{"time", ms}, {"level", "INFO"}, {"msg", msg}};
    std::cout << line.dump() << "\n";
  } else {
    std::cout << ms << " INFO " << msg << "\n";
  }
  std::cout.flush();
}

namespace {

std::string content_type(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// A file of the chat folder as served.
struct ChatFile {
  std::filesystem::path path;
  std::string bytes;
};

// The file a request target under /chat/ names: a regular file inside the chat folder once every link on its way
// is resolved. None for anything else: an absolute path, `..`, a folder, a link that leads out of the folder, a
// pipe or device (opened without waiting, then refused), a file that is not there.
std::optional<ChatFile> chat_file(const std::filesystem::path& chat_dir, std::string_view target) {
  namespace fs = std::filesystem;
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with("/chat/")) return std::nullopt;
  std::string rest(target.substr(6));
  if (rest.empty()) rest = "index.html";
  if (rest.front() == '/' || rest.find("..") != std::string::npos || rest.find('\\') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  const fs::path folder = chat_dir.empty() ? fs::path() : fs::canonical(chat_dir, ec);
  if (folder.empty() || ec) return std::nullopt;
  const fs::path file = fs::canonical(folder / rest, ec);
  if (ec) return std::nullopt;
  auto [inside, ignored] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (inside != folder.end() || file == folder) return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  ChatFile out{file, {}};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[16384];
  for (ssize_t n; regular && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.bytes.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) regular = false;
  }
  ::close(fd);
  if (!regular) return std::nullopt;
  return out;
}

// Whether `authority` names this server by a loopback name (127.0.0.1, localhost or [::1]) with its `port`, or
// with no port when `no_port` allows it.
bool loopback_authority(std::string_view authority, std::uint16_t port, bool no_port) {
  std::string_view name = authority;
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (rest.empty() ? !no_port : rest != ":" + std::to_string(port)) return false;
  constexpr std::string_view kLocalhost = "localhost";
  const bool localhost =
      name.size() == kLocalhost.size() &&
      std::equal(name.begin(), name.end(), kLocalhost.begin(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return name == "127.0.0.1" || name == "[::1]" || localhost;
}

// Whether the request's Host names this server by a loopback name with its `port`, or with no port, as the
// desktop's health request sends it ("Host: 127.0.0.1"). Exactly one Host field.
bool loopback_host(const http::request_header<>& head, std::uint16_t port) {
  return head.count(http::field::host) == 1 && loopback_authority(head[http::field::host], port, true);
}

// Whether the request carries no Origin (the program's own clients send none), or exactly the origin of this
// server's own pages: http:// and a loopback name with its `port` (a page's origin leaves out port 80 only).
bool own_origin(const http::request_header<>& head, std::uint16_t port) {
  const auto origins = head.count(http::field::origin);
  if (origins == 0) return true;
  if (origins != 1) return false;
  std::string_view origin = head[http::field::origin];
  constexpr std::string_view kScheme = "http://";
  return origin.starts_with(kScheme) && loopback_authority(origin.substr(kScheme.size()), port, port == 80);
}

// Whether the other end of `socket` belongs to the user this server runs as.
bool from_this_user(const tcp::socket& socket) {
  boost::system::error_code local_ec, peer_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto peer = socket.remote_endpoint(peer_ec);
  if (local_ec || peer_ec) return false;
  const auto user = peer_user(local, peer);
  return user && *user == ::geteuid();
}

// A random credential for a stand-in started without one.
std::string random_token() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char bytes[18] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (unsigned char b : bytes) out += alphabet[b & 63];
  return out;
}

std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string needle = std::string(key) + "=";
  std::string_view query = target.substr(q + 1);
  if (auto at = query.find(needle); at != std::string_view::npos) {
    auto rest = query.substr(at + needle.size());
    return std::string(rest.substr(0, rest.find('&')));
  }
  return "";
}

// A whole number a request gives in its body: the member `key`, `fallback` when the body has none, taken only
// within [min, max].
struct WholeNumber {
  const char* key;
  std::int64_t fallback;
  std::int64_t min;
  std::int64_t max;
};

// `field` of the JSON object `body`; none, with `res` set to 400 naming the field and its range, when the member is
// anything but a whole number within the range: a fraction (1.0 too), a number with an exponent (1e10), one past
// the range (4294967297 for a count, never wrapped to a small one), a text, null.
std::optional<std::int64_t> whole_number(const nlohmann::json& body, const WholeNumber& field,
                                         http::response<http::string_body>& res) {
  auto member = body.find(field.key);
  if (member == body.end()) return field.fallback;
  std::int64_t n = 0;
  if (json::read_into(*member, n) && n >= field.min && n <= field.max) return n;
  res.result(http::status::bad_request);
  res.body() = nlohmann::json{{"error", "`" + std::string(field.key) + "` must be a whole number from " +
                                            std::to_string(field.min) + " to " + std::to_string(field.max)}}
                   .dump();
  return std::nullopt;
}

// A request's wait, `limit_ms` in its body: from 0 to the longest wait, `fallback` when not given.
WholeNumber wait_limit(std::chrono::milliseconds fallback) {
  return {"limit_ms", fallback.count(), 0, kLongestWait.count()};
}

// The order number a page answer names (`n` in its query): digits only, within an int; 0 (no order has it) for
// anything else.
int order_number(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

// Equal texts, compared in a time that does not depend on where they first differ.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

// The scripting routes the chat page uses itself: its page key is good for these only.
bool page_route(std::string_view path) {
  return path == "/v1/standin/credential" || path == "/v1/standin/page/next" || path == "/v1/standin/page/answer" ||
         path == "/v1/standin/call";
}

// Whether a request with the header section `head` may use the scripting route `path`: it carries the control key
// (the routes are switched on with one), or the page key on one of the chat page's routes and comes from the user
// this server runs as (asked only then: `same_user` asks the kernel).
template <class SameUser>
bool authorised(const Config& config, const std::string& page_key, const http::request_header<>& head,
                std::string_view path, SameUser same_user) {
  auto given = head.find(kControlKeyHeader);
  if (given == head.end()) return false;
  if (!config.control_key.empty() && same_key(given->value(), config.control_key)) return true;
  return page_route(path) && !page_key.empty() && same_key(given->value(), page_key) && same_user();
}

// Whether the request's body is declared as JSON (`application/json`, parameters aside): only such a body is read
// as JSON.
bool json_body(const http::request<http::string_body>& req) {
  auto type = req.find(http::field::content_type);
  if (type == req.end()) return false;
  std::string_view value = type->value();
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  return value.size() == kJson.size() &&
         std::equal(value.begin(), value.end(), kJson.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The chat page as served: for the user this server runs as, its page-key placeholder holds the page key.
std::string with_page_key(std::string page, const std::string& page_key) {
  static constexpr std::string_view kPlaceholder = R"(<meta name="qel-standin-page-key" content="">)";
  if (page_key.empty()) return page;
  if (auto at = page.find(kPlaceholder); at != std::string::npos)
    page.replace(at, kPlaceholder.size(), R"(<meta name="qel-standin-page-key" content=")" + page_key + R"(">)");
  return page;
}

}  // namespace

std::string read_control_key(const std::filesystem::path& file, std::string& error) {
  // Without O_NONBLOCK a pipe named here would hold the start until someone writes to it; it is refused below.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read the control key file " + file.string() + ": " + std::strerror(errno);
    return "";
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    error = "the control key file " + file.string() + " must be a regular file that only its owner can read";
    return "";
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096;) text.append(buffer, n);
  ::close(fd);
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  std::string key = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  if (key.size() < kMinControlKey) {
    error = "the control key in " + file.string() + " is shorter than " + std::to_string(kMinControlKey) +
            " characters";
    return "";
  }
  return key;
}

// Page commands that tests ask the chat page to run through the desktop's page bridge: a test POSTs
// {"command","args"} to /v1/standin/page and gets the page's answer ({"ok":true,"value":…} or
// {"ok":false,"error":…}); the page fetches orders from /v1/standin/page/next and answers each at
// /v1/standin/page/answer?n=. Lives on the server's io thread only.
struct PageOrders {
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : done(ex) {}
    asio::steady_timer done;
    std::optional<std::string> answer;
  };
  int next_n = 0;
  std::deque<std::pair<int, std::string>> orders;        // numbers and texts of orders the page has not taken
  std::map<int, std::shared_ptr<Pending>> pending;       // by order number, until answered
  std::vector<std::shared_ptr<asio::steady_timer>> pollers;  // the page's waits for the next order

  // Queues an order and waits for its answer, at most `limit`.
  asio::awaitable<std::string> ask(const nlohmann::json& body, std::chrono::milliseconds limit) {
    int n = ++next_n;
    auto p = std::make_shared<Pending>(co_await asio::this_coro::executor);
    p->done.expires_after(limit);
    pending[n] = p;
    orders.emplace_back(n, nlohmann::json{{"n", n}, {"command", body.value("command", "")},
                                          {"args", body.value("args", nlohmann::json::object())}}
                               .dump());
    for (auto& w : pollers) w->cancel();
    pollers.clear();
    co_await p->done.async_wait(asio::as_tuple(asio::use_awaitable));
    pending.erase(n);
    std::erase_if(orders, [n](const auto& order) { return order.first == n; });  // never taken: not run later
    co_return p->answer ? *p->answer : R"({"ok":false,"error":"the page did not answer"})";
  }
  // The next order for the page, waiting for one at most `limit`; "null" when none came.
  asio::awaitable<std::string> next(std::chrono::milliseconds limit) {
    if (orders.empty()) {
      auto wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      wait->expires_after(limit);
      pollers.push_back(wait);
      co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(pollers, wait);
    }
    if (orders.empty()) co_return "null";
    std::string order = std::move(orders.front().second);
    orders.pop_front();
    co_return order;
  }
  void answer(int n, std::string text) {
    auto it = pending.find(n);
    if (it == pending.end()) return;
    it->second->answer = std::move(text);
    it->second->done.cancel();
  }
};

namespace {

// The scripting routes under /v1/standin/ (the chat page's tool form uses `call`; the chat page serves `page`
// orders), for an authorised request. Sets `res`; a body field of the wrong type throws nlohmann::json's
// exception.
asio::awaitable<void> control(LinkHub& hub, PageOrders& page, const http::request<http::string_body>& req,
                             http::response<http::string_body>& res) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  bool post = req.method() == http::verb::post;
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  const bool reads_json = path == "/v1/standin/page" || path == "/v1/standin/page/answer" ||
                          path == "/v1/standin/call" || path == "/v1/standin/relay";
  if (post && reads_json && !json_body(req)) {
    res.result(http::status::unsupported_media_type);
    res.body() = R"({"error":"the body must be sent as application/json"})";
    co_return;
  }
  if (path == "/v1/standin/credential") {
    res.set(http::field::content_type, "text/plain");
    res.body() = hub.token();
  } else if (path == "/v1/standin/state") {
    Snapshot s = hub.snapshot();
    nlohmann::json j = {{"open_links", s.open_links}, {"accepted", s.accepted},
                        {"link_authentications", s.link_authentications},
                        {"stream_authentications", s.stream_authentications},
                        {"stream_targets", s.stream_targets}, {"refused", s.refused}};
    res.body() = j.dump();
  } else if (post && path == "/v1/standin/page") {
    auto body = nlohmann::json::parse(req.body(), nullptr, false);
    if (!body.is_object()) {
      res.result(http::status::bad_request);
      res.body() = R"({"error":"the body must be a JSON object"})";
      co_return;
    }
    auto limit = whole_number(body, wait_limit(30s), res);
    if (!limit) co_return;
    res.body() = co_await page.ask(body, std::chrono::milliseconds(*limit));
  } else if (path == "/v1/standin/page/next") {
    res.body() = co_await page.next(10s);
  } else if (post && path == "/v1/standin/page/answer") {
    page.answer(order_number(query_value(target, "n")), req.body());
    res.body() = "null";
  } else if (post && path == "/v1/standin/drop") {
    hub.drop();
    res.body() = "null";
  } else if (post && path == "/v1/standin/renew") {
    hub.send(R"({"type":"renew"})");
    res.body() = "null";
  } else if (post && path == "/v1/standin/refuse") {
    hub.set_refuse(query_value(target, "on") != "0");
    res.body() = "null";
  } else if (post && path == "/v1/standin/token") {
    hub.set_token(req.body());
    res.body() = "null";
  } else if (post && path == "/v1/standin/send") {
    hub.send(req.body());
    res.body() = "null";
  } else if (post && (path == "/v1/standin/call" || path == "/v1/standin/relay")) {
    auto body = nlohmann::json::parse(req.body(), nullptr, false);
    if (!body.is_object()) {
      res.result(http::status::bad_request);
      res.body() = R"({"error":"the body must be a JSON object"})";
      co_return;
    }
    auto limit_ms = whole_number(body, wait_limit(120s), res);
    if (!limit_ms) co_return;
    const std::chrono::milliseconds limit(*limit_ms);
    if (path == "/v1/standin/call") {
      nlohmann::json request = {{"tool", body.value("tool", "")}, {"args", body.value("args", nlohmann::json())}};
      if (body.contains("call")) request["call"] = body["call"];
      if (body.contains("resume")) request["resume"] = body["resume"];
      auto calls = whole_number(body, {"count", 1, 1, kMostCallsAtOnce}, res);
      if (!calls) co_return;
      const int count = static_cast<int>(*calls);
      // The calls run at once on this thread; the last to finish wakes this handler.
      struct Gather {
        explicit Gather(asio::any_io_executor ex, int n) : left(n), answers(n), done(ex) {}
        int left;
        std::vector<std::optional<std::string>> answers;
        asio::steady_timer done;
      };
      auto gather = std::make_shared<Gather>(co_await asio::this_coro::executor, count);
      gather->done.expires_at(std::chrono::steady_clock::time_point::max());
      CallScript script;
      script.frames.push_back(StreamFrame{request.dump()});
      for (int i = 0; i < count; ++i) {
        asio::co_spawn(gather->done.get_executor(), hub.call(script, limit),
                      [gather, i](std::exception_ptr, std::optional<std::string> answer) {
                        gather->answers[i] = std::move(answer);
                        if (--gather->left == 0) gather->done.cancel();
                      });
      }
      if (gather->left > 0) co_await gather->done.async_wait(asio::as_tuple(asio::use_awaitable));
      nlohmann::json answers = nlohmann::json::array();
      for (auto& a : gather->answers)
        answers.push_back(a ? nlohmann::json::parse(*a, nullptr, false) : nlohmann::json());
      res.body() = answers.dump();
    } else {
      std::vector<std::string> chunks;
      chunks.push_back(body.value("send", std::string()));
      std::string host = body.value("host", "127.0.0.1");
      auto port = whole_number(body, {"port", 0, 0, 65535}, res);
      if (!port) co_return;
      auto r = co_await hub.relay(host, static_cast<std::uint16_t>(*port), chunks, limit);
      nlohmann::json j = r.refused ? nlohmann::json{{"refused", *r.refused}}
                                   : nlohmann::json{{"received", r.received}, {"ended", r.ended}};
      res.body() = j.dump();
    }
  } else {
    res.result(http::status::not_found);
    res.body() = "not found";
  }
}

// What every connection is served with; lives while the server runs.
struct Serving {
  const Config& config;
  bool json;
  std::uint16_t port;  // the port this server listens on
  LinkHub& hub;
  PhoneHub& phones;
  PageOrders& page;
  const std::string& page_key;
};

// Writes `res` and ends the connection: the answer to a request read whole within the request time limit. With
// `unread` (the request was refused before it was read whole) the request's own time limit, running since it began,
// bounds everything: the answer is written, then what the client still sends is read and thrown away, so that the
// answer is not lost to a reset; a refused client holds the connection no longer than any request may.
asio::awaitable<void> async_answer(boost::beast::tcp_stream& stream, const Limits& limits,
                                   http::response<http::string_body>& res, bool unread = false) {
  res.prepare_payload();
  if (!unread) stream.expires_after(limits.request_time);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  if (!ec && unread) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    for (;;) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> session(tcp::socket socket, const Serving& s) {
  const Limits& limits = s.config.limits;
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(limits.header_bytes);
  // No body limit until the request is judged from its header section: the route's limit is set then.
  parser.body_limit(boost::none);
  http::response<http::string_body> res;
  res.keep_alive(false);
  res.set(http::field::server, "qel-standin");
  res.set(http::field::content_type, "application/json");
  // An answer before the request was read whole: what the client still sends is read and thrown away.
  auto refuse = [&](http::status status, const char* body) -> asio::awaitable<void> {
    res.result(status);
    res.body() = body;
    co_await async_answer(stream, limits, res, true);
  };
  // The whole request, header and body, arrives within one time limit, or the connection ends unanswered.
  stream.expires_after(limits.request_time);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (hec == http::error::header_limit)
    co_return co_await refuse(http::status::request_header_fields_too_large, R"({"error":"the header is too large"})");
  if (hec) co_return;
  // The header section as it came: the fields of a chunked body's trailer are added to the same message, and must
  // not pass for the header's (a key or a Host sent there).
  const http::request_header<> head = parser.get().base();
  const std::string target(head.target());
  const std::string path = target.substr(0, target.find('?'));
  res.version(head.version() == 10 ? 10 : 11);
  // Who is answered is judged from the header section, before any of the body is read.
  if (!loopback_host(head, s.port))
    co_return co_await refuse(
        http::status::misdirected_request,
        R"({"error":"this server answers only requests for 127.0.0.1, localhost or [::1] at its own port"})");
  if (target != "/healthz" && !s.config.options.silent)
    log_line(std::string(head.method_string()) + " " + target, s.json);
  // A web page of another site is refused on every route (a browser sends the page's Origin with every request
  // that can carry a body); the program's own clients send no Origin.
  if (!own_origin(head, s.port))
    co_return co_await refuse(
        http::status::forbidden,
        R"({"error":"this gateway answers only its own pages and programs, not a page of another site"})");
  auto same_user = [&stream] { return from_this_user(stream.socket()); };
  const bool phones = PhoneHub::handles(path);
  if (phones && !same_user())
    co_return co_await refuse(http::status::forbidden,
                              R"({"error":"the phones' routes answer only the user this gateway runs as"})");
  const bool upgrade = boost::beast::websocket::is_upgrade(parser.get());
  const bool scripting = target.rfind("/v1/standin/", 0) == 0;
  if (scripting && !authorised(s.config, s.page_key, head, path, same_user))
    co_return co_await refuse(
        http::status::forbidden,
        R"({"error":"the scripting routes answer only the chat page of the user this gateway runs as, and tests with their key"})");
  // A phones' HTTP route wants the credential in the header section (the live socket authenticates in its first
  // message instead).
  const bool credited = phones && !upgrade && s.phones.admits(head);
  if (phones && !upgrade && !credited)
    co_return co_await refuse(http::status::unauthorized, R"({"error":"unauthorized"})");
  // This route's limit: checked here against a declared length, and by the parser on each chunk of a chunked body.
  // Only a request with the credential takes the phones' larger bodies.
  const std::uint64_t body_limit = credited ? limits.phone_body_bytes : limits.body_bytes;
  if (parser.content_length().value_or(0) > body_limit)
    co_return co_await refuse(http::status::payload_too_large, R"({"error":"the body is too large"})");
  parser.body_limit(body_limit);
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (bec == http::error::body_limit)
    co_return co_await refuse(http::status::payload_too_large, R"({"error":"the body is too large"})");
  if (bec) co_return;
  stream.expires_never();
  http::request<http::string_body> req = parser.release();
  req.base() = head;
  const bool link = path == "/v1/link" || path == "/v1/link/stream";
  if (upgrade && (link || phones)) {
    // A socket keeps a time limit until it authenticates: the same as the request's, from the upgrade on.
    stream.expires_after(limits.request_time);
  }
  if (upgrade && link) {
    co_await s.hub.serve(std::move(stream), std::move(req));
    co_return;
  }
  if (phones) {
    co_await s.phones.serve(std::move(stream), std::move(req));
    co_return;
  }
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain");
  res.body() = "not found";
  if (scripting) {
    res.set(http::field::content_type, "application/json");
    try {
      co_await control(s.hub, s.page, req, res);
    } catch (const nlohmann::json::exception& e) {
      res.result(http::status::bad_request);
      res.body() = nlohmann::json{{"error", std::string("the body's fields are not as expected: ") + e.what()}}.dump();
    }
  } else if (target == "/healthz") {
    res.set(http::field::content_type, "application/json");
    if (s.config.options.never_healthy) {
      res.result(http::status::service_unavailable);
      res.body() = "{\"state\":\"starting\"}";
    } else {
      res.result(http::status::ok);
      res.body() = "{\"status\":\"ok\"}";
    }
  } else if (target == "/chat") {
    res.result(http::status::moved_permanently);
    res.set(http::field::location, "/chat/");
    res.body().clear();
  } else if (auto file = chat_file(s.config.chat_dir, target)) {
    res.result(http::status::ok);
    res.set(http::field::content_type, content_type(file->path));
    // The page key goes to the user this server runs as, and to no one else.
    res.body() = file->path.extension() == ".html" && same_user() ? with_page_key(std::move(file->bytes), s.page_key)
                                                                   : std::move(file->bytes);
  }
  co_await async_answer(stream, limits, res);
}

}  // namespace

// The connections served at once, and the accept loop's wake-up when one of them ends. Lives on the io thread.
struct Connections {
  explicit Connections(asio::any_io_executor ex) : freed(std::move(ex)) {}
  std::size_t open = 0;
  asio::steady_timer freed;  // cancelled when a connection ends
};

namespace {

// Accepts connections, at most `limits.connections` served at once: past that, the next waits in the listen queue
// until one ends. An accept that fails (out of descriptors, say) is tried again after a pause; only a closed
// acceptor ends the loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Serving& s,
                                 std::shared_ptr<Connections> connections) {
  const Limits& limits = s.config.limits;
  asio::steady_timer pause(acceptor.get_executor());
  bool failing = false;  // the last accept failed: said once, not at every try
  bool full = false;     // the limit was reached and said; said again once half of it is free
  for (;;) {
    if (connections->open <= limits.connections / 2) full = false;
    if (connections->open >= limits.connections) {
      if (!full && !s.config.options.silent)
        log_line("serving " + std::to_string(connections->open) +
                     " connections, the most at once; the next waits until one ends",
                 s.json);
      full = true;
      connections->freed.expires_at(asio::steady_timer::time_point::max());
      co_await connections->freed.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) co_return;
    if (ec) {
      if (!failing && !s.config.options.silent)
        log_line("cannot accept a connection: " + ec.message() + "; trying again every " +
                     std::to_string(limits.accept_pause.count()) + " ms",
                 s.json);
      failing = true;
      pause.expires_after(limits.accept_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failing = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ++connections->open;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), s), [connections](std::exception_ptr) {
      --connections->open;
      connections->freed.cancel();
    });
  }
}

asio::awaitable<void> watch_stop(asio::io_context& io, const Config& config, bool json, int& exit_code) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
    std::error_code ec;
    // A data folder that is gone (a test's temporary folder, say) ends the stand-in too.
    if (!std::filesystem::exists(config.state_dir, ec) && !config.state_dir.empty()) {
      io.stop();
      co_return;
    }
    if (take_stop_request(config)) {
      if (!config.options.silent) log_line("stop requested; shutting down", json);
      exit_code = 0;
      io.stop();
      co_return;
    }
  }
}

}  // namespace

Server::Server(Config config, bool json) : config_(std::move(config)), json_(json), acceptor_(io_) {
  if (config_.options.token.empty()) config_.options.token = random_token();
  const Limits& limits = config_.limits;
  hub_ = std::make_unique<LinkHub>(io_, config_.options.token, limits.link_records, limits.first_message_bytes);
  phones_ = std::make_unique<PhoneHub>(io_, config_.options.token, limits.phone_records, limits.first_message_bytes);
  page_ = std::make_unique<PageOrders>();
  connections_ = std::make_shared<Connections>(io_.get_executor());
  page_key_ = random_token();
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(config_.host, ec), config_.port);
  if (!ec) acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(128, ec);
  if (ec) {
    error_ = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " + ec.message();
    return;
  }
  port_ = acceptor_.local_endpoint().port();
}

Server::~Server() {
  if (thread_.joinable()) {
    io_.stop();
    thread_.join();
  }
}

int Server::run() {
  if (!error_.empty()) {
    log_line(error_, json_);
    return 1;
  }
  if (!config_.options.silent) {
    log_line("http server listening on " + config_.host + ":" + std::to_string(port_), json_);
  }
  const Serving serving{config_, json_, port_, *hub_, *phones_, *page_, page_key_};
  asio::co_spawn(io_, accept_loop(acceptor_, serving, connections_), asio::detached);
  if (!config_.state_dir.empty())
    asio::co_spawn(io_, watch_stop(io_, config_, json_, exit_code_), asio::detached);
  io_.run();
  return exit_code_;
}

void Server::start_thread() {
  thread_ = std::thread([this] { run(); });
}

bool take_stop_request(const Config& config) {
  if (config.options.ignore_stop || config.state_dir.empty()) return false;
  std::error_code ec;
  const auto stop = config.state_dir / "stop";
  if (!std::filesystem::exists(stop, ec)) return false;
  std::filesystem::remove(stop, ec);
  return true;
}

int serve(const Config& config, bool json) {
  Server server(config, json);
  return server.run();
}

}  // namespace standin
