#include "base/runtime/byte_budget.h"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace runtime {

struct ByteBudget::State {
  explicit State(std::size_t b) : bound(b) {}
  const std::size_t bound;
  mutable std::mutex m;
  internal::WaitList waiting{m};  // takes and growths that found no room, woken to look again
  // m guards what follows.
  std::size_t taken = 0;
  std::uint64_t next_order = 0;
  std::set<std::uint64_t> held;  // the orders of the shares held

  // Under m: whether `bytes` more fit beside what is taken.
  bool fits(std::size_t bytes) const { return taken <= bound && bytes <= bound - taken; }
  // Under m: rule 1, whether a take of `bytes` gets room now.
  bool take_fits(std::size_t bytes) const { return held.empty() || fits(bytes); }
  // Under m: rule 2, whether the share taken at `order` may grow by `more` now.
  bool growth_fits(std::uint64_t order, std::size_t more) const { return fits(more) || *held.begin() == order; }
  // Under m: a share of `bytes` under the next order.
  std::pair<std::uint64_t, std::size_t> take_now(std::size_t bytes) {
    taken += bytes;
    const std::uint64_t order = next_order++;
    held.insert(order);
    return {order, bytes};
  }
  // Under m: wakes every waiting take and growth to look again.
  std::vector<std::shared_ptr<internal::Waiter>> wake_all() { return waiting.take_all(); }
};

ByteBudget::ByteBudget(std::size_t bytes) : state_(std::make_shared<State>(bytes)) {}

ByteBudget::Share::Share(Share&& o) noexcept
    : state_(std::move(o.state_)), order_(o.order_), bytes_(std::exchange(o.bytes_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    order_ = o.order_;
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Share::release() {
  auto s = std::move(state_);
  if (!s) return;
  std::vector<std::shared_ptr<internal::Waiter>> wake;
  {
    std::lock_guard lk(s->m);
    s->taken -= bytes_;
    s->held.erase(order_);
    wake = s->wake_all();
  }
  bytes_ = 0;
  internal::complete_all(wake);
}

Awaitable<void> ByteBudget::Share::grow(std::size_t more) {
  auto s = state_;
  if (!s) co_return;
  // A wait woken by room given back only looks again: the claim is made under the lock where the wait begins, so
  // a wait that is cancelled has claimed nothing.
  for (bool grown = false; !grown;) {
    co_await internal::throw_if_cancelled();
    auto room = [&] {
      if (!s->growth_fits(order_, more)) return false;
      s->taken += more;
      bytes_ += more;
      grown = true;
      return true;
    };
    co_await internal::park_wait(s, s->waiting, room);
  }
}

bool ByteBudget::Share::try_grow(std::size_t more) {
  if (!state_) return false;
  std::lock_guard lk(state_->m);
  if (!state_->growth_fits(order_, more)) return false;
  state_->taken += more;
  bytes_ += more;
  return true;
}

void ByteBudget::Share::shrink_to(std::size_t bytes) {
  if (!state_ || bytes >= bytes_) return;
  std::vector<std::shared_ptr<internal::Waiter>> wake;
  {
    std::lock_guard lk(state_->m);
    state_->taken -= bytes_ - bytes;
    wake = state_->wake_all();
  }
  bytes_ = bytes;
  internal::complete_all(wake);
}

std::optional<ByteBudget::Share> ByteBudget::try_take(std::size_t bytes) {
  std::lock_guard lk(state_->m);
  if (!state_->take_fits(bytes)) return std::nullopt;
  auto [order, taken] = state_->take_now(bytes);
  return Share(state_, order, taken);
}

Awaitable<ByteBudget::Share> ByteBudget::take(std::size_t bytes) {
  auto s = state_;
  for (;;) {
    co_await internal::throw_if_cancelled();
    std::optional<Share> share;
    auto room = [&] {
      if (!s->take_fits(bytes)) return false;
      auto [order, taken] = s->take_now(bytes);
      share.emplace(Share(s, order, taken));
      return true;
    };
    co_await internal::park_wait(s, s->waiting, room);
    if (share) co_return std::move(*share);
  }
}

std::size_t ByteBudget::taken() const {
  std::lock_guard lk(state_->m);
  return state_->taken;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->waiting.size();
}

}  // namespace runtime
