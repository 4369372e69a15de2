/*
 * Collects per-model-version counters and latency histograms in relaxed atomics, and renders them
 * as Prometheus text together with each version's device memory and the process's resident memory.
 * Metrics::model creates a ModelStats on first lookup under the mutex. Callers keep the returned
 * reference and update its atomics without the lock; the unique_ptr keeps the object at one
 * address while the map grows. setDeviceMemory replaces a version's list, and prometheusText reads
 * both maps under the same mutex.
 */
#include "metrics.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace korvan::serve {

// Finds the first bound the value does not exceed. A value above every bound lands in the extra
// last bucket, which the output reports only under +Inf. For example, 300 passes 50, 100 and 250
// and stops at index 3 (bound 500); 6'000'000 ends at index 14.
void Histogram::observe(std::uint64_t us) {
  std::size_t i = 0;
  while (i < kBoundsUs.size() && us > kBoundsUs[i]) ++i;
  // Each counter is updated on its own, so a concurrent scrape can see count, sum and buckets from
  // slightly different moments.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(us, std::memory_order_relaxed);
}

ModelStats& Metrics::model(const std::string& name, const std::string& version) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty pointer for a new pair, which the next line fills; the same pair
  // always returns the same object.
  auto& slot = models_[{name, version}];
  if (!slot) slot = std::make_unique<ModelStats>();
  return *slot;
}

void Metrics::setDeviceMemory(const std::string& name, const std::string& version,
                              DeviceMemory memory) {
  std::lock_guard lock(mutex_);
  deviceMemory_[{name, version}] = std::move(memory);
}

namespace {

// Indexed by the Phase enumerators cast to size_t, so these names must stay in the enum's order.
const char* phaseName(std::size_t phase) {
  static const char* names[kPhaseCount] = {"queue", "compute", "request"};
  return names[phase];
}

// Label values escape backslash, quote and newline.
std::string escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Backslash and quote get a backslash in front and are then copied; a newline becomes a
    // backslash followed by n.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string Metrics::prometheusText() const {
  std::ostringstream out;
  std::lock_guard lock(mutex_);
  const auto labels = [](const std::pair<std::string, std::string>& key) {
    return "model=\"" + escaped(key.first) + "\",version=\"" + escaped(key.second) + "\"";
  };
  // Takes a pointer to a ModelStats member so the four counter families share one loop; each lists
  // every version known so far, in name-then-version order.
  const auto counter = [&](const char* name, const char* help,
                           std::atomic<std::uint64_t> ModelStats::*member) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n";
    for (const auto& [key, stats] : models_)
      out << name << '{' << labels(key) << "} " << ((*stats).*member).load() << '\n';
  };
  counter("korvanrt_request_success_total", "Inference requests answered.", &ModelStats::success);
  counter("korvanrt_request_failure_total", "Inference requests that failed.",
          &ModelStats::failure);
  counter("korvanrt_inference_count_total", "Inference requests run (each batched one counts).",
          &ModelStats::inferences);
  counter("korvanrt_execution_count_total",
          "Runtime calls (fewer than inferences when requests are batched).",
          &ModelStats::executions);

  out << "# HELP korvanrt_latency_us Request latency by phase, in microseconds.\n"
         "# TYPE korvanrt_latency_us histogram\n";
  for (const auto& [key, stats] : models_) {
    for (std::size_t p = 0; p < kPhaseCount; ++p) {
      const Histogram& h = stats->phases[p];
      const std::string base = labels(key) + ",phase=\"" + phaseName(p) + "\"";
      std::uint64_t cumulative = 0;
      // Prometheus buckets are cumulative, so each le line prints the running total: 2
      // observations in bucket 0 and 3 in bucket 1 print 2 for le=50 and 5 for le=100.
      for (std::size_t b = 0; b < Histogram::kBoundsUs.size(); ++b) {
        cumulative += h.bucket(b);
        out << "korvanrt_latency_us_bucket{" << base << ",le=\"" << Histogram::kBoundsUs[b]
            << "\"} " << cumulative << '\n';
      }
      // The overflow bucket is added last, so the +Inf line covers every observation.
      cumulative += h.bucket(Histogram::kBoundsUs.size());
      out << "korvanrt_latency_us_bucket{" << base << ",le=\"+Inf\"} " << cumulative << '\n';
      out << "korvanrt_latency_us_sum{" << base << "} " << h.sumUs() << '\n';
      out << "korvanrt_latency_us_count{" << base << "} " << h.count() << '\n';
    }
  }

  out << "# HELP korvanrt_device_memory_bytes Device memory a model version holds, by kind.\n"
         "# TYPE korvanrt_device_memory_bytes gauge\n";
  for (const auto& [key, memory] : deviceMemory_)
    for (const auto& [kind, bytes] : memory)
      out << "korvanrt_device_memory_bytes{" << labels(key) << ",kind=\"" << kind << "\"} " << bytes
          << '\n';

  out << "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
         "# TYPE process_resident_memory_bytes gauge\n"
      << "process_resident_memory_bytes " << residentBytes() << '\n';
  return out.str();
}

// The second field of statm is the resident size in pages, scaled here by the page size; an
// unreadable file yields 0.
std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace korvan::serve
