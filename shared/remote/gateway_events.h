// The event-stream reader between a streamed gateway answer and the phone: take_events is handed each piece of
// the body as it arrives and gives back the JSON values of the events that piece completed (events end at a
// blank line; an event's payload is its "data:" lines joined by line feeds). What is not complete yet stays in
// the caller's PendingEvents. Used by the forwarder. Pure: no input or output, no waiting, no logging.
//
//   PendingEvents pending;
//   take_events(pending, "data: {\"a\"");   // {}
//   take_events(pending, ":1}\r");           // {}
//   take_events(pending, "\n\r\n");          // {{"a":1}}
#pragma once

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

// Takes `piece` into `pending` and gives the values of the events now complete, in order. Only the new text is
// decoded and searched for a blank line, so a large event arriving in many pieces costs one reading. An event
// whose data is not exactly one JSON value (nested at most 127 levels; a name given twice keeps its last
// value) gives nothing. It cannot fail.
std::vector<json::Value> take_events(PendingEvents& pending, std::string_view piece);

}  // namespace remote::gateway
