#include "shared/runtime/timings.h"

#include <atomic>

namespace rt {
namespace {

// The record in force. Held by shared pointer, so a copy being taken while a test's record is put away
// still reads a live record.
std::atomic<std::shared_ptr<const Timings>>& in_force() {
  static std::atomic<std::shared_ptr<const Timings>> record{std::make_shared<const Timings>()};
  return record;
}

}  // namespace

Timings timings() { return *in_force().load(std::memory_order_acquire); }

ScopedTimings::ScopedTimings(const Timings& t) : before_(in_force().load()) {
  in_force().store(std::make_shared<const Timings>(t), std::memory_order_release);
}

ScopedTimings::ScopedTimings(const std::function<void(Timings&)>& change) : before_(in_force().load()) {
  Timings mine = *before_;
  change(mine);
  in_force().store(std::make_shared<const Timings>(std::move(mine)), std::memory_order_release);
}

ScopedTimings::~ScopedTimings() { in_force().store(before_, std::memory_order_release); }

}  // namespace rt
