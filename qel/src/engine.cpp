#include "engine.hpp"

#include "emulator_state.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace qel::detail {

namespace {

// First-in first-out jobs in a ring that only grows, so that a steady flow
// of jobs never allocates.
class job_ring {
 public:
  bool empty() const { return count_ == 0; }

  void push(engine_job job) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(job);
    ++count_;
  }

  engine_job pop() {
    engine_job job = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return job;
  }

 private:
  void grow() {
    std::vector<engine_job> bigger(slots_.empty() ? 16 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<engine_job> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

struct engine::shared {
  std::mutex m;
  std::condition_variable cv;
  job_ring jobs;
  bool stop = false;
  std::atomic<bool> closing{false};
};

namespace {
void work(std::shared_ptr<engine::shared> s) {
#if defined(__linux__)
  // Simulated device time ends at a deadline; the default timer slack
  // (50 us) would add itself to every run.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  std::unique_lock lock(s->m);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
    if (s->jobs.empty()) return;
    auto job = s->jobs.pop();
    lock.unlock();
    job.run(job.target.get(), job.ticket);
    // The job may hold the last reference to this engine's device; dropping
    // it here may run ~engine on this very thread.
    job.target.reset();
    lock.lock();
  }
}
}  // namespace

engine::engine(unsigned int count) : shared_(std::make_shared<shared>()) {
  ensure(count);
}

void engine::ensure(unsigned int count) {
  if (started_.load(std::memory_order_acquire) >= count) return;
  std::lock_guard lock(workers_m_);
  while (workers_.size() < count) {
    workers_.emplace_back(work, shared_);
    started_.store(static_cast<unsigned int>(workers_.size()), std::memory_order_release);
  }
}

engine::~engine() {
  {
    std::lock_guard lock(shared_->m);
    shared_->stop = true;
    shared_->closing = true;
  }
  shared_->cv.notify_all();
  emulator_state::get().wake_sleepers();
  std::lock_guard lock(workers_m_);
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // this worker ends by itself; it holds its own reference to `shared_`
    else
      t.join();
  }
}

void engine::submit(engine_job job) {
  {
    std::lock_guard lock(shared_->m);
    shared_->jobs.push(std::move(job));
  }
  shared_->cv.notify_one();
}

const std::atomic<bool>& engine::closing() const {
  return shared_->closing;
}

}  // namespace qel::detail
