#pragma once

// Whether two sets of latencies differ by more than noise: a Mann-Whitney U
// test on their ranks and bootstrap confidence intervals of the change of
// their median and p99.

#include <cstdint>
#include <vector>

namespace korvan::run {

// Two-sided p-value of the Mann-Whitney U test that `a` and `b` come from
// the same distribution (normal approximation with the tie correction; 1
// when either side is empty or every value is equal).
double mannWhitneyP(const std::vector<double>& a, const std::vector<double>& b);

// A change from `before` to `now` in percent of `before`, with its 95%
// interval from resampling both sides.
struct ChangeInterval {
  double percent = 0;
  double low = 0, high = 0;
};

struct LatencyShift {
  ChangeInterval median, p99;
  double p = 1;  // mannWhitneyP(before, now)
};

// Compares `now` with `before` (any order, neither empty). The intervals
// come from `resamples` bootstrap draws with a fixed seed, so the same
// latencies give the same figures.
LatencyShift latencyShift(const std::vector<double>& before, const std::vector<double>& now,
                          unsigned resamples = 1000);

// At most `limit` of `values`, drawn uniformly with a fixed seed and kept in
// their order: what a report stores of a long run.
std::vector<double> latencySample(const std::vector<double>& values, std::size_t limit);

}  // namespace korvan::run
