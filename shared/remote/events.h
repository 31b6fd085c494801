// The event-stream reader between a streamed gateway answer and the phone: take_events is handed each piece of
// the body as it arrives and gives back the JSON values of the events that piece completed (events end at a
// blank line; an event's payload is its "data:" lines joined by line feeds). What is not complete yet stays in
// the caller's pending buffer. Used by the forwarder. Pure: no input or output, no waiting, no logging.
//
//   std::string pending;
//   take_events(pending, "data: {\"a\"");   // {}
//   take_events(pending, ":1}\n\n");         // {{"a":1}}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/json/json.h"

namespace remote::gateway {

// Appends `piece` to `pending` and gives the values of the events now complete, in order; `pending` keeps the
// text after the last complete event (as it came, or already with carriage return and line feed pairs made
// single line feeds and invalid UTF-8 made U+FFFD, which is read the same) and the first bytes of a character
// whose last byte has not come yet. Only a piece that brings a blank line costs more than keeping it. An event
// whose data is not exactly one JSON value (nested at most 127 levels) gives nothing. It cannot fail.
std::vector<json::Value> take_events(std::string& pending, std::string_view piece);

}  // namespace remote::gateway
