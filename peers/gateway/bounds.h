// What a peer can make the stand-in gateway hold, bounded: the records kept for tests to read (the newest entries
// within a count and a size in bytes), and a websocket's messages and time before and after its authentication
// (with the reading of an authentication's fields).
// Used by the link side and the phones' routes. Not thread-safe: callers hold their own lock or stay on the io
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/beast/core/stream_traits.hpp>
#include <nlohmann/json.hpp>

namespace standin {

// How much of what it receives the stand-in keeps for tests to read, for each kind of record: the newest entries,
// at most `entries` of them holding at most `bytes`; the oldest go first. An entry larger than `bytes` alone is not
// kept.
struct RecordLimits {
  std::size_t entries = 1000;
  std::uint64_t bytes = 16 << 20;
};

// What a recorded text holds, in bytes. Other kinds of records have a record_size() of their own beside them.
inline std::uint64_t record_size(const std::string& text) { return text.size(); }

// Entries kept within RecordLimits, oldest first.
template <class T>
class Records {
 public:
  explicit Records(RecordLimits limits = {}) : limits_(limits) {}

  // Adds `entry`, then drops the oldest entries until the rest are within the limits.
  void add(T entry) {
    bytes_ += record_size(entry);
    entries_.push_back(std::move(entry));
    while (!entries_.empty() && (entries_.size() > limits_.entries || bytes_ > limits_.bytes)) {
      bytes_ -= record_size(entries_.front());
      entries_.pop_front();
    }
  }
  // Adds the entry `make()` makes, which holds `size` bytes, as add() does; one that is larger than the size limit
  // alone is never made (a large body is not copied only to be dropped): none of the newest entries fit with it, so
  // none are kept.
  template <class Make>
  void add_made(std::uint64_t size, Make make) {
    if (size <= limits_.bytes) return add(make());
    entries_.clear();
    bytes_ = 0;
  }
  std::vector<T> list() const { return {entries_.begin(), entries_.end()}; }

 private:
  RecordLimits limits_;
  std::deque<T> entries_;
  std::uint64_t bytes_ = 0;
};

// The text field `name` of a message (an authentication, say); "" when it is not a JSON object with such a text.
inline std::string text_field(const nlohmann::json& message, const char* name) {
  auto it = message.is_object() ? message.find(name) : message.end();
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The largest message an authenticated websocket may send (the websocket library's own default).
inline constexpr std::size_t kAuthenticatedMessageBytes = 16 << 20;

// A websocket that has not authenticated yet: its messages within `first_message_bytes` (a larger one fails the
// read and closes it); the time limit the server set on its connection keeps running, for its Close too.
template <class WebSocket>
void bound_until_authenticated(WebSocket& ws, std::size_t first_message_bytes) {
  ws.read_message_max(first_message_bytes);
}

// A websocket that has authenticated: it may stay quiet for good, and send messages of the usual size.
template <class WebSocket>
void authenticated(WebSocket& ws) {
  ws.read_message_max(kAuthenticatedMessageBytes);
  boost::beast::get_lowest_layer(ws).expires_never();
}

}  // namespace standin
