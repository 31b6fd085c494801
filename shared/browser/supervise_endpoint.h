// The browser's DevTools endpoint as the supervisor finds it: the port and browser-level websocket URL that the
// browser writes into `DevToolsActivePort` in its profile folder, the `/json/version` probe that tells whether a
// DevTools endpoint answers on a port, and the close request sent to a browser of an earlier run. Every wait has a
// time limit from runtime::timings().supervise. Callers: the supervisor's launch, reuse and earlier-run steps.
// Thread safety: call from a task; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/task.h"

namespace browser::supervise {

struct Endpoint {
  std::string websocket_url;  // "ws://127.0.0.1:{port}{path}"
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint named by the text of a `DevToolsActivePort`: line 1 the port (trimmed, digits with at most one
// leading "+", 1 to 65535), line 2 the path (trimmed, beginning with "/devtools/"); later lines are ignored. Nothing
// otherwise, so the address is always 127.0.0.1 at that port.
std::optional<Endpoint> parse_active_port(std::string_view text);

// parse_active_port of the file at `file`, read on the blocking pool; nothing when it cannot be read or is not
// valid UTF-8.
runtime::Awaitable<std::optional<Endpoint>> read_active_port(std::filesystem::path file);

// Whether a DevTools endpoint answers `GET /json/version` on 127.0.0.1:`port` with an answer holding
// "webSocketDebuggerUrl" (at most 8 KiB of it is collected). Connecting and collecting the answer each have their
// own limit; false on every fault.
runtime::Awaitable<bool> probe_version(std::uint16_t port);

// Sends `{"id":1,"method":"Browser.close","params":{}}` and a close frame to the browser-level endpoint
// `websocket_url` (always on 127.0.0.1), then drops the connection. The whole exchange is bounded by
// runtime::timings().supervise.close_request, so a peer that accepts and says nothing cannot hold it; every failure is
// silent.
runtime::Awaitable<void> ask_to_close(std::string websocket_url);

}  // namespace browser::supervise
