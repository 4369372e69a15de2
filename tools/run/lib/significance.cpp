/*
 * Compares two sets of latencies. mannWhitneyP ranks the pooled values for a U test that uses the
 * normal approximation. latencyShift adds the percent change of the median and of p99, with
 * bootstrap intervals. The bootstrap draws come from a generator seeded with a constant, so
 * repeated calls on the same data agree. latencySample thins a long run using the same constant
 * seed.
 */
#include "significance.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <utility>

#include "latency_stats.hpp"

namespace korvan::run {

double mannWhitneyP(const std::vector<double>& a, const std::vector<double>& b) {
  // An empty side has no ranks to compare, so the answer is the value that shows no evidence of a
  // difference.
  if (a.empty() || b.empty()) return 1;
  std::vector<std::pair<double, bool>> all;  // value, from a
  all.reserve(a.size() + b.size());
  for (double v : a) all.emplace_back(v, true);
  for (double v : b) all.emplace_back(v, false);
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Rank sum of a, ties sharing their mean rank; the tie term corrects the
  // variance.
  double rankSumA = 0, ties = 0;
  // Example: a={1,2} and b={2,3} sort to 1a, 2a, 2b, 3b. The two 2s share rank 2.5, so
  // rankSumA=1+2.5=3.5 and ties=2^3-2=6. That gives u=3.5-3=0.5 and variance=4/12*(5-6/12)=1.5.
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j].first == all[i].first) ++j;
    const double rank = (static_cast<double>(i + j) + 1.0) / 2.0;  // ranks i+1 .. j
    for (std::size_t k = i; k < j; ++k)
      if (all[k].second) rankSumA += rank;
    const double t = static_cast<double>(j - i);
    ties += t * t * t - t;
    i = j;
  }
  const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size());
  const double n = n1 + n2;
  const double u = rankSumA - n1 * (n1 + 1) / 2;
  const double variance = n1 * n2 / 12.0 * ((n + 1) - ties / (n * (n - 1)));
  // When every value is equal, ties=n^3-n and the bracket becomes (n+1)-(n+1)=0, so this returns
  // 1. Writing the test negated also sends a NaN variance here.
  if (!(variance > 0)) return 1;
  // Continuity correction towards the mean.
  const double distance = std::max(0.0, std::abs(u - n1 * n2 / 2) - 0.5);
  // In the example, distance=|0.5-2|-0.5=1. erfc(z/sqrt 2) is the two-sided tail of the standard
  // normal, capped at 1.
  return std::min(1.0, std::erfc(distance / std::sqrt(variance) / std::sqrt(2.0)));
}

namespace {

// A before of zero or less gives 0 instead of dividing by it. For example, 10 to 12 gives 20.
double changePercent(double before, double now) {
  return before > 0 ? (now - before) / before * 100.0 : 0.0;
}

// Percentile q of `values` drawn with replacement into `scratch`.
double resampledPercentile(const std::vector<double>& values, std::vector<double>& scratch,
                           std::mt19937_64& generator, double q) {
  // values must not be empty, or the range 0..size-1 wraps. scratch keeps the caller's size, so
  // each resample has as many values as the original.
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  for (auto& v : scratch) v = values[pick(generator)];
  std::sort(scratch.begin(), scratch.end());
  return percentile(scratch, q);
}

}  // namespace

LatencyShift latencyShift(const std::vector<double>& before, const std::vector<double>& now,
                          unsigned resamples) {
  LatencyShift shift;
  const LatencyStats b = summarize(before), n = summarize(now);
  shift.median.percent = changePercent(b.median, n.median);
  shift.p99.percent = changePercent(b.p99, n.p99);
  shift.p = mannWhitneyP(before, now);
  // The seed is a constant, and one generator serves both sides in turn. So the sequence of draws,
  // and therefore the intervals, repeat exactly for the same inputs and number of resamples.
  std::mt19937_64 generator(0x6b6f7276);
  std::vector<double> medians, p99s, scratchBefore(before.size()), scratchNow(now.size());
  for (unsigned i = 0; i < resamples; ++i) {
    const double mb = resampledPercentile(before, scratchBefore, generator, 50);
    // p99 is read from the same sorted resample as the median above it, so both changes come from
    // one bootstrap draw per side.
    const double pb = percentile(scratchBefore, 99);
    const double mn = resampledPercentile(now, scratchNow, generator, 50);
    const double pn = percentile(scratchNow, 99);
    medians.push_back(changePercent(mb, mn));
    p99s.push_back(changePercent(pb, pn));
  }
  const auto interval = [](std::vector<double>& changes, ChangeInterval& out) {
    // With resamples=0 no changes exist, and the interval collapses onto the point estimate.
    if (changes.empty()) {
      out.low = out.high = out.percent;
      return;
    }
    std::sort(changes.begin(), changes.end());
    // This is the middle 95% of the sorted changes; with 1000 resamples it lies near the 25th and
    // 975th values.
    out.low = percentile(changes, 2.5);
    out.high = percentile(changes, 97.5);
  };
  interval(medians, shift.median);
  interval(p99s, shift.p99);
  return shift;
}

std::vector<double> latencySample(const std::vector<double>& values, std::size_t limit) {
  if (values.size() <= limit) return values;
  std::vector<double> kept;
  kept.reserve(limit);
  // std::sample over forward iterators keeps the chosen values in their input order. The fixed
  // seed makes the same input give the same subset.
  std::sample(values.begin(), values.end(), std::back_inserter(kept), limit,
              std::mt19937_64(0x6b6f7276));
  return kept;
}

}  // namespace korvan::run
