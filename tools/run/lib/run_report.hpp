#pragma once

// The benchmark report (--report): one JSON document following the schema in
// report.schema.json beside the tool's sources. `schema_version` changes
// whenever a field changes meaning or is removed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chrome_trace.hpp"
#include "converter_routes.hpp"
#include "latency_stats.hpp"
#include "package_info.hpp"

namespace korvan::run {

inline constexpr int kReportSchemaVersion = 1;

struct BenchSettings {
  std::uint64_t warmup = 0;
  std::optional<std::uint64_t> iterations;  // none: no iteration limit
  double durationS = 0;                     // 0: no time limit
  unsigned threads = 1;
  bool async = false;
  std::string io = "copy";
  bool profile = false;
  std::string device;             // the device generation handed to the runtime
  std::string runnerType = "hw";  // the package's, or the runner_type option's
  std::uint64_t batch = 1;        // model batches per inference
  unsigned rounds = 1;            // warm-up and measurement repeated, samples pooled
};

// The most latencies a report keeps ("latency_samples_us"): enough for a
// baseline's rank test and its p99, drawn uniformly from a longer run.
inline constexpr std::size_t kReportLatencySamples = 10000;
// Fewer samples on either side leave p99 ungated.
inline constexpr std::size_t kSamplesForP99 = 100;

// An earlier report's latencies against this run's (--baseline).
struct BaselineComparison {
  std::string path;
  double maxRegressionPercent = 10;
  double baselineMedianUs = 0, baselineP99Us = 0;
  double medianChangePercent = 0, p99ChangePercent = 0;  // positive: slower now
  // With the baseline's latency samples: the 95% intervals of both changes
  // and the rank test's p-value (none for a baseline without samples).
  std::optional<double> medianLow, medianHigh, p99Low, p99High, p;
  bool p99Gated = true;  // both sides hold kSamplesForP99 samples or more
  // Slower beyond the limit, but not significantly: noise.
  bool beyondButNoise = false;
  // The median slower beyond the limit with p < 0.05, or the p99 beyond it
  // with its interval above 0.
  bool regressed = false;
};

// Throws std::invalid_argument naming `path` when `baseline` is not a bench
// report of this schema or holds no measured inference.
void checkBaselineReport(const nlohmann::json& baseline, const std::string& path);

// Compares this run's latencies `now` (a sample of them; `nowStats` are
// the statistics of all, by default the sample's) with `baseline`'s: with
// its "latency_samples_us", the change must be significant and beyond the
// limit to count as a regression; without them its statistics are compared
// alone.
BaselineComparison compareWithBaseline(const nlohmann::json& baseline, const std::string& path,
                                       const std::vector<double>& now, double maxRegressionPercent,
                                       const std::optional<LatencyStats>& nowStats = {});

// What makes two reports' figures comparable, as "what: baseline -> now"
// texts for each that differs: the package's content, the model and the
// settings. `current` is this run's report (bench or accuracy); a baseline
// without the content hash is said to lack the package identity.
std::vector<std::string> baselineDifferences(const nlohmann::json& baseline,
                                             const nlohmann::json& current);

// Refuses (std::invalid_argument) a baseline measured otherwise, naming each
// difference; with `force` prints them as a warning on standard error and
// returns.
void checkBaselineIdentity(const nlohmann::json& baseline, const nlohmann::json& current,
                           const std::string& path, bool force);

// "10%" or "10" (percent), finite and not negative; std::invalid_argument
// otherwise.
double parsePercent(const std::string& text, const std::string& option);

// Where the time of each measured inference went, from the profiling stages
// (--profile): the runners' input conversion, device execution ("Kernel
// Execution") and output conversion, and the rest of the tool's bracket
// around the inference ("KorvanRT Total"): locks, synchronisation, buffer
// handling, the session's own work.
struct InferenceBreakdown {
  LatencyStats inputConversion, device, outputConversion, rest;
};
// The last `measured` intervals of each stage are the measured inferences
// (runners also profile the first and warm-up inferences, which the tool
// does not bracket). Empty when the stages do not cover them.
std::optional<InferenceBreakdown> inferenceBreakdown(const std::vector<StageTimes>& stages,
                                                     std::size_t measured);

// What the machine was doing around the run: figures from a shared machine
// are read for what they are.
struct MachineLoad {
  unsigned cores = 0;                   // online processors
  std::optional<double> loadAverage1m;  // at the end of the run
  double processCpuS = 0;               // user + system time of this process
};
MachineLoad machineLoad();

// One combination of a sweep (--threads 1,2,4 --io copy,pool).
struct SweepRow {
  unsigned threads = 1;
  std::string io = "copy";
  double wallS = 0;
  LatencyStats latency;
  double throughput = 0;
};

// The model server measured instead of an in-process session (bench --url).
struct ServerTarget {
  std::string url;
  std::string protocol;  // "http" or "grpc"
};

struct BenchReport {
  std::string toolVersion;
  std::string runtimeLibrary;
  std::string apiVersion;
  std::string packagePath;
  std::string packageForm;
  std::string packageContentHash;
  std::string model;
  std::map<std::string, std::string> options;
  BenchSettings settings;
  std::optional<std::uint64_t> seed;  // set when some input was random
  bool interrupted = false;           // ended early by Ctrl-C
  double loadMs = 0;
  double firstInferenceUs = 0;
  double wallS = 0;
  LatencyStats latency;
  double throughput = 0;               // inferences per second over the measured phase
  std::vector<double> latencySamples;  // at most kReportLatencySamples
  std::uint64_t peakRssKiB = 0;
  std::vector<StageTimes> stages;
  std::optional<InferenceBreakdown> breakdown;
  MachineLoad machine;
  std::optional<BaselineComparison> baseline;
  // The first partition's device buffers as its package describes them, and
  // the buffer sets the session makes (num_of_trelmrt_threads).
  std::optional<DeviceBufferSizes> deviceBuffers;
  std::uint32_t bufferSets = 1;
  // How each tensor of the first partition is converted (CPU or a
  // programmable-logic converter kernel).
  std::vector<TensorRoute> routes;
  // A sweep's combinations in the order run (written when there are
  // several; the top-level figures are the first one's).
  std::vector<SweepRow> rows;
  std::optional<ServerTarget> server;
};

nlohmann::json reportJson(const BenchReport& report);

}  // namespace korvan::run
