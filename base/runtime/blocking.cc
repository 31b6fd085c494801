#include "base/runtime/blocking.h"

#include <system_error>
#include <thread>

namespace runtime {

BlockingPool::BlockingPool(size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : max_threads_(max_threads < 1 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(std::unique_ptr<Item> item) {
  std::unique_lock lk(m_);
  if (stopped_) {
    lk.unlock();
    item.reset();  // lost
    return;
  }
  queue_.push_back(std::move(item));
  if (idle_ > queue_.size() - 1) {
    wake_.notify_one();
    return;
  }
  if (live_ >= max_threads_) return;  // a busy thread takes it when it is free
  try {
    std::thread([this] { work(); }).detach();
    ++live_;
  } catch (const std::system_error&) {
    if (live_ == 0) {
      auto lost = std::move(queue_.back());
      queue_.pop_back();
      lk.unlock();
    }
  }
}

void BlockingPool::work() {
  std::unique_lock lk(m_);
  for (;;) {
    if (queue_.empty() && !stopped_) {
      ++idle_;
      bool got = wake_.wait_for(lk, keep_alive_, [this] { return !queue_.empty() || stopped_; });
      --idle_;
      if (!got) break;  // idle too long
    }
    if (queue_.empty()) break;  // stopped
    auto item = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    item->run();
    item.reset();
    lk.lock();
  }
  --live_;
  gone_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<Item>> dropped;
  {
    std::lock_guard lk(m_);
    stopped_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  dropped.clear();  // each reports kJobLost
  std::unique_lock lk(m_);
  gone_.wait(lk, [this] { return live_ == 0; });
}

}  // namespace runtime
