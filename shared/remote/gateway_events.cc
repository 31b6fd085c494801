#include "shared/remote/gateway_events.h"

#include <algorithm>

#include "base/kit/text.h"
#include "handshake/sealed.h"
#include "shared/remote/messages.h"

namespace remote::gateway {

namespace {

// Appends `decoded` to `pending.text` with every line end made one line feed: a carriage return becomes a line
// feed, and a line feed straight after a carriage return (also one that ended the previous piece) is dropped.
// The text between carriage returns is appended whole.
void append_normalised(PendingEvents& pending, std::string_view decoded) {
  std::size_t at = 0;
  if (pending.after_carriage_return && !decoded.empty()) {
    pending.after_carriage_return = false;
    if (decoded[0] == '\n') at = 1;
  }
  while (at < decoded.size()) {
    std::size_t cr = decoded.find('\r', at);
    if (cr == std::string_view::npos) {
      pending.text.append(decoded.substr(at));
      return;
    }
    pending.text.append(decoded.substr(at, cr - at));
    pending.text += '\n';
    at = cr + 1;
    if (at == decoded.size()) pending.after_carriage_return = true;
    else if (decoded[at] == '\n') ++at;
  }
}

// The data of `event` (its "data:" lines joined by line feeds) into `out`, when it has a "data:" line.
void read_event(std::string_view event, std::vector<std::string>& out) {
  std::string data;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    if (end == std::string_view::npos) end = event.size();
    std::string_view line = event.substr(start, end - start);
    if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (lines > 0) data += '\n';
      data += value;
      ++lines;
    }
    start = end + 1;
  }
  if (lines == 0) return;
  data.shrink_to_fit();  // its memory is counted as what it holds
  out.push_back(std::move(data));
}

// A text whose memory is this much larger than twice what it holds gives the rest back: a stream that once carried
// a large event does not keep its memory for the small ones after it.
constexpr std::size_t kKeptText = 262144;

}  // namespace

std::string decode_piece(PendingEvents& pending, std::string_view piece) {
  std::string bytes = std::move(pending.waiting);
  bytes.append(piece);
  const std::size_t whole = kit::complete_utf8_prefix(bytes);
  pending.waiting = bytes.substr(whole);
  bytes.resize(whole);
  if (!kit::is_utf8(bytes)) return kit::utf8_lossy(bytes);
  return bytes;
}

std::vector<std::string> take_decoded(PendingEvents& pending, std::string_view decoded) {
  // Only the new text is searched, from the line feed before it that a blank line may begin with.
  const std::size_t searched_from = pending.text.empty() ? 0 : pending.text.size() - 1;
  kit::grow_exactly(pending.text, kit::grown_capacity(pending.text.capacity(), pending.text.size() + decoded.size(),
                                                      handshake::kMaxSealedMessage));
  append_normalised(pending, decoded);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t blank = pending.text.find("\n\n", searched_from); blank != std::string::npos;
       blank = pending.text.find("\n\n", start)) {
    read_event(std::string_view(pending.text).substr(start, blank - start), out);
    start = blank + 2;
  }
  pending.text.erase(0, start);
  if (pending.text.capacity() > kKeptText && pending.text.capacity() > 2 * pending.text.size())
    pending.text.shrink_to_fit();
  return out;
}

std::size_t held(const PendingEvents& pending) { return pending.text.capacity() + pending.waiting.capacity(); }

std::size_t held_after(const PendingEvents& pending, std::size_t decoded) {
  // Line ends only shorten the text, which take_decoded grows as kit::grown_capacity says.
  const std::size_t size = pending.text.size() + decoded;
  return kit::grown_capacity(pending.text.capacity(), size, handshake::kMaxSealedMessage) + size +
         pending.waiting.capacity();
}

std::vector<json::Value> take_events(PendingEvents& pending, std::string_view piece) {
  std::vector<json::Value> out;
  for (const std::string& data : take_decoded(pending, decode_piece(pending, piece)))
    if (auto value = remote::parse_passed_on(data)) out.push_back(std::move(*value));
  return out;
}

}  // namespace remote::gateway
