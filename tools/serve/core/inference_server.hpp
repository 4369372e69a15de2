#pragma once

// The server as its front ends see it: health, metadata and inference over
// the models of a repository. Thread-safe; every call may come from any of
// the front ends' threads at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "inference_types.hpp"

namespace korvan::serve {

class Metrics;
class ModelRepository;
class ServerLog;

class InferenceServer {
 public:
  InferenceServer(ModelRepository& repository, Metrics& metrics, ServerLog& log,
                  std::chrono::milliseconds requestTimeout);

  bool live() const;
  // Every model of the repository is loaded (failed ones count as loaded)
  // and the server is not draining.
  bool ready() const;
  // The version is empty for the model's newest version. Unknown models or
  // versions raise ServeError(not_found).
  bool modelReady(const std::string& name, const std::string& version) const;
  ServerMetadata serverMetadata() const;
  ModelMetadata modelMetadata(const std::string& name, const std::string& version) const;

  // Checks the request against the model before any device work, runs it
  // and answers it; failures raise ServeError naming the tensor and what
  // was expected. Blocks the calling thread until the answer is there.
  InferenceResponse infer(InferenceRequest& request);

  // Counts a request that its front end refused before infer() (its wire
  // form was malformed) as a failure of the model it named, if known.
  void countRefused(const std::string& name, const std::string& version) noexcept;

  // Draining: readiness turns false and new inferences are refused with
  // ServeError(unavailable); those already accepted finish.
  void startDraining();
  bool draining() const { return draining_.load(); }
  // Waits until no inference runs or `timeout` has passed; true when idle.
  bool waitIdle(std::chrono::milliseconds timeout);

  // The figures in the Prometheus text format, the requests in flight
  // among them.
  std::string metricsText() const;
  Metrics& metrics() { return metrics_; }
  ServerLog& log() { return log_; }

 private:
  ModelRepository& repository_;
  Metrics& metrics_;
  ServerLog& log_;
  std::chrono::milliseconds requestTimeout_;
  std::atomic<bool> draining_{false};
  mutable std::mutex idleMutex_;
  std::condition_variable idle_;
  std::uint64_t inFlight_ = 0;
};

}  // namespace korvan::serve
