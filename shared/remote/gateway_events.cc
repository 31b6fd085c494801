#include "shared/remote/gateway_events.h"

#include "base/kit/text.h"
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

// The values of `event`'s data (its "data:" lines joined by line feeds) into `out`, when it is one JSON value.
// The data of a single line is read where it stands.
void read_event(std::string_view event, std::vector<json::Value>& out) {
  std::string joined;
  std::string_view data;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    if (end == std::string_view::npos) end = event.size();
    std::string_view line = event.substr(start, end - start);
    if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (lines == 0) {
        data = value;
      } else {
        if (lines == 1) joined = data;
        joined += '\n';
        joined += value;
      }
      ++lines;
    }
    start = end + 1;
  }
  if (lines == 0) return;
  auto value = remote::parse_passed_on(lines == 1 ? data : std::string_view(joined));
  if (value) out.push_back(std::move(*value));
}

}  // namespace

std::vector<json::Value> take_events(PendingEvents& pending, std::string_view piece) {
  // The bytes of a character cut by the previous piece go first; a character this piece leaves unfinished waits.
  std::string joined;
  std::string_view bytes = piece;
  if (!pending.waiting.empty()) {
    joined = std::move(pending.waiting);
    joined.append(piece);
    bytes = joined;
  }
  const std::size_t whole = kit::complete_utf8_prefix(bytes);
  pending.waiting = std::string(bytes.substr(whole));
  // Only the new text is searched, from the line feed before it that a blank line may begin with.
  const std::size_t searched_from = pending.text.empty() ? 0 : pending.text.size() - 1;
  std::string_view complete = bytes.substr(0, whole);
  std::string repaired;  // only text with invalid UTF-8 is copied to be repaired
  if (!kit::is_utf8(complete)) {
    repaired = kit::utf8_lossy(complete);
    complete = repaired;
  }
  append_normalised(pending, complete);
  std::vector<json::Value> out;
  std::size_t start = 0;
  for (std::size_t blank = pending.text.find("\n\n", searched_from); blank != std::string::npos;
       blank = pending.text.find("\n\n", start)) {
    read_event(std::string_view(pending.text).substr(start, blank - start), out);
    start = blank + 2;
  }
  pending.text.erase(0, start);
  return out;
}

}  // namespace remote::gateway
