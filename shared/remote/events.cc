#include "shared/remote/events.h"

#include "shared/kit/text.h"
#include "shared/remote/messages.h"

namespace remote::gateway {

namespace {

// The length of the unfinished UTF-8 sequence at the end of `bytes`: the first bytes of a character that the
// next piece may complete (0 when the text ends on a whole character or on bytes that can never be one).
std::size_t waiting_bytes(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    std::size_t at = n - back;
    auto lead = static_cast<unsigned char>(bytes[at]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    if (lead < 0xC2 || lead > 0xF4) return 0;  // ASCII, or a byte that never starts a character
    int len = kit::utf8_sequence_at(bytes, at);
    return len < 0 && at + static_cast<std::size_t>(-len) == n ? back : 0;
  }
  return 0;
}

std::string normalise_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void read_event(std::string_view event, std::vector<json::Value>& out) {
  std::string data;
  bool any = false;
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    if (end == std::string_view::npos) end = event.size();
    std::string_view line = event.substr(start, end - start);
    if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (any) data += '\n';
      data += value;
      any = true;
    }
    start = end + 1;
  }
  if (!any) return;
  auto value = peer::parse_passed_on(data);
  if (value) out.push_back(std::move(*value));
}

// Whether the bytes from `from` on hold the end of an event: a line feed, an optional carriage return, and a
// line feed (a blank line once carriage return and line feed pairs are single line feeds).
bool blank_line_from(std::string_view bytes, std::size_t from) {
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return true;
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return true;
  }
  return false;
}

}  // namespace

std::vector<json::Value> take_events(std::string& pending, std::string_view piece) {
  // Most pieces of a large event complete nothing: they are only kept, so that an event arriving in many
  // pieces is read once rather than once per piece. The appended bytes and the two before them are searched.
  const std::size_t searched_from = pending.size() < 2 ? 0 : pending.size() - 2;
  pending.append(piece);
  if (!blank_line_from(pending, searched_from)) return {};
  std::size_t waiting = waiting_bytes(pending);
  std::string tail = pending.substr(pending.size() - waiting);
  std::string text = normalise_line_ends(kit::utf8_lossy(std::string_view(pending).substr(0, pending.size() - waiting)));
  std::vector<json::Value> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t blank = text.find("\n\n", start);
    if (blank == std::string::npos) break;
    read_event(std::string_view(text).substr(start, blank - start), out);
    start = blank + 2;
  }
  pending = text.substr(start) + tail;
  return out;
}

}  // namespace remote::gateway
