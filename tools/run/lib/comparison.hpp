#pragma once

// Element-wise comparison of an output against its expected values:
// |actual - expected| <= atol + rtol * |expected|, NaN matching NaN only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensor_data.hpp"

namespace korvan::run {

struct Tolerance {
  double atol = 0.0;
  double rtol = 0.0;
};

// Defaults by element type: float32 tight, bfloat16 looser (8 significant
// bits), integers and bool exact. A float32 output that the device computed
// in bfloat16 (`throughBf16`) is compared at bfloat16 precision: its
// float32 digits beyond bfloat16's carry no information.
Tolerance defaultTolerance(ElementType type, bool throughBf16 = false);

// Tolerances given on the command line: "X" for every output, "NAME=X" for
// one (a later entry replaces an earlier one).
struct ToleranceOverrides {
  std::optional<double> all;
  std::map<std::string, double> byName;
  // The value for output `name`, if any was given.
  std::optional<double> forOutput(const std::string& name) const;
};
// Throws std::invalid_argument naming `option` for a value that is not a
// finite number of at least 0.
// `text` as a finite number of at least 0, the whole text read; else none.
std::optional<double> nonNegativeNumber(const std::string& text);

ToleranceOverrides parseToleranceOverrides(const std::vector<std::string>& texts,
                                           const std::string& option);

struct Mismatch {
  std::vector<std::uint64_t> index;  // multi-dimensional position
  double actual = 0.0;
  double expected = 0.0;
};

struct ComparisonResult {
  std::string name;
  Tolerance tolerance;
  std::uint64_t elements = 0;
  std::uint64_t mismatches = 0;
  double maxAbsError = 0.0;
  double maxRelError = 0.0;   // over elements whose expected value is not 0
  double meanAbsError = 0.0;  // over finite pairs
  // Cosine similarity of the finite pairs (1 when both are all zero).
  double cosineSimilarity = 1.0;
  // The smallest atol that passes at the given rtol, and the smallest rtol
  // that passes at the given atol (infinity when none does: a NaN or
  // infinity out of place, or a miss where 0 is expected).
  double passingAtol = 0.0;
  double passingRtol = 0.0;
  std::vector<Mismatch> firstMismatches;

  bool passed() const { return mismatches == 0; }
  double mismatchShare() const {
    return elements == 0 ? 0.0 : static_cast<double>(mismatches) / static_cast<double>(elements);
  }
};

// Both tensors must have the same element count (the caller checks shapes).
ComparisonResult compareTensors(const std::string& name, const HostTensor& actual,
                                const HostTensor& expected, Tolerance tolerance,
                                std::size_t keepMismatches = 5);

// The accuracy figures of one output as JSON ("name", "passed",
// "elements", "mismatches", "max_abs_error", "max_rel_error",
// "mean_abs_error", "cosine_similarity", "atol", "rtol", "passing_atol",
// "passing_rtol"; an infinite figure is null).
nlohmann::json accuracyJson(const ComparisonResult& result);

// This run's figures of one output against an earlier run's entry for it
// (accuracyJson's form). Worse: a larger maximum absolute error or more
// mismatches.
struct AccuracyChange {
  double baselineMaxAbsError = 0;  // infinite when the baseline's was
  std::uint64_t baselineMismatches = 0;
  bool worse = false;
};
// Throws std::invalid_argument when `entry` lacks the figures.
AccuracyChange compareAccuracy(const nlohmann::json& entry, const ComparisonResult& now);

// Row-major position of flat index `flat` in `shape`.
std::vector<std::uint64_t> unravelIndex(std::uint64_t flat,
                                        const std::vector<std::uint64_t>& shape);

}  // namespace korvan::run
