// The event-stream reader between a streamed gateway answer and the phone: each piece of the body is decoded as it
// arrives (decode_piece), then taken in (take_decoded), which gives the data of the events that piece completed
// (events end at a blank line; an event's data is its "data:" lines joined by line feeds); take_events does both and
// reads each event's data as JSON. What is not complete yet stays in the caller's PendingEvents, whose memory the
// caller can count before it grows (held, held_after). Used by the forwarder. Pure: no input or output, no waiting,
// no logging.
//
//   PendingEvents pending;
//   take_events(pending, "data: {\"a\"");   // {}
//   take_events(pending, ":1}\r");           // {}
//   take_events(pending, "\n\r\n");          // {{"a":1}}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace remote::gateway {

// What one streamed answer has received after its last complete event. Every byte is decoded and its line end
// normalised once, when its piece arrives, so the events found never depend on where the body was cut.
struct PendingEvents {
  // The text so far: invalid UTF-8 made U+FFFD (one for each maximal invalid sequence), and every line end
  // (carriage return and line feed, line feed, or carriage return alone) made one line feed.
  std::string text;
  // The first bytes of a character whose last byte has not come yet.
  std::string waiting;
  // The last line end was a carriage return: a line feed that comes next, in this piece or the next one,
  // belongs to it.
  bool after_carriage_return = false;
};

// The text `piece` adds, its characters whole: the bytes of a character cut by the previous piece go first, a
// character this piece leaves unfinished waits in `pending.waiting`, and invalid UTF-8 becomes U+FFFD (one for each
// maximal invalid sequence).
std::string decode_piece(PendingEvents& pending, std::string_view piece);

// Takes `decoded` (from decode_piece) into `pending` and gives the data of the events now complete, in order. Only
// the new text is searched for a blank line, so a large event arriving in many pieces costs one reading.
std::vector<std::string> take_decoded(PendingEvents& pending, std::string_view decoded);

// The memory `pending` holds now.
std::size_t held(const PendingEvents& pending);
// The most that `pending` and the data take_decoded gives hold once `decoded` bytes are taken in: the text's memory
// as take_decoded grows it (twice what it had, up to a sealed message, or what it needs), and data of at most the
// text's length.
std::size_t held_after(const PendingEvents& pending, std::size_t decoded);

// decode_piece and take_decoded, then the values of the events whose data is exactly one JSON value (nested at most
// 127 levels; a name given twice keeps its last value), in order. It cannot fail.
std::vector<json::Value> take_events(PendingEvents& pending, std::string_view piece);

}  // namespace remote::gateway
