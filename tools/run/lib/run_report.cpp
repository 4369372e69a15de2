/*
 * Builds the JSON bench report and compares a run with a baseline report. compareWithBaseline
 * first validates the baseline through checkBaselineReport, then judges the median and p99 changes
 * against a percentage limit, using the rank test and intervals when the baseline kept its
 * samples. baselineDifferences and checkBaselineIdentity refuse, or warn about, a baseline whose
 * package, settings or options differ. inferenceBreakdown splits measured inferences into
 * conversion, device and remaining time from stage timings. reportJson writes
 * "latency_samples_us", which a later run reads back as its baseline.
 */
#include "run_report.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "comparison.hpp"
#include "significance.hpp"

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
  // The change is relative to the baseline: 200 µs before and 230 µs now give 15%. A zero or
  // negative baseline gives 0, so it never counts as a regression.
  return before > 0 ? (now - before) / before * 100.0 : 0.0;
}

}  // namespace

void checkBaselineReport(const json& baseline, const std::string& path) {
  // Each required statistic is checked together with the schema and the object shape, so the
  // message names the first missing one of count, median_us and p99_us.
  for (const char* key : {"count", "median_us", "p99_us"})
    if (!baseline.is_object() || baseline.value("schema", "") != "korvanrt-run.report" ||
        !baseline.contains("statistics") || !baseline["statistics"].is_object() ||
        !baseline["statistics"].contains(key) || !baseline["statistics"][key].is_number())
      throw std::invalid_argument("--baseline " + path +
                                  ": not a korvanrt-run bench report (no statistics." + key + ")");
  // A report with a count of 0 has no figures worth comparing.
  if (baseline["statistics"]["count"].get<double>() <= 0)
    throw std::invalid_argument("--baseline " + path + ": the report holds no measured inference");
  // The samples are optional, but when present they must be a non-empty list of non-negative
  // numbers, because compareWithBaseline reads them as a std::vector<double>.
  if (const auto samples = baseline.find("latency_samples_us"); samples != baseline.end()) {
    bool valid = samples->is_array() && !samples->empty();
    for (const auto& v : *samples) valid = valid && v.is_number() && v.get<double>() >= 0;
    if (!valid)
      throw std::invalid_argument("--baseline " + path +
                                  ": latency_samples_us is not a list of latencies");
  }
}

BaselineComparison compareWithBaseline(const json& baseline, const std::string& path,
                                       const std::vector<double>& now, double maxRegressionPercent,
                                       const std::optional<LatencyStats>& nowStats) {
  checkBaselineReport(baseline, path);
  BaselineComparison c;
  c.path = path;
  c.maxRegressionPercent = maxRegressionPercent;
  c.baselineMedianUs = baseline["statistics"]["median_us"].get<double>();
  c.baselineP99Us = baseline["statistics"]["p99_us"].get<double>();
  // Statistics the caller already computed are used as given, so the comparison matches the
  // figures the report prints.
  const LatencyStats n = nowStats ? *nowStats : summarize(now);
  c.medianChangePercent = changePercent(c.baselineMedianUs, n.median);
  c.p99ChangePercent = changePercent(c.baselineP99Us, n.p99);
  const bool medianBeyond = c.medianChangePercent > maxRegressionPercent;
  bool p99Beyond = c.p99ChangePercent > maxRegressionPercent;
  const auto samples = baseline.find("latency_samples_us");
  // Without baseline samples, or without current samples, only the plain threshold applies. A 12%
  // median change against a 10% limit regresses.
  if (samples == baseline.end() || now.empty()) {
    c.regressed = medianBeyond || p99Beyond;
    return c;
  }
  const std::vector<double> before = samples->get<std::vector<double>>();
  // The p99 may only regress when both sides hold at least kSamplesForP99 samples. With fewer, its
  // change is still reported but never gates.
  c.p99Gated = before.size() >= kSamplesForP99 && now.size() >= kSamplesForP99;
  if (!c.p99Gated) p99Beyond = false;
  const LatencyShift shift = latencyShift(before, now);
  c.medianLow = shift.median.low;
  c.medianHigh = shift.median.high;
  c.p99Low = shift.p99.low;
  c.p99High = shift.p99.high;
  c.p = shift.p;
  // The slowdown counts when it is beyond the limit and not what noise
  // would give: the rank test for the median; for the p99, which a busy
  // machine moves far more, the whole interval must lie beyond the limit.
  const bool medianRegressed = medianBeyond && shift.p < 0.05;
  const bool p99Regressed = p99Beyond && shift.p99.low > maxRegressionPercent;
  c.regressed = medianRegressed || p99Regressed;
  // This flags a change beyond the limit that the tests put down to noise. For example, a 12%
  // median change with p = 0.2 against a 10% limit sets beyondButNoise and not regressed.
  c.beyondButNoise = !c.regressed && (medianBeyond || p99Beyond);
  return c;
}

namespace {

// Where a report keeps what makes its figures comparable. The accuracy
// report of `run` has them at its top level; "package" is its path.
struct IdentityField {
  const char* what;
  const char* bench;     // pointer in a bench report
  const char* accuracy;  // in an accuracy report ("" when it has none)
};
// Bench reports nest these fields under "package" and "settings", while accuracy reports keep
// content_hash and model at the top level. An empty accuracy pointer means the field is not
// compared for accuracy reports.
constexpr IdentityField kIdentity[] = {
    {"package content", "/package/content_hash", "/content_hash"},
    {"model", "/package/model", "/model"},
    {"threads", "/settings/threads", ""},
    {"I/O mode", "/settings/io", "/settings/io"},
    {"async", "/settings/async", ""},
    {"batch", "/settings/batch", "/settings/batch"},
    {"device", "/settings/device", "/settings/device"},
    {"runner type", "/settings/runner_type", "/settings/runner_type"},
    {"options", "/options", "/options"},
    {"server", "/server/url", ""},
};

std::string identityText(const json* value) {
  if (value == nullptr) return "none";
  if (value->is_string()) return value->get<std::string>();
  // A missing value and an empty object both print as "none", so an empty option list equals no
  // options. Strings print without quotes, and anything else prints as compact JSON.
  if (value->is_object() && value->empty()) return "none";
  return value->dump();
}

}  // namespace

std::vector<std::string> baselineDifferences(const json& baseline, const json& current) {
  // The current report's schema picks the pointer column, and the same pointer is then read from
  // the baseline.
  const bool bench = current.value("schema", "") == "korvanrt-run.report";
  const auto at = [](const json& doc, const char* pointer) -> const json* {
    const json::json_pointer p(pointer);
    return doc.is_object() && doc.contains(p) ? &doc.at(p) : nullptr;
  };
  std::vector<std::string> differences;
  for (const auto& field : kIdentity) {
    const char* pointer = bench ? field.bench : field.accuracy;
    if (*pointer == '\0') continue;
    const json* before = at(baseline, pointer);
    const json* now = at(current, pointer);
    // A baseline without a content hash is reported once with its own text and is not compared
    // further.
    if (field.what == std::string("package content") && before == nullptr) {
      differences.push_back(
          "the baseline lacks the package identity (content_hash: written by an earlier "
          "korvanrt-run)");
      continue;
    }
    // An empty option list and none are the same.
    const std::string b = identityText(before), n = identityText(now);
    // The entry reads like "threads 4 -> 8".
    if (b != n) differences.push_back(std::string(field.what) + " " + b + " -> " + n);
  }
  return differences;
}

void checkBaselineIdentity(const json& baseline, const json& current, const std::string& path,
                           bool force) {
  const std::vector<std::string> differences = baselineDifferences(baseline, current);
  if (differences.empty()) return;
  std::string text;
  // The differences are joined with "; " into one message.
  for (const auto& d : differences) text += (text.empty() ? "" : "; ") + d;
  if (!force)
    throw std::invalid_argument("--baseline " + path + " was measured otherwise than this run: " +
                                text + " (--baseline-force compares anyway)");
  // stdout is flushed first, so the warning appears after what was printed before it when both
  // streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "warning: --baseline %s was measured otherwise than this run: %s\n",
               path.c_str(), text.c_str());
}

double parsePercent(const std::string& text, const std::string& option) {
  std::string number = text;
  // Only one trailing '%' is removed, so "10%" and "10" both give 10.
  if (!number.empty() && number.back() == '%') number.pop_back();
  const std::optional<double> value = nonNegativeNumber(number);
  if (!value)
    throw std::invalid_argument(option + " " + text + ": must be a percentage such as 10%");
  return *value;
}

std::optional<InferenceBreakdown> inferenceBreakdown(const std::vector<StageTimes>& stages,
                                                     std::size_t measured) {
  if (measured == 0) return std::nullopt;
  // The three per-iteration sums start at zero. total stays empty until the total stage is found.
  std::vector<double> input(measured, 0), device(measured, 0), output(measured, 0), total;
  bool runnerSeen = false;
  // Adds the last `measured` durations of `stage` to `sums`.
  const auto addLast = [&](const StageTimes& stage, std::vector<double>& sums) {
    // Only the last `measured` durations are taken, which drops earlier warm-up entries. A stage
    // with fewer entries makes the whole breakdown unavailable.
    if (stage.durationsUs.size() < measured) return false;
    const std::size_t first = stage.durationsUs.size() - measured;
    for (std::size_t i = 0; i < measured; ++i) sums[i] += stage.durationsUs[first + i];
    return true;
  };
  // Runner stages are recognised by a source starting with "runner". When several runner sources
  // report the same label, their durations add up per iteration.
  for (const auto& stage : stages) {
    const bool runner = stage.source.rfind("runner", 0) == 0;
    if (!runner && stage.label == "KorvanRT Total") {
      // The total must have exactly one duration per measured inference, or the iterations would
      // not line up.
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
  // cores is 0 when the count is unavailable, and the load average stays unset when getloadavg
  // fails.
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
      {"package",
       {{"path", r.packagePath},
        {"form", r.packageForm},
        {"model", r.model},
        {"content_hash", r.packageContentHash}}},
      {"options", r.options},
      {"settings",
       {{"warmup", r.settings.warmup},
        {"iterations", r.settings.iterations ? json(*r.settings.iterations) : json(nullptr)},
        {"duration_s", r.settings.durationS},
        {"threads", r.settings.threads},
        {"async", r.settings.async},
        {"io", r.settings.io},
        {"profile", r.settings.profile},
        {"device", r.settings.device},
        {"runner_type", r.settings.runnerType},
        {"batch", r.settings.batch},
        {"rounds", r.settings.rounds}}},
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
  // The samples are only written when there are any. compareWithBaseline needs them for the rank
  // test and intervals.
  if (!r.latencySamples.empty()) doc["latency_samples_us"] = r.latencySamples;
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
    // Inputs, outputs and the control packet are needed once per buffer set, while weights, spills
    // and other are shared. Weights 1000, spills 200, other 0, and a per-set size of 100+50+10
    // over 4 sets give 1200 + 640 = 1840 bytes.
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
                       {"regressed", b.regressed},
                       {"p99_gated", b.p99Gated}};
    // Interval bounds and the p-value only exist when the baseline carried samples, and are left
    // out otherwise.
    const auto put = [&](const char* key, const std::optional<double>& value) {
      if (value) doc["baseline"][key] = *value;
    };
    put("median_change_low_percent", b.medianLow);
    put("median_change_high_percent", b.medianHigh);
    put("p99_change_low_percent", b.p99Low);
    put("p99_change_high_percent", b.p99High);
    put("p_value", b.p);
  }
  return doc;
}

}  // namespace korvan::run
