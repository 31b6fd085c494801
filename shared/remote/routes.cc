#include "shared/remote/routes.h"

#include <optional>

#include "base/kit/text.h"

namespace remote {

namespace {

constexpr std::array<std::string_view, 2> kChatListKeys = {"q", "limit"};
constexpr std::span<const std::string_view> kNoKeys;

constexpr std::array<PhoneRoute, 20> kRoutes = {{
    {"GET", "/v1/setup", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"GET", "/v1/meta", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"GET", "/v1/chat/chats", kChatListKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/chats/create", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/chats/update/{}", kNoKeys, RouteKind::Json, IdRule::Chat, false},
    {"POST", "/v1/chat/chats/delete/{}", kNoKeys, RouteKind::Json, IdRule::Chat, false},
    {"POST", "/v1/chat/chats/compact/{}", kNoKeys, RouteKind::Json, IdRule::Chat, false},
    {"POST", "/v1/chat/history", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/stream", kNoKeys, RouteKind::Stream, IdRule::Exact, true},
    {"POST", "/v1/chat/attach", kNoKeys, RouteKind::Stream, IdRule::Exact, false},
    {"POST", "/v1/chat/cancel", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/say", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/approval-mode", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/delegation", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/delegation/cancel", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/fleet", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/tool-call", kNoKeys, RouteKind::Json, IdRule::Exact, false},
    {"POST", "/v1/chat/uploads", kNoKeys, RouteKind::Upload, IdRule::Exact, false},
    {"GET", "/v1/chat/uploads/{}", kNoKeys, RouteKind::Download, IdRule::Attachment, false},
    {"POST", "/v1/chat/transcribe", kNoKeys, RouteKind::Upload, IdRule::Exact, false},
}};

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The id that stands for "{}" when `path` matches `row`, or the path itself for an exact row; none otherwise.
std::optional<std::string_view> match(const PhoneRoute& row, std::string_view path) {
  if (row.id_rule == IdRule::Exact) {
    if (path == row.path_template) return path;
    return std::nullopt;
  }
  std::size_t hole = row.path_template.find("{}");
  std::string_view prefix = row.path_template.substr(0, hole);
  std::string_view suffix = row.path_template.substr(hole + 2);
  if (path.size() != prefix.size() + 25 + suffix.size()) return std::nullopt;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  std::string_view id = path.substr(prefix.size(), 25);
  if (!id.starts_with(row.id_rule == IdRule::Chat ? "ch_" : "at_")) return std::nullopt;
  for (char c : id.substr(3))
    if (!is_id_char(c)) return std::nullopt;
  return id;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, "%XX" as its byte; none for a "%" without two hexadecimal digits.
std::optional<std::string> decode_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The phone's own text as a refusal quotes it.
std::string quoted(std::string_view text) { return kit::cut_with_ellipsis(text, kQuotedBytes); }

}  // namespace

std::span<const PhoneRoute> phone_routes() { return kRoutes; }

kit::Result<ResolvedRoute> resolve_route(std::string_view method, std::string_view path) {
  std::string_view route_path = path, query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    route_path = path.substr(0, q);
    query = path.substr(q + 1);
  }
  const PhoneRoute* row = nullptr;
  for (const PhoneRoute& r : kRoutes) {
    if (r.method == method && match(r, route_path)) {
      row = &r;
      break;
    }
  }
  if (!row)
    return kit::error(quoted(method) + " " + quoted(route_path) + " is not something this computer does for a phone");
  ResolvedRoute out;
  out.path = std::string(route_path);
  out.method = std::string(row->method);
  out.kind = row->kind;
  out.turn = row->turn;
  if (query.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    bool taken = false;
    for (std::string_view k : row->query_keys) taken = taken || k == key;
    if (!taken)
      return kit::error(std::string(row->path_template) + " does not take `" + quoted(key) + "`");
    auto value = decode_value(raw);
    if (!value) return kit::error("a broken query");
    if (!kit::is_utf8(*value)) return kit::error("a query that is not text");
    out.query.emplace_back(std::string(key), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace remote
