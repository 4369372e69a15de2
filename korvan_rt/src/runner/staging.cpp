/*
 * Hands out reusable staging slots under one mutex. acquire takes a free slot, or reserves a count
 * under the limit and builds the slot outside the lock, undoing the count if the build throws. put
 * and setLimit wake the callers waiting on the condition variable.
 */
#include "runner/staging.hpp"

namespace korvanrt {

StagingPool::Lease StagingPool::acquire(const Factory& make) {
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty() || limit_ == 0 || made_ < limit_; });
    if (!free_.empty()) {
      std::unique_ptr<StagingSlot> slot = std::move(free_.back());
      free_.pop_back();
      return Lease(this, std::move(slot));
    }
    ++made_;
  }
  try {
    return Lease(this, make());
  } catch (...) {
    std::lock_guard lock(mutex_);
    --made_;
    returned_.notify_one();
    throw;
  }
}

void StagingPool::setLimit(size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
  returned_.notify_all();
}

void StagingPool::put(std::unique_ptr<StagingSlot> slot) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(slot));
  }
  returned_.notify_one();
}

}  // namespace korvanrt
