#include "run_report.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "comparison.hpp"

namespace korvan::run {

using nlohmann::json;

namespace {

json statisticsJson(const LatencyStats& l, double throughput) {
  return {{"count", l.count},      {"min_us", l.min},
          {"mean_us", l.mean},     {"median_us", l.median},
          {"p90_us", l.p90},       {"p99_us", l.p99},
          {"p999_us", l.p999},     {"max_us", l.max},
          {"stddev_us", l.stddev}, {"throughput_per_s", throughput}};
}

double changePercent(double before, double now) {
  return before > 0 ? (now - before) / before * 100.0 : 0.0;
}

}  // namespace

BaselineComparison compareWithBaseline(const json& baseline, const std::string& path,
                                       const LatencyStats& now, double maxRegressionPercent) {
  const auto number = [&](const char* key) -> double {
    if (!baseline.is_object() || baseline.value("schema", "") != "korvanrt-run.report" ||
        !baseline.contains("statistics") || !baseline["statistics"].is_object() ||
        !baseline["statistics"].contains(key) || !baseline["statistics"][key].is_number())
      throw std::invalid_argument("--baseline " + path +
                                  ": not a korvanrt-run bench report (no statistics." + key + ")");
    return baseline["statistics"][key].get<double>();
  };
  BaselineComparison c;
  c.path = path;
  c.maxRegressionPercent = maxRegressionPercent;
  if (number("count") <= 0)
    throw std::invalid_argument("--baseline " + path + ": the report holds no measured inference");
  c.baselineMedianUs = number("median_us");
  c.baselineP99Us = number("p99_us");
  c.medianChangePercent = changePercent(c.baselineMedianUs, now.median);
  c.p99ChangePercent = changePercent(c.baselineP99Us, now.p99);
  c.regressed =
      c.medianChangePercent > maxRegressionPercent || c.p99ChangePercent > maxRegressionPercent;
  return c;
}

double parsePercent(const std::string& text, const std::string& option) {
  std::string number = text;
  if (!number.empty() && number.back() == '%') number.pop_back();
  const std::optional<double> value = nonNegativeNumber(number);
  if (!value)
    throw std::invalid_argument(option + " " + text + ": must be a percentage such as 10%");
  return *value;
}

std::optional<InferenceBreakdown> inferenceBreakdown(const std::vector<StageTimes>& stages,
                                                     std::size_t measured) {
  if (measured == 0) return std::nullopt;
  std::vector<double> input(measured, 0), device(measured, 0), output(measured, 0), total;
  bool runnerSeen = false;
  // Adds the last `measured` durations of `stage` to `sums`.
  const auto addLast = [&](const StageTimes& stage, std::vector<double>& sums) {
    if (stage.durationsUs.size() < measured) return false;
    const std::size_t first = stage.durationsUs.size() - measured;
    for (std::size_t i = 0; i < measured; ++i) sums[i] += stage.durationsUs[first + i];
    return true;
  };
  for (const auto& stage : stages) {
    const bool runner = stage.source.rfind("runner", 0) == 0;
    if (!runner && stage.label == "KorvanRT Total") {
      if (stage.durationsUs.size() != measured) return std::nullopt;
      total = stage.durationsUs;
    } else if (runner && stage.label == "Input Quantization and Transformation") {
      if (!addLast(stage, input)) return std::nullopt;
      runnerSeen = true;
    } else if (runner && stage.label == "Kernel Execution") {
      if (!addLast(stage, device)) return std::nullopt;
      runnerSeen = true;
    } else if (runner && stage.label == "Output DeQuantization and Transformation") {
      if (!addLast(stage, output)) return std::nullopt;
      runnerSeen = true;
    }
  }
  if (total.empty() || !runnerSeen) return std::nullopt;
  std::vector<double> rest(measured);
  for (std::size_t i = 0; i < measured; ++i)
    rest[i] = std::max(0.0, total[i] - input[i] - device[i] - output[i]);
  return InferenceBreakdown{summarize(input), summarize(device), summarize(output),
                            summarize(rest)};
}

MachineLoad machineLoad() {
  MachineLoad m;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  m.cores = cores > 0 ? static_cast<unsigned>(cores) : 0;
  double load[1];
  if (::getloadavg(load, 1) == 1) m.loadAverage1m = load[0];
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    m.processCpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return m;
}

json reportJson(const BenchReport& r) {
  json stages = json::array();
  for (const auto& stage : r.stages) {
    const LatencyStats s = summarize(stage.durationsUs);
    json sections = json::object();
    for (const auto& [name, values] : stage.sectionsUs) {
      const LatencyStats t = summarize(values);
      sections[name] = {{"count", t.count}, {"mean_us", t.mean}};
    }
    stages.push_back({{"source", stage.source},
                      {"label", stage.label},
                      {"count", s.count},
                      {"mean_us", s.mean},
                      {"median_us", s.median},
                      {"max_us", s.max},
                      {"total_us", s.mean * static_cast<double>(s.count)},
                      {"sections", sections}});
  }
  json doc = {
      {"schema", "korvanrt-run.report"},
      {"schema_version", kReportSchemaVersion},
      {"versions",
       {{"tool", r.toolVersion}, {"api", r.apiVersion}, {"runtime_library", r.runtimeLibrary}}},
      {"package", {{"path", r.packagePath}, {"form", r.packageForm}, {"model", r.model}}},
      {"options", r.options},
      {"settings",
       {{"warmup", r.settings.warmup},
        {"iterations", r.settings.iterations ? json(*r.settings.iterations) : json(nullptr)},
        {"duration_s", r.settings.durationS},
        {"threads", r.settings.threads},
        {"async", r.settings.async},
        {"io", r.settings.io},
        {"profile", r.settings.profile}}},
      {"seed", r.seed ? json(*r.seed) : json(nullptr)},
      {"interrupted", r.interrupted},
      {"timings",
       {{"load_ms", r.loadMs}, {"first_inference_us", r.firstInferenceUs}, {"wall_s", r.wallS}}},
      {"statistics", statisticsJson(r.latency, r.throughput)},
      {"peak_rss_kib", r.peakRssKiB},
      {"stages", stages},
      {"routes", routesJson(r.routes)},
      {"machine",
       {{"cores", r.machine.cores},
        {"load_average_1m",
         r.machine.loadAverage1m ? json(*r.machine.loadAverage1m) : json(nullptr)},
        {"process_cpu_s", r.machine.processCpuS}}}};
  if (r.breakdown) {
    const auto part = [](const LatencyStats& l) {
      return json{{"mean_us", l.mean}, {"median_us", l.median}, {"p99_us", l.p99}};
    };
    doc["breakdown"] = {{"input_conversion", part(r.breakdown->inputConversion)},
                        {"device", part(r.breakdown->device)},
                        {"output_conversion", part(r.breakdown->outputConversion)},
                        {"rest", part(r.breakdown->rest)}};
  }
  if (r.deviceBuffers) {
    const DeviceBufferSizes& d = *r.deviceBuffers;
    const std::uint64_t perSet = d.inputs + d.outputs + d.controlPacket;
    doc["device_buffers"] = {
        {"buffer_sets", r.bufferSets},
        {"weights_bytes", d.weights},
        {"spills_bytes", d.spills},
        {"inputs_bytes_per_set", d.inputs},
        {"outputs_bytes_per_set", d.outputs},
        {"control_packet_bytes_per_set", d.controlPacket},
        {"other_bytes", d.other},
        {"total_bytes", d.weights + d.spills + d.other + perSet * r.bufferSets}};
  }
  if (!r.rows.empty()) {
    json rows = json::array();
    for (const auto& row : r.rows)
      rows.push_back({{"threads", row.threads},
                      {"io", row.io},
                      {"wall_s", row.wallS},
                      {"statistics", statisticsJson(row.latency, row.throughput)}});
    doc["rows"] = rows;
  }
  if (r.server) doc["server"] = {{"url", r.server->url}, {"protocol", r.server->protocol}};
  if (r.baseline) {
    const BaselineComparison& b = *r.baseline;
    doc["baseline"] = {{"path", b.path},
                       {"max_regression_percent", b.maxRegressionPercent},
                       {"median_us", b.baselineMedianUs},
                       {"p99_us", b.baselineP99Us},
                       {"median_change_percent", b.medianChangePercent},
                       {"p99_change_percent", b.p99ChangePercent},
                       {"regressed", b.regressed}};
  }
  return doc;
}

}  // namespace korvan::run
