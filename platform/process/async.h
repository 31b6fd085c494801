// The process layer's waits on the runtime (base/runtime): a child's exit, a pipe read to its end, a pipe
// written in full. None holds a thread while it waits; each is cancellable with its task (the wait ends with
// operation_aborted and nothing after it runs). Callers: the terminal tool, the skill run tool, the runtime probe.
// Thread safety: call from a task; one Child or pipe is waited on by one task at a time.
//
//   auto child = proc::start(command);                       // with .out = proc::Stdio::pipe()
//   kit::Status read = co_await proc::async_read_to_end(child->take_stdout(), [&](std::string_view chunk) { ... });
//   kit::Result<proc::Exit> exit = co_await proc::async_wait_exit(*child);
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/process/process.h"
#include "base/kit/result.h"

namespace proc {

// Bytes asked for by one pipe read.
inline constexpr std::size_t kReadChunk = 8'192;

// Takes each chunk of a pipe, in order, as soon as its read completes.
using Sink = std::function<void(std::string_view chunk)>;

// Waits until `child` has exited, then answers how it ended (as try_wait() does). The error text when the wait
// failed. The Child must outlive the wait.
boost::asio::awaitable<kit::Result<Exit>> async_wait_exit(Child& child);

// Waits until the process of `child` has exited, without reaping it (try_wait() answers afterwards). The wait
// holds its own copy of the exit descriptor, taken by this call: the Child may be dropped, by this task or
// another, before or while the wait runs (the process is then still waited for). The error text when the copy
// could not be made or the wait failed.
boost::asio::awaitable<kit::Status> async_wait_ended(const Child& child);

// Reads `pipe` until its end, handing each read (1 to `chunk` bytes) to `sink`. The area read into is made once,
// when the reading starts. The error text of a failed read; what came before it has been handed on.
boost::asio::awaitable<kit::Status> async_read_to_end(Fd pipe, Sink sink, std::size_t chunk = kReadChunk);

// Reads two pipes at the same time, each until its end, as async_read_to_end() does; an empty Fd counts as a
// pipe already at its end. A failed read ends the reading of that pipe only. The first error text, if any.
boost::asio::awaitable<kit::Status> async_read_to_end(Fd first, Sink first_sink, Fd second, Sink second_sink);

// Writes all of `bytes` to `pipe`, waiting whenever the pipe is full. `pipe` stays open and owned by the caller;
// it must stay open until the write ends. Cancelled part way, some of the bytes may have been written. The error
// text of a failed write (with SIGPIPE ignored, a reader that has gone gives the system's text for EPIPE).
boost::asio::awaitable<kit::Status> async_write_all(const Fd& pipe, std::string bytes);

}  // namespace proc
