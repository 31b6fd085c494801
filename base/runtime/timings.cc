#include "base/runtime/timings.h"

#include <mutex>

namespace runtime {
namespace {

// The record in force, held by shared pointer and swapped under a lock: a copy being taken while a test's record
// is put away still reads a live record.
struct InForce {
  std::mutex mu;
  std::shared_ptr<const Timings> record = std::make_shared<const Timings>();
};

InForce& in_force() {
  static InForce state;
  return state;
}

std::shared_ptr<const Timings> current() {
  InForce& f = in_force();
  std::lock_guard lock(f.mu);
  return f.record;
}

void put(std::shared_ptr<const Timings> record) {
  InForce& f = in_force();
  std::lock_guard lock(f.mu);
  f.record = std::move(record);
}

}  // namespace

Timings timings() { return *current(); }

ScopedTimings::ScopedTimings(const Timings& t) : before_(current()) { put(std::make_shared<const Timings>(t)); }

ScopedTimings::ScopedTimings(const std::function<void(Timings&)>& change) : before_(current()) {
  Timings mine = *before_;
  change(mine);
  put(std::make_shared<const Timings>(std::move(mine)));
}

ScopedTimings::~ScopedTimings() { put(before_); }

}  // namespace runtime
