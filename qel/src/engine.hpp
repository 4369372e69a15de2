#pragma once

// The worker threads of one device: jobs run in submission order on the
// first free engine.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::detail {

// Work for an engine: `run(target.get(), ticket)`. The job keeps `target`
// alive until it has run, so whoever submitted it may let go at once.
struct engine_job {
  void (*run)(void* target, std::uint64_t ticket) = nullptr;
  std::shared_ptr<void> target;
  std::uint64_t ticket = 0;
};

class engine {
 public:
  explicit engine(unsigned int count);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Queues the job; allocates only when more jobs wait than ever before.
  void submit(engine_job job);
  // Starts more workers when fewer than `count` run; never stops any.
  void ensure(unsigned int count);
  // Set when the device closes; long device sleeps watch it.
  const std::atomic<bool>& closing() const;

  struct shared;  // kept alive by the workers too, see ~engine

 private:
  std::shared_ptr<shared> shared_;
  std::mutex workers_m_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned int> started_{0};  // workers_.size(), read without workers_m_
};

}  // namespace qel::detail
