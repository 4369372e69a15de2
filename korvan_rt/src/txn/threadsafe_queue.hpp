#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace korvanrt {

// A blocking queue of free buffer-set indices. The destructor shuts it:
// blocked waiters return without a value and later pushes are dropped.
// Values live in a ring that only grows, so that taking and giving back
// sets allocates nothing once it holds them all.
template <typename T>
class ThreadsafeQueue {
 public:
  ThreadsafeQueue() = default;
  ThreadsafeQueue(const ThreadsafeQueue&) = delete;
  ThreadsafeQueue& operator=(const ThreadsafeQueue&) = delete;

  ~ThreadsafeQueue() {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    cond_.notify_all();
  }

  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (shutdown_) return;
      if (count_ == ring_.size()) grow();
      ring_[(head_ + count_) % ring_.size()] = std::move(value);
      ++count_;
    }
    cond_.notify_one();
  }

  // Takes the front value into `out`; after shutdown returns without
  // writing `out`.
  void waitAndPop(T& out) {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return shutdown_ || count_ != 0; });
    if (shutdown_) return;
    out = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }

  // The values waiting, front first.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<T> values;
    values.reserve(count_);
    for (size_t k = 0; k < count_; ++k) values.push_back(ring_[(head_ + k) % ring_.size()]);
    return values;
  }

 private:
  void grow() {
    std::vector<T> bigger(ring_.empty() ? 8 : 2 * ring_.size());
    for (size_t k = 0; k < count_; ++k) bigger[k] = std::move(ring_[(head_ + k) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::vector<T> ring_;
  size_t head_ = 0, count_ = 0;
  std::condition_variable cond_;
  bool shutdown_ = false;
};

}  // namespace korvanrt
