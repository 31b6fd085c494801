#include "shared/remote/gateway.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "handshake/sealed.h"
#include "base/kit/random.h"
#include "base/kit/text.h"
#include "shared/remote/gateway_events.h"
#include "base/runtime/select.h"
#include "base/runtime/task.h"
#include "base/runtime/time.h"
#include "base/runtime/timings.h"

namespace remote::gateway {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnreachable = "the gateway could not be reached: ";
static_assert(kMaxBodyPayload == handshake::kMaxSealedMessage);

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Visible ASCII and tabs only: what a header value may pass on to the phone.
bool is_plain_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// A multipart boundary: 32 random hex digits from the system's source, or its error.
kit::Result<std::string> new_boundary() {
  auto token = kit::random_token(16);
  if (!token) return token.error();
  return "qel-" + *token;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299 && status != 204; }

constexpr std::string_view kTooLarge = "an answer larger than one sealed message can carry";

}  // namespace

kit::Result<std::string> request_url(std::string_view base_url, const remote::ResolvedRoute& route) {
  const std::string prefix = "the gateway's address is not an address: ";
  auto base = boost::urls::parse_uri(base_url);
  if (!base) return kit::error(prefix + base.error().message());
  auto ref = boost::urls::parse_relative_ref(route.path);
  if (!ref) return kit::error(prefix + ref.error().message());
  boost::urls::url dest;
  auto resolved = boost::urls::resolve(*base, *ref, dest);
  if (!resolved) return kit::error(prefix + resolved.error().message());
  std::string out(dest.buffer());
  if (!route.query.empty()) {
    out += '?';
    bool first = true;
    for (const auto& [key, value] : route.query) {
      if (!first) out += '&';
      first = false;
      kit::append_form_encoded(out, key);
      out += '=';
      kit::append_form_encoded(out, value);
    }
  }
  return out;
}

kit::Status check_content_type(std::string_view type) {
  std::size_t i = 0;
  auto token_at = [&](std::size_t& at) {
    std::size_t start = at;
    while (at < type.size() && is_tchar(static_cast<unsigned char>(type[at]))) ++at;
    return at > start;
  };
  auto skip_blanks = [&] {
    while (i < type.size() && (type[i] == ' ' || type[i] == '\t')) ++i;
  };
  if (!token_at(i)) return kit::error("`" + std::string(type) + "` does not begin with a type");
  if (i >= type.size() || type[i] != '/') return kit::error("`" + std::string(type) + "` has no subtype");
  ++i;
  if (!token_at(i)) return kit::error("`" + std::string(type) + "` has no subtype");
  for (;;) {
    skip_blanks();
    if (i == type.size()) return {};
    if (type[i] != ';') return kit::error("`" + std::string(type) + "` has text after its subtype");
    ++i;
    skip_blanks();
    if (!token_at(i) || i >= type.size() || type[i] != '=')
      return kit::error("`" + std::string(type) + "` has a parameter without a name and a value");
    ++i;
    if (i < type.size() && type[i] == '"') {
      ++i;
      bool closed = false;
      while (i < type.size()) {
        auto c = static_cast<unsigned char>(type[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          ++i;
          if (i >= type.size()) break;
          c = static_cast<unsigned char>(type[i]);
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) break;
        ++i;
      }
      if (!closed) return kit::error("`" + std::string(type) + "` has a broken quoted parameter");
    } else if (!token_at(i)) {
      return kit::error("`" + std::string(type) + "` has a parameter without a value");
    }
  }
}

std::string multipart_body(const Upload& upload, std::string_view boundary) {
  std::string name;
  for (char c : upload.name) {
    if (c == '\r') name += "%0D";
    else if (c == '\n') name += "%0A";
    else if (c == '"') name += "%22";
    else name += c;
  }
  std::string out;
  out.reserve(upload.bytes.size() + name.size() + upload.content_type.size() + 4 * boundary.size() + 128);
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  out += name;
  out += "\"\r\nContent-Type: ";
  out += upload.content_type;
  out += "\r\n\r\n";
  out += upload.bytes;
  out += "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

kit::Result<std::optional<Payload>> make_payload(const remote::ResolvedRoute& route, std::optional<json::Value> body,
                                                 std::optional<Upload> upload, const GatewayAccess& access) {
  if (route.kind == remote::RouteKind::Upload) {
    if (!upload) return kit::error("an upload with no file");
    auto type_ok = check_content_type(upload->content_type);
    if (!type_ok) return kit::error("a file type that is not one: " + type_ok.error().text);
    kit::Result<std::string> boundary = new_boundary();
    while (boundary && upload->bytes.find(*boundary) != std::string::npos) boundary = new_boundary();
    if (!boundary) return kit::error("no boundary for the upload: " + boundary.error_text());
    auto bytes = std::make_shared<const std::string>(multipart_body(*upload, *boundary));
    return std::optional<Payload>(Payload{"multipart/form-data; boundary=" + *boundary, std::move(bytes)});
  }
  if (route.turn) {
    if (body && !body->is_object()) return kit::error("a turn that is not an object");
    json::Value turn = body ? std::move(*body) : json::Value::object();
    json::Value environment = access.environment ? access.environment() : json::Value::object();
    if (environment.is_object())
      for (auto& [key, value] : environment.items()) turn[key] = value;
    std::optional<json::Value> extras = access.credential().extras;
    if (extras && extras->is_object())
      for (auto& [key, value] : extras->items()) turn[key] = value;
    body = std::move(turn);
  }
  if (!body) return std::optional<Payload>();
  if (json::written_size(*body) > kMaxBodyPayload) return kit::error(std::string(kBodyTooLarge));
  return std::optional<Payload>(Payload{"application/json", std::make_shared<const std::string>(json::write(*body))});
}

asio::awaitable<kit::Result<std::unique_ptr<Response>>> send_request(const GatewayAccess& access,
                                                                    const remote::ResolvedRoute& route,
                                                                    const std::optional<Payload>& payload) {
  return send_request(access.credential(), route, payload);
}

asio::awaitable<kit::Result<std::unique_ptr<Response>>> send_request(GatewayCredential credential,
                                                                    const remote::ResolvedRoute& route,
                                                                    const std::optional<Payload>& payload) {
  if (credential.token.empty() || credential.base_url.empty())
    co_return kit::error("this computer is not signed in to Qel");
  auto url = request_url(credential.base_url, route);
  if (!url) co_return url.error();
  if (!is_token(route.method)) co_return kit::error("invalid HTTP method");

  // A token is a header value: a line break in it would start a header line of its own.
  if (has_control(credential.token))
    co_return kit::error(std::string(kUnreachable) + "the token holds a character a header cannot carry");
  auto target = boost::urls::parse_uri(*url);
  if (!target) co_return kit::error(std::string(kUnreachable) + target.error().message());
  if (target->scheme() != "http")
    co_return kit::error(std::string(kUnreachable) + "the scheme `" + std::string(target->scheme()) +
                         "` is not one this computer speaks to the gateway");
  std::string host(target->encoded_host());
  if (host.empty()) co_return kit::error(std::string(kUnreachable) + "the address has no host");
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = target->has_port() ? std::string(target->port()) : "80";
  std::string path_and_query(target->encoded_path());
  if (path_and_query.empty()) path_and_query = "/";
  if (target->has_query()) path_and_query += "?" + std::string(target->encoded_query());

  net::HttpRequest request{.method = route.method,
                            .host = std::move(host),
                            .port = std::move(port),
                            .target = std::move(path_and_query),
                            .host_header = std::string(target->encoded_host_and_port()),
                            .headers = {{"Authorization", "Bearer " + credential.token}}};
  if (payload) {
    request.content_type = payload->content_type;
    request.body = payload->bytes;
  }
  auto response = co_await net::async_http_request(std::move(request));
  if (!response) co_return kit::error(std::string(kUnreachable) + response.error().text);
  co_return std::move(*response);
}

namespace {

asio::awaitable<void> tell_failed(remote::WriterSender& writer, std::uint64_t id, std::string reason) {
  remote::ToPhone message = remote::to_phone::Failed{id, std::move(reason)};
  (void)co_await remote::tell(writer, std::move(message));
}

// After a 401: tells the page a token is needed, then waits out the token wait (the forwarder races it against the
// credential's next change).
asio::awaitable<void> ask_for_token(std::shared_ptr<GatewayAccess> access) {
  if (access->needs_token) access->needs_token();
  co_await runtime::sleep(runtime::timings().remote.token_wait);
}

// How much more room an answer of no announced length asks for at first, beyond its reply's own fields.
constexpr std::size_t kReplyRoomStep = 65536;

// What one answer holds in the session's answer budget: nothing while what it holds is within `allowance`, else a
// share that covers all of it.
class Room {
 public:
  Room(runtime::ByteBudget& budget, std::size_t allowance) : budget_(budget), allowance_(allowance) {}

  // Covers `bytes`, waiting for the budget's room.
  asio::awaitable<void> cover(std::size_t bytes) {
    if (bytes <= allowance_ || bytes <= share_.bytes()) co_return;
    if (!share_.held()) share_ = co_await budget_.take(bytes);
    else co_await share_.grow(bytes - share_.bytes());
  }
  // Covers `bytes` if the budget has the room now.
  bool try_cover(std::size_t bytes) {
    if (bytes <= allowance_ || bytes <= share_.bytes()) return true;
    if (share_.held()) return share_.try_grow(bytes - share_.bytes());
    auto taken = budget_.try_take(bytes);
    if (taken) share_ = std::move(*taken);
    return taken.has_value();
  }
  // Keeps only the room `bytes` need.
  void fit_to(std::size_t bytes) {
    if (bytes <= allowance_) share_.release();
    else share_.shrink_to(bytes);
  }
  void release() { share_.release(); }

 private:
  runtime::ByteBudget& budget_;
  const std::size_t allowance_;
  runtime::ByteBudget::Share share_;
};

// The text of the phone's message that `make` makes of the JSON in `raw` (parse_passed_on; nothing when it is not
// one value), made once `room` covers `besides` and the text: when the budget has no room for it now, the message
// is let go while the room comes and `raw` is read again, so that only counted bytes wait. A text longer than one
// sealed message is not made (`too_large`).
struct Made {
  std::optional<std::string> text;
  bool too_large = false;
};
template <class Make>
asio::awaitable<Made> text_within(Room& room, std::size_t besides, std::string_view raw, Make make) {
  for (;;) {
    std::size_t needed = 0;
    {
      kit::Result<json::Value> value = remote::parse_passed_on(raw);
      std::optional<remote::ToPhone> message = make(value ? std::optional(std::move(*value)) : std::nullopt);
      if (!message) co_return Made{};
      const std::size_t size = remote::to_phone_json_size(*message);
      if (size > handshake::kMaxSealedMessage) co_return Made{std::nullopt, true};
      needed = besides + size;
      if (room.try_cover(needed)) co_return Made{remote::message_text(*message)};
    }
    co_await room.cover(needed);
  }
}

// The length the gateway announces for its answer's body (one more than a sealed message carries, when it is
// more), or nothing.
std::optional<std::size_t> announced_length(const Response& response) {
  if (auto announced = response.header("content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), n);
    if (ec == std::errc() && end == announced->data() + announced->size()) return static_cast<std::size_t>(
        std::min<std::uint64_t>(n, handshake::kMaxSealedMessage + std::uint64_t{1}));
  }
  return std::nullopt;
}

// The answer's body is read only within the room the answer budget gives it, counted as the memory it takes, and the
// room is kept until the reply is queued: a phone that stops reading then holds its requests' answers at the
// gateway, not in this computer's memory, while its other requests' events and pieces still go to the writer queue as
// the phone reads.
asio::awaitable<void> plain_reply(std::uint64_t id, Response& response, remote::WriterSender& writer,
                                  runtime::ByteBudget& answers) {
  const auto status = static_cast<std::uint16_t>(response.status());
  const std::optional<std::size_t> announced = announced_length(response);
  if (announced && *announced > handshake::kMaxSealedMessage) {
    co_await tell_failed(writer, id, std::string(kTooLarge));
    co_return;
  }
  remote::ToPhone bare = remote::to_phone::Reply{id, status, json::Value("")};
  const std::size_t own = remote::to_phone_json_size(bare);
  Room room(answers, 0);
  co_await room.cover(own + announced.value_or(kReplyRoomStep));
  auto fail = [&](std::string reason) -> asio::awaitable<void> {
    room.release();
    co_await tell_failed(writer, id, std::move(reason));
  };
  // The body as it comes: in memory of the announced length, else in blocks of one step each, filled one after the
  // other and joined once the body has ended (a string grown piece by piece would take up to twice what it holds,
  // and the room kept for that from the other answers). The room covers the memory before it is taken.
  std::string all;
  if (announced) kit::grow_exactly(all, *announced);
  std::vector<std::string> blocks;
  std::size_t read = 0;
  for (;;) {
    BodyPiece piece = co_await response.async_next_piece();
    if (piece.kind == BodyPiece::Kind::end) break;
    if (piece.kind == BodyPiece::Kind::failed) {
      co_await fail("the answer broke off: " + piece.bytes);
      co_return;
    }
    // A body longer than one sealed message is not read on: the gateway could otherwise fill this computer's
    // memory with one answer, and passing it on whole is out of the question anyway.
    if (piece.bytes.size() > handshake::kMaxSealedMessage - read) {
      co_await fail(std::string(kTooLarge));
      co_return;
    }
    read += piece.bytes.size();
    if (announced) {
      all += piece.bytes;
      continue;
    }
    for (std::string_view rest = piece.bytes; !rest.empty();) {
      if (blocks.empty() || blocks.back().size() == kReplyRoomStep) {
        co_await room.cover(own + (blocks.size() + 1) * kReplyRoomStep);
        blocks.emplace_back();
        kit::grow_exactly(blocks.back(), kReplyRoomStep);
      }
      const std::size_t part = std::min(rest.size(), kReplyRoomStep - blocks.back().size());
      blocks.back().append(rest.substr(0, part));
      rest.remove_prefix(part);
    }
  }
  if (!announced) {
    all.reserve(read);
    for (std::string& block : blocks) {
      all += block;
      std::string().swap(block);
    }
    std::vector<std::string>().swap(blocks);
  }
  auto reply = [&](std::optional<json::Value> value) {
    remote::to_phone::Reply r{id, status, std::nullopt};
    if (value) r.body = std::move(*value);
    return std::optional<remote::ToPhone>(std::move(r));
  };
  Made made = co_await text_within(room, 0, all, reply);
  std::string().swap(all);
  if (made.too_large) {
    co_await fail(std::string(kTooLarge));
    co_return;
  }
  room.fit_to(made.text->size());
  (void)co_await writer.send(std::move(*made.text));
}

// The next piece of the body, or nothing once the stop flag changed first.
asio::awaitable<std::optional<BodyPiece>> next_piece_or_stop(Response& response, runtime::WatchReceiver<bool>& stop) {
  auto next = response.async_next_piece();
  auto stopped = stop.changed();
  auto first = co_await runtime::select(std::move(next), std::move(stopped));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

asio::awaitable<void> streamed(std::uint64_t id, Response& response, remote::WriterSender& writer,
                               runtime::WatchReceiver<bool>& stop, runtime::ByteBudget& answers) {
  auto status = static_cast<std::uint16_t>(response.status());
  remote::to_phone::Opened opened{id, status, std::nullopt};
  if (auto run = response.header("x-qel-run"); run && is_plain_header_value(*run)) opened.run = std::move(*run);
  if (!co_await remote::tell(writer, std::move(opened))) co_return;
  PendingEvents pending;
  // What the stream holds, counted before anything waits on it: the unfinished event, the events a piece completed
  // (as their data, then one at a time as the text for the phone).
  Room room(answers, kUncountedBytes);
  auto event = [&](std::optional<json::Value> value) -> std::optional<remote::ToPhone> {
    if (!value) return std::nullopt;
    return remote::ToPhone(remote::to_phone::Event{id, std::move(*value)});
  };
  for (;;) {
    std::optional<BodyPiece> next = co_await next_piece_or_stop(response, stop);
    if (!next) co_return;
    BodyPiece piece = std::move(*next);
    if (piece.kind == BodyPiece::Kind::failed) {
      co_await tell_failed(writer, id, "the answer broke off: " + piece.bytes);
      co_return;
    }
    if (piece.kind == BodyPiece::Kind::end) {
      remote::ToPhone done = remote::to_phone::Done{id, status, std::nullopt};
      (void)co_await remote::tell(writer, std::move(done));
      co_return;
    }
    std::string decoded = decode_piece(pending, piece.bytes);
    std::string().swap(piece.bytes);
    co_await room.cover(held_after(pending, decoded.size()) + decoded.size());
    std::vector<std::string> events = take_decoded(pending, decoded);
    std::string().swap(decoded);
    // A gateway that never ends its event would otherwise grow it without end; no message could carry it anyway.
    if (pending.text.size() > handshake::kMaxSealedMessage) {
      co_await tell_failed(writer, id, std::string(kEventTooLarge));
      co_return;
    }
    std::size_t later = held(pending);
    for (const std::string& data : events) later += data.capacity();
    room.fit_to(later);
    for (std::string& data : events) {
      later -= data.capacity();
      Made made = co_await text_within(room, later, data, event);
      std::string().swap(data);
      if (made.too_large) {
        co_await tell_failed(writer, id, std::string(kTooLarge));
        co_return;
      }
      if (!made.text) continue;
      room.fit_to(later + made.text->size());
      if (!co_await writer.send(std::move(*made.text))) co_return;
      room.fit_to(later);
    }
  }
}

asio::awaitable<void> download(std::uint64_t id, Response& response, remote::WriterSender& writer,
                               runtime::WatchReceiver<bool>& stop) {
  std::optional<std::string> content_type = response.header("content-type");
  if (content_type && !is_plain_header_value(*content_type)) content_type.reset();
  std::string pending;
  for (;;) {
    std::optional<BodyPiece> next = co_await next_piece_or_stop(response, stop);
    if (!next) co_return;
    BodyPiece piece = std::move(*next);
    if (piece.kind == BodyPiece::Kind::failed) {
      co_await tell_failed(writer, id, "the file broke off: " + piece.bytes);
      co_return;
    }
    if (piece.kind == BodyPiece::Kind::end) {
      if (!pending.empty()) {
        remote::ToPhone last = remote::to_phone::Bytes{id, kit::base64_encode(pending)};
        if (!co_await remote::tell(writer, std::move(last))) co_return;
      }
      remote::ToPhone done =
          remote::to_phone::Done{id, static_cast<std::uint16_t>(response.status()), std::move(content_type)};
      (void)co_await remote::tell(writer, std::move(done));
      co_return;
    }
    pending += piece.bytes;
    std::size_t taken = 0;
    while (pending.size() - taken >= kDownloadChunk) {
      remote::ToPhone bytes =
          remote::to_phone::Bytes{id, kit::base64_encode(std::string_view(pending).substr(taken, kDownloadChunk))};
      taken += kDownloadChunk;
      if (!co_await remote::tell(writer, std::move(bytes))) co_return;
    }
    pending.erase(0, taken);
  }
}

}  // namespace

asio::awaitable<void> forward(std::uint64_t id, remote::ResolvedRoute route, std::optional<Payload> payload,
                              std::shared_ptr<GatewayAccess> access, remote::WriterSender writer,
                              runtime::WatchReceiver<bool> stop, runtime::ByteBudget::Share payload_room,
                              std::shared_ptr<runtime::ByteBudget> answers) {
  // The payload, and its room, go before anything waits for room of its own.
  auto let_go_of_request = [&] {
    payload.reset();
    payload_room.release();
  };
  GatewayCredential sent_with = access->credential();
  auto sent = co_await send_request(sent_with, route, payload);
  if (!sent) {
    let_go_of_request();
    co_await tell_failed(writer, id, sent.error().text);
    co_return;
  }
  std::unique_ptr<Response> response = std::move(*sent);
  if (response->status() == 401) {
    // A token the page handed over after this request went out is tried at once: the 401 is the old token's. The
    // subscription comes before the look at the token, so a token handed over in between ends the wait.
    runtime::WatchReceiver<std::uint64_t> changes = access->subscribe();
    const std::string& before = sent_with.token;
    if (access->credential().token == before) {
      auto asked = ask_for_token(access);
      co_await runtime::select(changes.changed(), std::move(asked));
    }
    if (access->credential().token != before) {
      response.reset();
      auto again = co_await send_request(*access, route, payload);
      if (!again) {
        let_go_of_request();
        co_await tell_failed(writer, id, again.error().text);
        co_return;
      }
      response = std::move(*again);
    }
  }
  let_go_of_request();  // needed no more: only a retry after a 401 sends it again

  bool success = is_success(response->status());
  if (route.kind == remote::RouteKind::Stream && success) {
    co_await streamed(id, *response, writer, stop, *answers);
  } else if (route.kind == remote::RouteKind::Download && success) {
    co_await download(id, *response, writer, stop);
  } else {
    co_await plain_reply(id, *response, writer, *answers);
  }
}

}  // namespace remote::gateway

namespace remote {

boost::asio::awaitable<void> forward_request(std::uint64_t id, ResolvedRoute route,
                                             std::optional<gateway::Payload> payload,
                                             std::shared_ptr<GatewayAccess> access, WriterSender writer,
                                             runtime::QueueSender<RequestEnd> finished, std::uint64_t generation,
                                             runtime::WatchReceiver<bool> stop, runtime::ByteBudget::Share payload_room,
                                             std::shared_ptr<runtime::ByteBudget> answers) {
  co_await gateway::forward(id, std::move(route), std::move(payload), std::move(access), std::move(writer),
                            std::move(stop), std::move(payload_room), std::move(answers));
  (void)finished.send(RequestEnd{id, generation});
}

}  // namespace remote
