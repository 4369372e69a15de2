// Inferences run by the session's worker threads, collected through a future.

#include <chrono>

#include "core/error.hpp"
#include "runner/korvan_runner.hpp"
#include "session/async_workers.hpp"
#include "session/private_impl.hpp"

namespace korvanrt::client {

AsyncWorkers& PrivateImpl::asyncWorkers() {
  std::call_once(asyncWorkersMade, [this] {
    // One thread per buffer set of partition 0, so that every set can be
    // busy; "num_async_threads" overrides.
    size_t threads = 1;
    if (const auto& wanted = config.asyncThreads) {
      if (*wanted < 1) KORVAN_THROW("num_async_threads must be at least 1");
      threads = static_cast<size_t>(*wanted);
    } else if (const auto runner = runners.find(0); runner != runners.end() && runner->second) {
      threads = runner->second->concurrency();
    }
    workers = std::make_unique<AsyncWorkers>(threads);
  });
  return *workers;
}

std::future<void> PrivateImpl::forwardAsync(const std::vector<ErtTensorType>& inputs,
                                            std::vector<ErtTensorType>& outputs) {
  // The task works on copies made here, before the caller's vectors can go
  // away; the copies share the caller's memory and device buffers.
  return asyncWorkers().submit(
      [this, ins = std::vector<ErtTensorType>(inputs), outs = std::vector<ErtTensorType>(outputs)] {
        executeRunnerOn(ins, outs);
      });
}

std::future<void> PrivateImpl::forwardAsync(const std::vector<std::vector<ErtTensorType>>& inputs,
                                            std::vector<std::vector<ErtTensorType>>& outputs) {
  return asyncWorkers().submit([this, ins = std::vector<std::vector<ErtTensorType>>(inputs),
                                outs = std::vector<std::vector<ErtTensorType>>(outputs)]() mutable {
    forwardErtTensorBatch(ins, outs);
  });
}

std::future_status PrivateImpl::waitFor(std::future<void>& future, int64_t timeoutMs) {
  if (!future.valid()) throw std::future_error(std::future_errc::no_state);
  if (timeoutMs < 0) {
    future.wait();
    return std::future_status::ready;
  }
  if (timeoutMs == 0) return future.wait_for(std::chrono::seconds(0));
  return future.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

std::future_status PrivateImpl::waitForwardAsync(std::future<void>& future, int64_t timeoutMs) {
  return waitFor(future, timeoutMs);
}

}  // namespace korvanrt::client
