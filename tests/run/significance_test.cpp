// The statistics of the baseline gate: the rank test on known values, and
// the gate's verdict on synthetic report pairs (noise against a real
// slowdown) and on baselines measured otherwise.

#include <gtest/gtest.h>

#include "run_report.hpp"
#include "significance.hpp"

namespace korvan::run {
namespace {

using nlohmann::json;

std::vector<double> scaled(const std::vector<double>& values, double factor, double offset = 0) {
  std::vector<double> out;
  for (double v : values) out.push_back(v * factor + offset);
  return out;
}

// 10, 20, ... spread evenly: a latency distribution without noise.
std::vector<double> evenly(std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(10.0 * static_cast<double>(i));
  return out;
}

TEST(Significance, MannWhitneyOnKnownValues) {
  // Every value of one side below every one of the other: U = 0; R's
  // wilcox.test(1:5, 6:10, exact = FALSE) gives p = 0.01219.
  const std::vector<double> low{1, 2, 3, 4, 5}, high{6, 7, 8, 9, 10};
  EXPECT_NEAR(mannWhitneyP(low, high), 0.012186, 1e-6);
  EXPECT_DOUBLE_EQ(mannWhitneyP(high, low), mannWhitneyP(low, high));
  // The same values on both sides, or nothing to compare: no evidence.
  EXPECT_DOUBLE_EQ(mannWhitneyP(low, low), 1.0);
  EXPECT_DOUBLE_EQ(mannWhitneyP({3, 3, 3}, {3, 3}), 1.0);
  EXPECT_DOUBLE_EQ(mannWhitneyP({}, high), 1.0);
  // Interleaved values: far from significant.
  EXPECT_GT(mannWhitneyP({1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}), 0.5);
}

TEST(Significance, IntervalsOfTheChange) {
  const std::vector<double> before = evenly(400);
  const LatencyShift same = latencyShift(before, before);
  EXPECT_DOUBLE_EQ(same.median.percent, 0);
  EXPECT_LT(same.median.low, 0);
  EXPECT_GT(same.median.high, 0);
  const LatencyShift slower = latencyShift(before, scaled(before, 1.5));
  EXPECT_NEAR(slower.median.percent, 50, 1e-9);
  EXPECT_GT(slower.median.low, 20);
  EXPECT_LT(slower.median.high, 80);
  EXPECT_LT(slower.p, 1e-6);
  // Fixed seed: the same latencies give the same figures.
  EXPECT_EQ(latencyShift(before, scaled(before, 1.5)).median.low, slower.median.low);
}

TEST(Significance, ReportKeepsABoundedSampleInOrder) {
  const std::vector<double> all = evenly(25000);
  const std::vector<double> kept = latencySample(all, 10000);
  ASSERT_EQ(kept.size(), 10000u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_NEAR(summarize(kept).median, summarize(all).median, 0.02 * summarize(all).median);
  EXPECT_EQ(latencySample(evenly(5), 10000), evenly(5));
}

json benchReport(const std::vector<double>& samples) {
  BenchReport r;
  r.packageContentHash = "fnv1a64:0123456789abcdef";
  r.model = "conv";
  r.settings.device = "tmk";
  r.latency = summarize(samples);
  r.latencySamples = samples;
  return reportJson(r);
}

// A synthetic report pair: a shift of the same spread that noise gives is
// no regression even beyond the limit; a real slowdown is one.
TEST(Significance, GateTellsNoiseFromASlowdown) {
  const struct {
    const char* what;
    std::vector<double> before, now;
    bool regressed, beyondButNoise, p99Gated;
  } cases[] = {
      // Median +11.9%, but the two sets overlap almost entirely (p ~ 0.7).
      {"noise", evenly(41), scaled(evenly(41), 1, 25), false, true, false},
      {"the same", evenly(300), evenly(300), false, false, true},
      {"50% slower", evenly(300), scaled(evenly(300), 1.5), true, false, true},
      // Significant but within the limit.
      {"5% slower", evenly(2000), scaled(evenly(2000), 1.05), false, false, true},
      // Few samples: a clear slowdown of the median still counts; p99 is
      // not gated.
      {"few samples", evenly(40), scaled(evenly(40), 2), true, false, false},
  };
  for (const auto& c : cases) {
    const BaselineComparison b = compareWithBaseline(benchReport(c.before), "b.json", c.now, 10);
    EXPECT_EQ(b.regressed, c.regressed) << c.what;
    EXPECT_EQ(b.beyondButNoise, c.beyondButNoise) << c.what;
    EXPECT_EQ(b.p99Gated, c.p99Gated) << c.what;
    ASSERT_TRUE(b.p && b.medianLow && b.medianHigh) << c.what;
    EXPECT_LE(*b.medianLow, b.medianChangePercent) << c.what;
    EXPECT_GE(*b.medianHigh, b.medianChangePercent) << c.what;
  }
  // A baseline without samples (an earlier version's): its statistics
  // alone decide, as before.
  json old = benchReport(evenly(300));
  old.erase("latency_samples_us");
  const BaselineComparison b = compareWithBaseline(old, "b.json", scaled(evenly(300), 1.5), 10);
  EXPECT_TRUE(b.regressed);
  EXPECT_FALSE(b.p);
}

TEST(Significance, BaselineMeasuredOtherwiseNamesEachDifference) {
  const json base = benchReport(evenly(10));
  const struct {
    const char* pointer;
    json value;  // null: erased
    std::string difference;
  } cases[] = {
      {"/package/content_hash", "fnv1a64:fedcba9876543210",
       "package content fnv1a64:fedcba9876543210 -> fnv1a64:0123"},
      {"/package/content_hash", nullptr, "the baseline lacks the package identity"},
      {"/package/model", "other", "model other -> conv"},
      {"/settings/threads", 2, "threads 2 -> 1"},
      {"/settings/io", "pool", "I/O mode pool -> copy"},
      {"/settings/async", true, "async true -> false"},
      {"/settings/batch", 4, "batch 4 -> 1"},
      {"/settings/device", "pvk", "device pvk -> tmk"},
      {"/settings/runner_type", "ktesim", "runner type ktesim -> hw"},
      {"/options", json{{"gops", "4"}}, R"(options {"gops":"4"} -> none)"},
      {"/server", json{{"url", "http://127.0.0.1:8000/conv"}, {"protocol", "http"}},
       "server http://127.0.0.1:8000/conv -> none"},
  };
  EXPECT_TRUE(baselineDifferences(base, base).empty());
  for (const auto& c : cases) {
    json other = base;
    const json::json_pointer p(c.pointer);
    if (c.value.is_null())
      other.at(p.parent_pointer()).erase(p.back());
    else
      other[p] = c.value;
    const auto differences = baselineDifferences(other, base);
    ASSERT_EQ(differences.size(), 1u) << c.pointer;
    EXPECT_EQ(differences[0].rfind(c.difference, 0), 0u) << differences[0];
    EXPECT_THROW(checkBaselineIdentity(other, base, "b.json", false), std::invalid_argument);
    EXPECT_NO_THROW(checkBaselineIdentity(other, base, "b.json", true));
  }
}

}  // namespace
}  // namespace korvan::run
