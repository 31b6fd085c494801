#include "shared/runtime/timings.h"

#include <atomic>

namespace rt {
namespace {

const Timings kDefaults{};
std::atomic<const Timings*> in_force{&kDefaults};

}  // namespace

const Timings& timings() { return *in_force.load(std::memory_order_acquire); }

ScopedTimings::ScopedTimings(const Timings& t) : mine_(t), before_(in_force.load()) {
  in_force.store(&mine_, std::memory_order_release);
}

ScopedTimings::ScopedTimings(const std::function<void(Timings&)>& change) : mine_(timings()), before_(in_force.load()) {
  change(mine_);
  in_force.store(&mine_, std::memory_order_release);
}

ScopedTimings::~ScopedTimings() { in_force.store(before_, std::memory_order_release); }

}  // namespace rt
