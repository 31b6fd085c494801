// The gateway routes a phone may use (PHONE_ROUTES, 20 rows, fixed) and resolve_route, which turns a phone's
// method and path into a ResolvedRoute or a refusal sentence for the person. Used by dispatch before it starts a
// forwarder, and by the forwarder and the gateway request. Thread safety: constant data and a pure function.
//
//   auto r = remote::resolve_route("GET", "/v1/chat/chats?q=hello+world&limit=20");
//   // r->path "/v1/chat/chats", r->query {{"q","hello world"},{"limit","20"}}
//   remote::resolve_route("get", "/v1/meta").error_text();
//   // "get /v1/meta is not something this computer does for a phone"
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kit/result.h"

namespace remote {

enum class RouteKind {
  Json,      // an ordinary request and answer
  Stream,    // the answer is a stream of server-sent events
  Upload,    // the request carries a file the phone sends in chunks
  Download,  // the answer is a file
};

enum class IdRule {
  Exact,       // the template has no "{}"; the path equals it
  Chat,        // "{}" is "ch_" and 22 of [A-Za-z0-9_-]
  Attachment,  // "{}" is "at_" and 22 of [A-Za-z0-9_-]
};

struct PhoneRoute {
  std::string_view method;
  std::string_view path_template;
  std::span<const std::string_view> query_keys;
  RouteKind kind;
  IdRule id_rule;
  bool turn;  // the body is a chat turn (the forwarder adds the machine environment and the extras)
};

// The allowed routes, searched in this order.
std::span<const PhoneRoute> phone_routes();

struct ResolvedRoute {
  std::string path;                                       // never holds a query
  std::vector<std::pair<std::string, std::string>> query;  // decoded values, in the phone's order
  std::string method;
  RouteKind kind = RouteKind::Json;
  bool turn = false;
  bool operator==(const ResolvedRoute&) const = default;
};

// The most of the phone's own text (its method, path or query key) a refusal quotes: beyond it the text is cut at a
// character boundary and ended with "…" (kit::cut_with_ellipsis). A path may be as long as a sealed message carries,
// and a refusal waits in the writer queue for as long as the phone does not read.
inline constexpr std::size_t kQuotedBytes = 256;

// Resolves a phone's request. The first failing check decides:
// 1. no row matches method and path (before "?"): "{method} {path} is not something this computer does for a phone";
// 2. a query key (compared as written) the row does not take: "{template} does not take `{key}`";
// 3. "%" not followed by two hexadecimal digits in a value: "a broken query";
// 4. a decoded value that is not UTF-8: "a query that is not text".
// The method, path and key are quoted up to kQuotedBytes each.
kit::Result<ResolvedRoute> resolve_route(std::string_view method, std::string_view path);

}  // namespace remote
