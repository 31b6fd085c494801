// The messages a phone and this computer exchange inside sealed messages: FromPhone (phone to computer) and
// ToPhone (computer to phone), JSON objects tagged by the member "t". parse_from_phone is the strict reader of
// one opened message; to_phone_json is the compact writer. Used by the phone session, dispatch, the forwarders
// and the live bridge. Thread safety: plain values and free functions.
//
//   auto m = remote::parse_from_phone(R"({"t":"end","id":7})");   // from_phone::End{7}
//   remote::to_phone_json(to_phone::Reply{5, 204, std::nullopt});  // {"t":"reply","id":5,"status":204}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.h"
#include "base/kit/result.h"

namespace remote {

namespace from_phone {
struct Request {
  std::uint64_t id = 0;
  std::string method;
  std::string path;
  std::optional<json::Value> body;  // absent and null both mean none
  bool operator==(const Request&) const = default;
};
struct Chunk {
  std::uint64_t id = 0;
  std::string data;  // standard base64, decoded by dispatch
  bool operator==(const Chunk&) const = default;
};
struct End {
  std::uint64_t id = 0;
  bool operator==(const End&) const = default;
};
struct Drop {
  std::uint64_t id = 0;
  bool operator==(const Drop&) const = default;
};
struct Live {
  bool on = false;
  bool operator==(const Live&) const = default;
};
struct Topic {
  std::string topic;
  bool on = false;
  bool operator==(const Topic&) const = default;
};
}  // namespace from_phone

using FromPhone = std::variant<from_phone::Request, from_phone::Chunk, from_phone::End, from_phone::Drop,
                               from_phone::Live, from_phone::Topic>;

namespace to_phone {
struct Pin {
  std::string pin;
  bool operator==(const Pin&) const = default;
};
struct Paired {
  bool operator==(const Paired&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Reply {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  std::optional<json::Value> body;
  bool operator==(const Reply&) const = default;
};
struct Opened {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  std::optional<std::string> run;
  bool operator==(const Opened&) const = default;
};
struct Event {
  std::uint64_t id = 0;
  json::Value data;
  bool operator==(const Event&) const = default;
};
struct Bytes {
  std::uint64_t id = 0;
  std::string data;  // standard base64 with padding
  bool operator==(const Bytes&) const = default;
};
struct Done {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::uint64_t id = 0;
  std::string reason;
  bool operator==(const Failed&) const = default;
};
struct Push {
  json::Value message;
  bool operator==(const Push&) const = default;
};
}  // namespace to_phone

using ToPhone = std::variant<to_phone::Pin, to_phone::Paired, to_phone::Refused, to_phone::Ready, to_phone::Reply,
                             to_phone::Opened, to_phone::Event, to_phone::Bytes, to_phone::Done, to_phone::Failed,
                             to_phone::Push>;

// The most JSON values one phone message may hold: a message may be 32 MiB, and each value read takes memory of
// its own (a `{}` of three bytes takes some 170), so 32 MiB of them would take 1.8 GB while the message is read.
// A request's body and a file's chunk hold far fewer.
inline constexpr std::size_t kMaxPhoneMessageValues = 262144;

// Reads the plaintext of one opened message as a FromPhone. Refused (with a description nobody shows): text
// that is not exactly one JSON object, nesting deeper than 127 levels, more than kMaxPhoneMessageValues values,
// a member given twice at the top level,
// no "t", a "t" that is not one of the six tags (compared exactly), a missing required member, or a member of
// the wrong type (ids are integers from 0 to 2^64-1 without fraction or exponent; `on` is a boolean). Members
// the variant does not name are skipped.
kit::Result<FromPhone> parse_from_phone(std::string_view plaintext);

// Reads JSON text that the gateway sends to be passed on to a phone (a reply's body, an event's data, a live
// push): exactly one value, only blanks, tabs, carriage returns and line feeds around it, nested at most 127
// levels. A name given twice in an object keeps its last value, at any depth. The error is the JSON reader's.
kit::Result<json::Value> parse_passed_on(std::string_view text);

// The compact JSON text of `message`: "t" first, then the variant's members in their fixed order, optional
// members left out when empty; JSON values inside with object members in ascending byte order of name. Written
// into `buffer`'s memory (its content is dropped): a writer that hands back the previous message's text takes no
// fresh memory for the next one.
std::string to_phone_json(const ToPhone& message, std::string buffer = {});

// The size of to_phone_json(message). An event's data is counted, not written: the forwarder checks every event
// against the sealed limit before the writer writes it.
std::size_t to_phone_json_size(const ToPhone& message);

}  // namespace remote
