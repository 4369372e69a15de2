/*
 * Answers the front ends' health, metadata, inference and metrics calls over a model repository.
 * `infer` refuses work once draining has started, then counts the request in flight under
 * `idleMutex_`. It runs the model with a deadline measured from arrival and records success
 * latency or failure. A scope guard uncounts the request on every exit and wakes `waitIdle` when
 * the count reaches zero. This lets shutdown call `startDraining` and then wait for accepted
 * requests to finish.
 */
#include "inference_server.hpp"

#include "metrics.hpp"
#include "model_repository.hpp"
#include "server_log.hpp"

#ifndef KORVANRT_SERVE_VERSION
// This value is used when the build defines no version.
#define KORVANRT_SERVE_VERSION "0"
#endif

namespace korvan::serve {

InferenceServer::InferenceServer(ModelRepository& repository, Metrics& metrics, ServerLog& log,
                                 std::chrono::milliseconds requestTimeout)
    : repository_(repository), metrics_(metrics), log_(log), requestTimeout_(requestTimeout) {}

bool InferenceServer::live() const {
  return true;
}

bool InferenceServer::ready() const {
  // Draining turns readiness false even when every model is loaded.
  return repository_.loaded() && !draining_.load();
}

bool InferenceServer::modelReady(const std::string& name, const std::string& version) const {
  return repository_.ready(name, version) && !draining_.load();
}

ServerMetadata InferenceServer::serverMetadata() const {
  return {"korvanrt-serve", KORVANRT_SERVE_VERSION, {"binary_tensor_data"}};
}

ModelMetadata InferenceServer::modelMetadata(const std::string& name,
                                             const std::string& version) const {
  ModelMetadata meta = repository_.find(name, version).metadata();
  // The version list comes from the repository for the name, replacing whatever the model's own
  // metadata held.
  meta.versions = repository_.versions(name);
  return meta;
}

InferenceResponse InferenceServer::infer(InferenceRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  if (draining_.load()) throw ServeError(ErrorKind::unavailable, "the server is shutting down");
  {
    std::lock_guard lock(idleMutex_);
    ++inFlight_;
  }
  // The guard also uncounts requests that fail afterwards, such as a not_found from `find`.
  struct Done {
    InferenceServer& server;
    ~Done() {
      std::lock_guard lock(server.idleMutex_);
      if (--server.inFlight_ == 0) server.idle_.notify_all();
    }
  } done{*this};

  ServedModel& model = repository_.find(request.modelName, request.modelVersion);
  ModelStats& stats = metrics_.model(model.name(), model.version());
  try {
    // The deadline starts at arrival, so lookup time counts against the timeout. For example, with
    // a 2000 ms timeout, a request arriving at t must finish by t+2000 ms.
    InferenceResponse response = model.infer(request, start + requestTimeout_);
    stats.success.fetch_add(1, std::memory_order_relaxed);
    // Latency in microseconds is recorded only for successful requests.
    stats.phases[static_cast<std::size_t>(Phase::request)].observe(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
    return response;
  } catch (const ServeError& e) {
    // Only `ServeError` is counted as a failure, and only the internal kind is logged. Other
    // exceptions propagate uncounted.
    stats.failure.fetch_add(1, std::memory_order_relaxed);
    if (e.kind() == ErrorKind::internal)
      log_.error("inference_failed", {{"model", model.name()},
                                      {"version", model.version()},
                                      {"id", request.id},
                                      {"reason", std::string(e.what())}});
    throw;
  }
}

std::string InferenceServer::metricsText() const {
  std::uint64_t inFlight = 0;
  {
    std::lock_guard lock(idleMutex_);
    // The count is copied under the lock, and the text is built after it is released.
    inFlight = inFlight_;
  }
  return metrics_.prometheusText() +
         "# HELP korvanrt_inflight_requests Inference requests being answered.\n"
         "# TYPE korvanrt_inflight_requests gauge\n"
         "korvanrt_inflight_requests " +
         std::to_string(inFlight) + "\n";
}

void InferenceServer::countRefused(const std::string& name, const std::string& version) noexcept {
  try {
    // A failed lookup is swallowed, keeping this `noexcept`.
    const ServedModel& model = repository_.find(name, version);
    metrics_.model(model.name(), model.version()).failure.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    // Unknown or unloaded models have no figures.
  }
}

void InferenceServer::startDraining() {
  draining_.store(true);
}

bool InferenceServer::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(idleMutex_);
  // The predicate returns true at once when already idle and guards against spurious wakeups; the
  // result is false on timeout.
  return idle_.wait_for(lock, timeout, [&] { return inFlight_ == 0; });
}

}  // namespace korvan::serve
