#include "shared/tools/registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/runtime/timings.h"

namespace tools {

namespace asio = boost::asio;

void CallRegistry::clean_up(std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> finished;
  const runtime::Duration entry_age = runtime::timings().link.call_entry_age;
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool done = it->second.cell->get().has_value();
    if (done && now - it->second.registered >= entry_age) {
      it = entries_.erase(it);
      continue;
    }
    if (done) finished.emplace_back(it->second.registered, it->first);
    ++it;
  }
  if (entries_.size() <= max_finished_calls) return;
  std::sort(finished.begin(), finished.end());
  std::size_t excess = entries_.size() - max_finished_calls;
  for (std::size_t i = 0; i < excess && i < finished.size(); ++i) entries_.erase(finished[i].second);
}

asio::awaitable<ToolOutcome> CallRegistry::get_or_run(Request request, Runner run) {
  std::shared_ptr<Cell> cell;
  bool inserted = false;
  {
    runtime::MutexGuard held = co_await lock_.lock();
    auto now = now_();
    clean_up(now);
    if (auto it = entries_.find(request.call); it != entries_.end()) {
      cell = it->second.cell;
    } else {
      cell = std::make_shared<Cell>();
      entries_.emplace(request.call, Entry{cell, now});
      inserted = true;
    }
  }
  // A call this process has never seen, asked about after a possible restart: say so instead of running it. A
  // found entry runs or answers as usual, whether or not its last run left an outcome.
  if (inserted && request.resume) {
    bool ours = false;
    {
      runtime::MutexGuard held = co_await lock_.lock();
      auto it = entries_.find(request.call);
      if (it != entries_.end() && it->second.cell == cell) {
        ours = true;
        entries_.erase(it);
      }
    }
    if (ours) co_return ToolOutcome::failed(restart_text);
  }
  if (auto done = cell->get()) co_return *done;
  runtime::MutexGuard permit = co_await cell->permit.lock();  // given back on every way out, faults included
  if (auto done = cell->get()) co_return *done;
  ToolOutcome outcome = co_await run(std::move(request));
  {
    std::lock_guard lk(cell->m);
    cell->outcome = outcome;
  }
  co_return outcome;
}

asio::awaitable<std::size_t> CallRegistry::size() {
  runtime::MutexGuard held = co_await lock_.lock();
  co_return entries_.size();
}

}  // namespace tools
