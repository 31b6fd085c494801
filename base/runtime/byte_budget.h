// A byte budget: the tasks of one owner each take a share of it for what they hold, and give the share back when
// it goes. Used by a phone session for what waits on the gateway, apart from its writer queue: its requests'
// bodies (try_take: a body that finds no room is refused at once) and the answers being read (take and grow: an
// answer that finds no room waits unread at the gateway).
// A share is held from its take until it goes, whatever its bytes (an empty share too). Who gets room:
// 1. a take, when its bytes fit beside what is taken, or when no share is held (a larger one goes alone);
// 2. a share's growth, when the bytes fit, or when the share is the oldest one held: shares that grow as their
//    data comes never wait on each other for good, and the bound is passed by no more than the oldest one grows.
// So what the shares hold together is at most the bound plus the larger of one take alone and the oldest share's
// growth past the bound.
// Waiting takes and growths look again each time room is given back; one that fits goes before an older one that
// does not, so what fits keeps flowing while a larger one waits. A larger one can therefore be passed for as long
// as smaller ones keep the budget full: the owner's own tasks, which it decides to start.
// Thread safety: any thread; one task at a time per Share.
//
//   runtime::ByteBudget answers(16 << 20);
//   runtime::ByteBudget::Share room = co_await answers.take(announced);
//   co_await room.grow(more);   // the answer came out longer
//   // room goes out of scope: its bytes are free for the others
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/runtime/task.h"

namespace runtime {

class ByteBudget {
  struct State;

 public:
  explicit ByteBudget(std::size_t bytes);

  // Bytes taken from the budget, given back when the share goes or is released. Move-only; one task at a time.
  class Share {
   public:
    Share() = default;  // holds nothing
    Share(Share&& o) noexcept;
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    std::size_t bytes() const { return bytes_; }
    // Waits until `more` bytes beside those held find room by rule 2, then holds them too. Cancellable: a cancelled
    // wait adds nothing. A share that holds nothing (default-made, moved from or released) grows by nothing.
    Awaitable<void> grow(std::size_t more);
    // Holds `more` bytes more when rule 2 gives them now; false otherwise (and for a share that holds nothing).
    bool try_grow(std::size_t more);
    // Gives back what the share holds beyond `bytes`, and keeps the share.
    void shrink_to(std::size_t bytes);
    // Whether the share is one of its budget's (false once moved from or released).
    bool held() const { return state_ != nullptr; }
    // Gives the bytes back now.
    void release();

   private:
    friend class ByteBudget;
    Share(std::shared_ptr<State> state, std::uint64_t order, std::size_t bytes)
        : state_(std::move(state)), order_(order), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::uint64_t order_ = 0;  // when it was taken: the oldest share held may always grow
    std::size_t bytes_ = 0;
  };

  // A share of `bytes` when rule 1 gives it now; nothing otherwise.
  std::optional<Share> try_take(std::size_t bytes);
  // A share of `bytes`, once rule 1 gives it. Cancellable: a cancelled wait takes nothing.
  Awaitable<Share> take(std::size_t bytes);
  // The bytes taken now (for tests and diagnostics).
  std::size_t taken() const;
  // How many takes and growths wait now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime
