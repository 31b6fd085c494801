// Phone requests to the local gateway: make_payload turns a phone request's body or file into the bytes that go
// out; send_request sends one authenticated HTTP request for a resolved route and gives back the response with its
// body still to be read; forward carries one phone request out and answers the phone on its writer queue (a reply, a
// stream of events, or a file in pieces), with one retry after a 401 once the page hands over a fresh credential;
// forward_request is the forwarder task's body. Used by phone dispatch, which starts one forwarder per request.
// What a forwarder holds while it waits on the gateway counts in its session's budgets, never in the writer queue:
// the request's payload in the session's payload budget (dispatch takes that share) until the gateway's status has
// come; a plain answer in the session's answer budget from before it is read until its reply has been queued; and a
// streamed answer's unfinished event and the event waiting for the writer queue in the answer budget too, past
// kUncountedBytes.
// The HTTP side is Boost.Beast over plain TCP, one connection per request, no proxy (the gateway is local).
// Thread safety: any number of calls at once; they share only the GatewayAccess, read under its lock, and the budgets.
//
//   auto [tx, rx] = remote::writer_queue();
//   auto [stop, stopped] = runtime::watch(false);
//   auto answers = std::make_shared<runtime::ByteBudget>(remote::kAnswerBytes);
//   co_await remote::gateway::forward(7, *resolve_route("GET", "/v1/meta"), std::nullopt, access, tx, stopped, {},
//                                     answers);   // rx then holds the text of to_phone::Reply{7, 200, {...}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/kit/result.h"
#include "base/net/http.h"
#include "shared/remote/messages.h"
#include "shared/remote/routes.h"
#include "shared/remote/state.h"
#include "shared/remote/writer.h"
#include "base/runtime/byte_budget.h"
#include "base/runtime/queue.h"
#include "base/runtime/watch.h"

namespace remote::gateway {

inline constexpr std::size_t kDownloadChunk = 46080;  // raw bytes of every "bytes" message but the last
// What one request may hold outside its session's budgets: a payload of at most this many bytes takes no share of
// the payload budget (so a chat turn or a cancel finds room while a long voice note waits), and a streamed answer
// counts what it holds in the answer budget only past it (so the usual small events never wait on that budget).
// The session's running requests bound what is held so.
inline constexpr std::size_t kUncountedBytes = 262144;  // 256 KiB
// The largest payload made from a request's body: its JSON text, written again, is longer than what the phone sent
// when the phone wrote its numbers short (1e9 becomes 1000000000.0); no phone message is longer than this.
inline constexpr std::size_t kMaxBodyPayload = 33554432;  // 32 MiB, a sealed message
inline constexpr std::string_view kBodyTooLarge = "a body larger than this computer will send on";
// Why a streamed answer ends when the gateway sends an event that no message to the phone could carry.
inline constexpr std::string_view kEventTooLarge = "an event larger than one sealed message can carry";

// A file the phone sent, for an upload route.
struct Upload {
  std::string name;
  std::string content_type;
  std::string bytes;
};

// A gateway response whose status and headers have arrived, and the pieces of its body (the net module's client).
using BodyPiece = net::BodyPiece;
using Response = net::HttpResponse;

// What a request sends: its bytes, shared so that a second try sends them again without a copy, and their type.
struct Payload {
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
};

// The payload of a request for `route`: the JSON text of `body` (a chat turn with the machine environment and the
// credential's extras merged in from `access`), or the multipart form of `upload` on an upload route; nothing for a
// request without either. Failures: "a turn that is not an object"; "an upload with no file"; "a file type that is
// not one: {}"; "no boundary for the upload: {}"; kBodyTooLarge (counted before the text is written).
kit::Result<std::optional<Payload>> make_payload(const remote::ResolvedRoute& route, std::optional<json::Value> body,
                                                 std::optional<Upload> upload, const GatewayAccess& access);

// Sends one request for `route` with `credential` (or the credential in `access`, read now) and `payload`, waiting
// for the status and headers (no time limit). Failures, first one decides:
// 1. token or base URL empty: "this computer is not signed in to Qel";
// 2. base URL not a URL: "the gateway's address is not an address: {}";
// 3. method not an HTTP token: "invalid HTTP method";
// 4. anything on the way (a token with control characters, no host, a scheme other than http, no connection):
//    "the gateway could not be reached: {}".
// Every HTTP status is a response.
boost::asio::awaitable<kit::Result<std::unique_ptr<Response>>> send_request(const GatewayAccess& access,
                                                                            const remote::ResolvedRoute& route,
                                                                            const std::optional<Payload>& payload);
boost::asio::awaitable<kit::Result<std::unique_ptr<Response>>> send_request(GatewayCredential credential,
                                                                            const remote::ResolvedRoute& route,
                                                                            const std::optional<Payload>& payload);

// Carries out request `id` and tells the phone the outcome on `writer`: "reply"; "opened", "event"s, then
// "done" or "failed"; "bytes" then "done" or "failed"; or one "failed". `stop` ends a streamed answer or a
// download without a further message. A closed writer queue ends it at its next message. `payload_room`, the
// payload's share of the session's payload budget, goes with the payload once the gateway's status has come (or
// its second try's). A 401 is tried again once with the token held then: at once when it is not the one the request
// was sent with, else after the page has handed over a fresh one (or the wait has passed). A plain answer (a reply,
// or the "failed" of one that breaks off or is too large) first takes room in `answers` by the length the gateway
// announces (or by steps as it comes, when none is announced), then reads the body, and keeps the room until its
// reply is queued: while the answers of a phone that does not read fill the budget, later ones wait unread at the
// gateway, and nothing else waits on them. The reply's text is made only once its room is there: till then only
// the gateway's text waits. Streamed events and file pieces go to the writer queue as they come; a stream whose
// unfinished event and next event hold more than kUncountedBytes holds room in `answers` for them, and one whose
// unfinished event passes a sealed message ends with "failed" (kEventTooLarge).
boost::asio::awaitable<void> forward(std::uint64_t id, remote::ResolvedRoute route, std::optional<Payload> payload,
                                     std::shared_ptr<GatewayAccess> access, remote::WriterSender writer,
                                     runtime::WatchReceiver<bool> stop, runtime::ByteBudget::Share payload_room,
                                     std::shared_ptr<runtime::ByteBudget> answers);

// The URL a request for `route` goes to, built from `base_url` (exposed for tests): the route's path on the base
// URL's origin, then the query pairs form-urlencoded. Fails with the second text of send_request.
kit::Result<std::string> request_url(std::string_view base_url, const remote::ResolvedRoute& route);
// Nothing when `type` is a MIME type (type "/" subtype, then "; name=value" parameters, value a token or a
// quoted string), else the fault's description.
kit::Status check_content_type(std::string_view type);
// The multipart/form-data body with the one part "file" carrying `upload`, between `boundary` lines. The file
// name is written with CR, LF and the quotation mark percent-encoded, so it cannot end its header line.
std::string multipart_body(const Upload& upload, std::string_view boundary);

}  // namespace remote::gateway

namespace remote {

// A forwarder's report that it has ended: the request's id and the generation its session gave that request, so
// that the end of an earlier request is never taken for the end of a newer one with the same id.
struct RequestEnd {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
};

// The forwarder task: forward() to its end, then {`id`, `generation`} on `finished` (dropped when that queue is
// closed). When the task is cancelled nothing further happens.
boost::asio::awaitable<void> forward_request(std::uint64_t id, ResolvedRoute route,
                                             std::optional<gateway::Payload> payload,
                                             std::shared_ptr<GatewayAccess> access, WriterSender writer,
                                             runtime::QueueSender<RequestEnd> finished, std::uint64_t generation,
                                             runtime::WatchReceiver<bool> stop, runtime::ByteBudget::Share payload_room,
                                             std::shared_ptr<runtime::ByteBudget> answers);

}  // namespace remote
