#include "platform/process/async.h"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/kit/files.h"
#include "base/runtime/task.h"

namespace proc {
namespace asio = boost::asio;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The error text for a failed wait, read or write; a cancelled task stops here instead.
asio::awaitable<kit::Error> failure(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) co_await runtime::stop_if_cancelled();
  co_return kit::Error{kit::errno_text(ec)};
}

asio::awaitable<kit::Status> wait_readable(Fd exit_fd) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor, exit_fd.release());
  auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple);
  if (ec) co_return co_await failure(ec);
  co_return kit::Status{};
}

}  // namespace

asio::awaitable<kit::Status> async_wait_ended(const Child& child) {
  // Not a coroutine itself: the copy is taken now, while the Child surely lives.
  Fd borrowed(child.exit_fd());
  kit::Result<Fd> copy = borrowed.duplicate();
  borrowed.release();
  if (!copy) {
    kit::Error error = copy.error();
    return [](kit::Error e) -> asio::awaitable<kit::Status> { co_return e; }(std::move(error));
  }
  return wait_readable(std::move(*copy));
}

asio::awaitable<kit::Result<Exit>> async_wait_exit(Child& child) {
  kit::Status ended = co_await async_wait_ended(child);
  if (!ended) co_return ended.error();
  kit::Result<std::optional<Exit>> exit = child.try_wait();
  if (!exit) co_return exit.error();
  if (!*exit) co_return kit::error("the process was still running when its end was reported");
  co_return **exit;
}

asio::awaitable<kit::Status> async_read_to_end(Fd pipe, Sink sink, std::size_t chunk) {
  if (!pipe) co_return kit::Status{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor, pipe.release());
  std::vector<char> area(chunk);
  while (true) {
    auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(area), kAsTuple);
    if (n > 0) sink(std::string_view(area.data(), n));
    if (ec == asio::error::eof) co_return kit::Status{};
    if (ec) co_return co_await failure(ec);
  }
}

asio::awaitable<kit::Status> async_read_to_end(Fd first, Sink first_sink, Fd second, Sink second_sink) {
  using namespace asio::experimental::awaitable_operators;
  auto one = async_read_to_end(std::move(first), std::move(first_sink));
  auto two = async_read_to_end(std::move(second), std::move(second_sink));
  auto [a, b] = co_await (std::move(one) && std::move(two));
  if (!a) co_return a;
  co_return b;
}

asio::awaitable<kit::Status> async_write_all(const Fd& pipe, std::string bytes) {
  kit::Result<Fd> copy = pipe.duplicate();
  if (!copy) co_return copy.error();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor descriptor(executor, copy->release());
  auto [ec, n] = co_await asio::async_write(descriptor, asio::buffer(bytes), kAsTuple);
  if (ec) co_return co_await failure(ec);
  co_return kit::Status{};
}

}  // namespace proc
