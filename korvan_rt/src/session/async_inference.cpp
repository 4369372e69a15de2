// Asynchronous inferences: forwardAsync on a thread of its own per call,
// submitForward on the session's worker threads.

#include <chrono>

#include "core/error.hpp"
#include "runner/korvan_runner.hpp"
#include "session/async_workers.hpp"
#include "session/in_flight.hpp"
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
  // away; the copies share the caller's memory and device buffers. The
  // ticket and the copies go when the task ends, not with the future.
  return std::async(std::launch::async,
                    [this, ticket = inFlight.enter(), ins = std::vector<ErtTensorType>(inputs),
                     outs = std::vector<ErtTensorType>(outputs)]() mutable {
                      const InFlight::Ticket held = std::move(ticket);
                      const auto taskInputs = std::move(ins);
                      const auto taskOutputs = std::move(outs);
                      executeRunnerOn(taskInputs, taskOutputs);
                    });
}

std::future<void> PrivateImpl::forwardAsync(const std::vector<std::vector<ErtTensorType>>& inputs,
                                            std::vector<std::vector<ErtTensorType>>& outputs) {
  return std::async(
      std::launch::async,
      [this, ticket = inFlight.enter(), ins = std::vector<std::vector<ErtTensorType>>(inputs),
       outs = std::vector<std::vector<ErtTensorType>>(outputs)]() mutable {
        const InFlight::Ticket held = std::move(ticket);
        auto taskInputs = std::move(ins);
        auto taskOutputs = std::move(outs);
        forwardErtTensorBatch(taskInputs, taskOutputs);
      });
}

QueuedInference PrivateImpl::submitForward(const std::vector<ErtTensorType>& inputs,
                                           std::vector<ErtTensorType>& outputs) {
  return QueuedInference(asyncWorkers().submit(
      [this, ins = std::vector<ErtTensorType>(inputs), outs = std::vector<ErtTensorType>(outputs)] {
        executeRunnerOn(ins, outs);
      }));
}

QueuedInference PrivateImpl::submitForward(const std::vector<std::vector<ErtTensorType>>& inputs,
                                           std::vector<std::vector<ErtTensorType>>& outputs) {
  return QueuedInference(
      asyncWorkers().submit([this, ins = std::vector<std::vector<ErtTensorType>>(inputs),
                             outs = std::vector<std::vector<ErtTensorType>>(outputs)]() mutable {
        forwardErtTensorBatch(ins, outs);
      }));
}

std::future_status PrivateImpl::waitFor(std::future<void>& future, int64_t timeoutMs) {
  return waitForInference(future, timeoutMs);
}

std::future_status PrivateImpl::waitForwardAsync(std::future<void>& future, int64_t timeoutMs) {
  return waitFor(future, timeoutMs);
}

}  // namespace korvanrt::client
