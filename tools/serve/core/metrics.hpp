#pragma once

// The server's figures in the Prometheus text format: per model version the
// requests that succeeded and failed, the inferences (requests run) and
// executions (runtime calls; fewer than inferences when requests are
// batched), latency by phase as a sum and a histogram; the process's
// resident memory and each model version's device memory by kind.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvan::serve {

// Phases of a request, timed separately.
enum class Phase {
  queue,    // waiting for a buffer set (or for the batch to fill)
  compute,  // the runtime's call: input conversion, device run, output conversion
  request,  // the whole request inside the server, from its check to its answer
};
inline constexpr std::size_t kPhaseCount = 3;

class Histogram {
 public:
  // Upper bounds in microseconds; +Inf is implied.
  static constexpr std::array<std::uint64_t, 14> kBoundsUs = {
      50,     100,    250,    500,     1'000,   2'500,     5'000,
      10'000, 25'000, 50'000, 100'000, 250'000, 1'000'000, 5'000'000};
  void observe(std::uint64_t us);
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t sumUs() const { return sum_.load(std::memory_order_relaxed); }
  std::uint64_t bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsUs.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0}, sum_{0};
};

struct ModelStats {
  std::atomic<std::uint64_t> success{0}, failure{0}, inferences{0}, executions{0};
  std::array<Histogram, kPhaseCount> phases;
};

// Device memory by kind ("weights", "inputs", ...).
using DeviceMemory = std::vector<std::pair<std::string, std::uint64_t>>;

class Metrics {
 public:
  // The figures of a model version, made on first use; they live as long as
  // the Metrics.
  ModelStats& model(const std::string& name, const std::string& version);
  void setDeviceMemory(const std::string& name, const std::string& version, DeviceMemory memory);
  std::string prometheusText() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<ModelStats>> models_;
  std::map<std::pair<std::string, std::string>, DeviceMemory> deviceMemory_;
};

// Resident set size of this process in bytes (0 where it cannot be read).
std::uint64_t residentBytes();

}  // namespace korvan::serve
