// Phone requests to the local gateway: send_request builds and sends one authenticated HTTP request for a
// resolved route (a JSON body or a multipart upload) and gives back the response with its body still to be
// read; forward carries one phone request out and answers the phone on its writer queue (a reply, a stream of
// events, or a file in pieces), with one retry after a 401 once the page hands over a fresh credential;
// forward_request is the forwarder task's body. Used by phone dispatch, which starts one forwarder per request.
// The HTTP side is Boost.Beast over plain TCP, one connection per request, no proxy (the gateway is local).
// Thread safety: any number of calls at once; they share only the GatewayAccess, read under its lock.
//
//   auto [tx, rx] = runtime::bounded_queue<ToPhone>(256);
//   auto [stop, stopped] = runtime::watch(false);
//   co_await remote::gateway::forward(7, *resolve_route("GET", "/v1/meta"), std::nullopt, std::nullopt, access,
//                                     tx, stopped);   // rx then holds to_phone::Reply{7, 200, {...}}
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
#include "base/runtime/bounded_queue.h"
#include "base/runtime/queue.h"
#include "base/runtime/watch.h"

namespace remote::gateway {

inline constexpr std::size_t kDownloadChunk = 46080;  // raw bytes of every "bytes" message but the last

// Room promised in a session's writer queue (runtime::BoundedSender::reserve).
using Room = runtime::BoundedReservation<remote::ToPhone>;

// What a session's forwarders keep of their requests' bodies once these have been written to the gateway, only for a
// second try after a 401: at most `bytes` together, save one larger body alone. Copies share the account.
// Thread safety: any thread.
class KeptBodies {
  struct Account;

 public:
  explicit KeptBodies(std::size_t bytes);

  // One body's part of the account, given back when it goes. Move-only.
  class Share {
   public:
    Share(Share&& o) noexcept : account_(std::move(o.account_)), bytes_(o.bytes_) {}
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class KeptBodies;
    Share(std::shared_ptr<Account> account, std::size_t bytes) : account_(std::move(account)), bytes_(bytes) {}
    std::shared_ptr<Account> account_;
    std::size_t bytes_;
  };

  // A share of `bytes` when they fit beside what is kept now (or nothing is kept); nothing otherwise.
  std::optional<Share> try_keep(std::size_t bytes);
  // The bytes kept now (for tests).
  std::size_t kept() const;

 private:
  std::shared_ptr<Account> account_;
};

// A file the phone sent, for an upload route.
struct Upload {
  std::string name;
  std::string content_type;
  std::string bytes;
};

// A gateway response whose status and headers have arrived, and the pieces of its body (the net module's client).
using BodyPiece = net::BodyPiece;
using Response = net::HttpResponse;

// Sends one request for `route` with the credential in `access`, waiting for the status and headers (no time
// limit). `written`, when set, runs once the whole request has gone to the gateway, before its status is awaited;
// `body` and `upload` are not used from then on. Failures, first one decides:
// 1. token or base URL empty: "this computer is not signed in to Qel";
// 2. base URL not a URL: "the gateway's address is not an address: {}";
// 3. method not an HTTP token: "invalid HTTP method";
// 4. an upload route without `upload`: "an upload with no file";
// 5. a content type that is not type/subtype[; parameters]: "a file type that is not one: {}";
// 6. anything on the way (a token with control characters, no host, a scheme other than http, no connection):
//    "the gateway could not be reached: {}".
// Every HTTP status is a response.
boost::asio::awaitable<kit::Result<std::unique_ptr<Response>>> send_request(const GatewayAccess& access,
                                                                            const remote::ResolvedRoute& route,
                                                                            const std::optional<json::Value>& body,
                                                                            const std::optional<Upload>& upload,
                                                                            std::function<void()> written = {});

// Carries out request `id` and tells the phone the outcome on `writer`: "reply"; "opened", "event"s, then
// "done" or "failed"; "bytes" then "done" or "failed"; or one "failed". `stop` ends a streamed answer or a
// download without a further message. A closed writer queue ends it at its next message. `sent_room`, the room
// the body or file holds in the writer queue (taken by dispatch), covers it until it has been written to the
// gateway: from then on, a body kept only for a second try after a 401 counts in `kept` instead, so that a request
// the gateway holds long takes no room from the other requests' answers; a body that finds no room there (or without
// `kept`) keeps its writer room until the answer's status has come, when body and room go. A plain answer (a reply,
// or the "failed" of one that breaks off or is too large) first waits for room in the writer queue by the length the
// gateway announces, then reads the body; an answer of no announced length is read in pieces, its room growing with
// them: while the phone does not read, the answers wait unread at the gateway.
boost::asio::awaitable<void> forward(std::uint64_t id, remote::ResolvedRoute route, std::optional<json::Value> body,
                                     std::optional<Upload> upload, std::shared_ptr<GatewayAccess> access,
                                     runtime::BoundedSender<remote::ToPhone> writer, runtime::WatchReceiver<bool> stop,
                                     std::optional<Room> sent_room = std::nullopt,
                                     std::shared_ptr<KeptBodies> kept = nullptr);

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
boost::asio::awaitable<void> forward_request(std::uint64_t id, ResolvedRoute route, std::optional<json::Value> body,
                                             std::optional<gateway::Upload> upload,
                                             std::shared_ptr<GatewayAccess> access, runtime::BoundedSender<ToPhone> writer,
                                             runtime::QueueSender<RequestEnd> finished, std::uint64_t generation,
                                             runtime::WatchReceiver<bool> stop,
                                             std::optional<gateway::Room> sent_room = std::nullopt,
                                             std::shared_ptr<gateway::KeptBodies> kept = nullptr);

}  // namespace remote
