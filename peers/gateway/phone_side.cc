#include "peers/gateway/phone_side.h"

#include <algorithm>
#include <future>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace standin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// The parts of a multipart/form-data body: each part's header lines and its content's size.
nlohmann::json summarise_multipart(const std::string& content_type, const std::string& body) {
  nlohmann::json parts = nlohmann::json::array();
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string delimiter = "--" + content_type.substr(at + 9);
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    std::size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string::npos) break;
    std::string part = body.substr(pos, next - pos);
    std::size_t blank = part.find("\r\n\r\n");
    nlohmann::json headers = nlohmann::json::array();
    std::string head = part.substr(0, blank);
    for (std::size_t start = 0; start <= head.size();) {
      std::size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      headers.push_back(head.substr(start, end - start));
      start = end + 2;
    }
    std::size_t size = blank == std::string::npos ? 0 : part.size() - blank - 4;
    parts.push_back({{"headers", headers}, {"size", size}});
    pos = next + 2;
  }
  return parts;
}

}  // namespace

struct PhoneHub::Live {
  // The stream keeps the time limit the server set for the upgrade until the socket authenticates.
  explicit Live(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closing = false;
};

PhoneHub::PhoneHub(asio::io_context& io, std::string token, RecordLimits limits, std::size_t first_message_bytes)
    : io_(io), first_message_bytes_(first_message_bytes), token_(std::move(token)), requests_(limits),
      live_frames_(limits) {}

bool PhoneHub::handles(const std::string& path) {
  if (path.rfind("/v1/", 0) != 0) return false;
  return path.rfind("/v1/link", 0) != 0 && path.rfind("/v1/standin/", 0) != 0;
}

bool PhoneHub::bears_token(std::string_view authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  return authorization.starts_with(kBearer) && authorization.substr(kBearer.size()) == token_;
}

bool PhoneHub::admits(const http::request_header<>& head) {
  std::lock_guard lock(mu_);
  if (bears_token(head[http::field::authorization])) return true;
  requests_.add(PhoneRequest{std::string(head.method_string()), std::string(head.target()),
                             std::string(head[http::field::authorization]),
                             std::string(head[http::field::content_type]),
                             head.find(http::field::content_type) != head.end(), {}});
  return false;
}

void PhoneHub::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}
void PhoneHub::script_stream(StreamScript script) {
  std::lock_guard lock(mu_);
  script_ = std::make_shared<const StreamScript>(std::move(script));
}
void PhoneHub::set_download(std::string bytes, std::optional<std::string> content_type) {
  std::lock_guard lock(mu_);
  download_ = std::make_shared<const std::string>(std::move(bytes));
  download_type_ = std::move(content_type);
}
void PhoneHub::answer_next(CannedAnswer answer) {
  std::lock_guard lock(mu_);
  canned_.push_back(std::move(answer));
}
void PhoneHub::release_streams() {
  asio::post(io_, [this] {
    released_ = true;
    for (auto& held : held_)
      if (auto timer = held.lock()) timer->cancel();
    held_.clear();
  });
}
std::vector<PhoneRequest> PhoneHub::requests() const {
  std::lock_guard lock(mu_);
  return requests_.list();
}
int PhoneHub::stream_pieces_sent() const {
  std::lock_guard lock(mu_);
  return pieces_sent_;
}

int PhoneHub::streams_closed_by_desktop() const {
  std::lock_guard lock(mu_);
  return closed_by_desktop_;
}
std::vector<std::string> PhoneHub::live_frames() const {
  std::lock_guard lock(mu_);
  return live_frames_.list();
}
int PhoneHub::live_sockets_accepted() const {
  std::lock_guard lock(mu_);
  return live_accepted_;
}
int PhoneHub::live_close_frames() const {
  std::lock_guard lock(mu_);
  return live_close_frames_;
}
int PhoneHub::live_sockets_open() const {
  std::promise<int> open;
  auto got = open.get_future();
  asio::post(io_, [this, &open] { open.set_value(static_cast<int>(live_.size())); });
  return got.get();
}

void PhoneHub::push(std::string text) {
  asio::post(io_, [this, text = std::move(text)] {
    for (auto& live : live_) {
      live->outbox.push_back(text);
      if (live->writing) continue;
      live->writing = true;
      asio::co_spawn(
          io_,
          [live]() -> asio::awaitable<void> {
            while (!live->outbox.empty()) {
              std::string next = std::move(live->outbox.front());
              live->outbox.pop_front();
              live->ws.text(true);
              auto [ec, n] = co_await live->ws.async_write(asio::buffer(next), kTuple);
              (void)n;
              if (ec) break;
            }
            live->writing = false;
          },
          asio::detached);
    }
  });
}

void PhoneHub::close_live() {
  asio::post(io_, [this] {
    for (auto& live : live_) {
      if (live->closing) continue;
      live->closing = true;
      asio::co_spawn(
          io_,
          [live]() -> asio::awaitable<void> {
            auto [ec] = co_await live->ws.async_close(websocket::close_reason{}, kTuple);
            (void)ec;
          },
          asio::detached);
    }
  });
}

asio::awaitable<void> PhoneHub::serve_live(beast::tcp_stream stream, Request request) {
  auto live = std::make_shared<Live>(std::move(stream));
  auto [accept_ec] = co_await live->ws.async_accept(request, kTuple);
  if (accept_ec) co_return;
  bound_until_authenticated(live->ws, first_message_bytes_);
  {
    std::lock_guard lock(mu_);
    ++live_accepted_;
  }
  live_.push_back(live);
  bool trusted = false;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await live->ws.async_read(buffer, kTuple);
    (void)n;
    std::lock_guard lock(mu_);
    if (ec == websocket::error::closed) ++live_close_frames_;
    if (ec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    // An authentication with the credential lifts the socket's bounds: it may then stay quiet. Anything else is
    // recorded too, and the socket keeps its time limit.
    if (!trusted) {
      auto message = nlohmann::json::parse(text, nullptr, false);
      trusted = text_field(message, "type") == "authenticate" && text_field(message, "token") == token_;
      if (trusted) authenticated(live->ws);
    }
    live_frames_.add(std::move(text));
  }
  live_.erase(std::remove(live_.begin(), live_.end(), live), live_.end());
}

asio::awaitable<void> PhoneHub::held_until_released() {
  if (released_) co_return;
  auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  held_.push_back(gate);
  auto [ec] = co_await gate->async_wait(kTuple);
  (void)ec;  // cancelled by release_streams()
}

asio::awaitable<void> PhoneHub::serve_stream(beast::tcp_stream& stream, unsigned version) {
  std::shared_ptr<const StreamScript> shared;
  {
    std::lock_guard lock(mu_);
    shared = script_;
  }
  const StreamScript& script = *shared;
  http::response<http::empty_body> head{static_cast<http::status>(script.status), version};
  head.set(http::field::content_type, "text/event-stream");
  if (script.run) head.set("x-qel-run", *script.run);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  auto [head_ec, head_n] = co_await http::async_write_header(stream, serializer, kTuple);
  (void)head_n;
  if (head_ec) co_return;
  for (const std::string& piece : script.pieces) {
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), kTuple);
    (void)n;
    std::lock_guard lock(mu_);
    if (ec) {
      ++closed_by_desktop_;
      co_return;
    }
    ++pieces_sent_;
  }
  if (script.end == StreamScript::End::release) co_await held_until_released();
  if (script.end == StreamScript::End::finish || script.end == StreamScript::End::release) {
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
    (void)ec;
    (void)n;
  } else if (script.end == StreamScript::End::hold) {
    char byte;
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(&byte, 1), kTuple);
    (void)n;
    if (ec) {
      std::lock_guard lock(mu_);
      ++closed_by_desktop_;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> PhoneHub::serve(beast::tcp_stream stream, Request request) {
  std::string path = path_of(request.target());
  if (websocket::is_upgrade(request)) {
    if (path == "/v1/ws") co_await serve_live(std::move(stream), std::move(request));
    co_return;
  }
  const std::string& body = request.body();
  const std::string content_type(request[http::field::content_type]);
  PhoneRequest seen{std::string(request.method_string()), std::string(request.target()),
                    std::string(request[http::field::authorization]), content_type,
                    request.find(http::field::content_type) != request.end(), {}};
  std::optional<CannedAnswer> canned;
  bool authorised;
  std::shared_ptr<const std::string> download;
  std::optional<std::string> download_type;
  {
    std::lock_guard lock(mu_);
    authorised = bears_token(seen.authorization);
    // The body is copied into the record only when the record can keep it; the answer reads the request's own.
    requests_.add_made(seen.bytes() + body.size(), [&] {
      seen.body = body;
      return std::move(seen);
    });
    if (authorised && !canned_.empty() && --canned_.front().times > 0) {
      canned = canned_.front();
    } else if (authorised && !canned_.empty()) {
      canned = std::move(canned_.front());
      canned_.pop_front();
    }
    download = download_;
    download_type = download_type_;
  }
  http::response<http::string_body> res;
  res.version(request.version());
  res.keep_alive(false);
  if (!authorised) {
    res.result(http::status::unauthorized);
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":"unauthorized"})";
  } else if (canned) {
    res.result(static_cast<http::status>(canned->status));
    if (!canned->content_type.empty()) res.set(http::field::content_type, canned->content_type);
    res.body() = canned->body;
    if (canned->break_off || canned->held) {
      // The header announces the whole body; half of it is sent before the connection closes, or before the
      // answer waits for release_streams() and sends the rest.
      res.content_length(canned->body.size());
      std::string head;
      head += "HTTP/1.1 " + std::to_string(canned->status) + " X\r\nContent-Type: " + canned->content_type +
              "\r\nContent-Length: " + std::to_string(canned->body.size()) + "\r\n\r\n";
      const std::size_t half = canned->body.size() / 2;
      head += canned->body.substr(0, half);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      (void)n;
      if (!ec && canned->held) {
        co_await held_until_released();
        auto [rest_ec, rest_n] = co_await asio::async_write(stream, asio::buffer(canned->body.substr(half)), kTuple);
        (void)rest_ec;
        (void)rest_n;
      }
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  } else if (request.method() == http::verb::post && (path == "/v1/chat/stream" || path == "/v1/chat/attach")) {
    co_await serve_stream(stream, request.version());
    co_return;
  } else if (request.method() == http::verb::post && (path == "/v1/chat/uploads" || path == "/v1/chat/transcribe")) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = nlohmann::json{{"parts", summarise_multipart(content_type, body)}}.dump();
  } else if (request.method() == http::verb::get && path.rfind("/v1/chat/uploads/", 0) == 0) {
    // The file is sent from where it is kept, not copied into the answer.
    http::response<http::span_body<const char>> file{http::status::ok, request.version()};
    file.keep_alive(false);
    if (download_type) file.set(http::field::content_type, *download_type);
    file.body() = {download->data(), download->size()};
    file.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, file, kTuple);
    (void)ec;
    (void)n;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  } else {
    nlohmann::json echo = {{"method", std::string(request.method_string())},
                           {"target", std::string(request.target())},
                           {"body", body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false)}};
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = echo.dump();
  }
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace standin
