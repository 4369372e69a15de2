/*
 * Compares an output tensor with its expected values element by element, collecting error
 * statistics, the tolerances that would just have passed and the first few mismatch positions. The
 * tolerance for an output is either a command-line value, parsed by parseToleranceOverrides and
 * looked up by forOutput, or defaultTolerance for its element type. A ComparisonResult is turned
 * into JSON by accuracyJson, and compareAccuracy reads an entry of that same form from an earlier
 * report to decide whether this run got worse.
 */
#include "comparison.hpp"

#include <cmath>
#include <stdexcept>

namespace korvan::run {

Tolerance defaultTolerance(ElementType type, bool throughBf16) {
  // A float32 output computed through bfloat16 recurses to the bfloat16 case and gets {1e-2,
  // 1e-2}.
  if (type == ElementType::fp32 && throughBf16) return defaultTolerance(ElementType::bf16);
  switch (type) {
    case ElementType::fp32:
      return {1e-5, 1e-5};
    case ElementType::bf16:
      return {1e-2, 1e-2};
    default:
      return {0.0, 0.0};
  }
}

// The last dimension varies fastest. For shape [2,3,4] and flat 17: 17%4=1 leaves 4, then 4%3=1
// leaves 1, then 1%2=1, giving [1,1,1] (1*12+1*4+1=17). A zero extent stops the loop and leaves
// the leading positions at 0.
std::vector<std::uint64_t> unravelIndex(std::uint64_t flat,
                                        const std::vector<std::uint64_t>& shape) {
  std::vector<std::uint64_t> index(shape.size(), 0);
  for (std::size_t d = shape.size(); d-- > 0;) {
    if (shape[d] == 0) break;
    index[d] = flat % shape[d];
    flat /= shape[d];
  }
  return index;
}

ComparisonResult compareTensors(const std::string& name, const HostTensor& actual,
                                const HostTensor& expected, Tolerance tolerance,
                                std::size_t keepMismatches) {
  // Only element counts are checked, so differing shapes with equal counts are compared flat;
  // mismatch positions use the expected shape.
  if (actual.count() != expected.count())
    throw std::invalid_argument("output " + name + ": " + std::to_string(actual.count()) +
                                " elements against " + std::to_string(expected.count()) +
                                " expected");
  ComparisonResult result;
  result.name = name;
  result.tolerance = tolerance;
  result.elements = actual.count();
  double sumAbs = 0, dot = 0, normA = 0, normE = 0;
  std::uint64_t finite = 0;
  for (std::uint64_t i = 0; i < result.elements; ++i) {
    const double a = valueAt(actual, i);
    const double e = valueAt(expected, i);
    bool match;
    // NaN matches only NaN. Infinities must be equal, sign included. Only finite pairs reach the
    // tolerance test and the statistics.
    if (std::isnan(a) || std::isnan(e)) {
      match = std::isnan(a) && std::isnan(e);
    } else if (std::isinf(a) || std::isinf(e)) {
      match = a == e;
    } else {
      const double diff = std::fabs(a - e);
      // With atol 1e-5 and rtol 1e-5, expected 100 and actual 100.0005 give diff 5e-4 against a
      // limit of 1e-5+1e-3=1.01e-3, so the pair matches.
      match = diff <= tolerance.atol + tolerance.rtol * std::fabs(e);
      result.maxAbsError = std::max(result.maxAbsError, diff);
      if (e != 0.0) result.maxRelError = std::max(result.maxRelError, diff / std::fabs(e));
      // passingAtol is the largest diff minus the rtol share, never below its starting 0.
      // passingRtol grows only where diff already exceeds atol; such a miss at an expected 0 makes
      // it infinite, and max keeps it infinite afterwards.
      result.passingAtol = std::max(result.passingAtol, diff - tolerance.rtol * std::fabs(e));
      if (diff > tolerance.atol)
        result.passingRtol =
            e == 0.0 ? INFINITY
                     : std::max(result.passingRtol, (diff - tolerance.atol) / std::fabs(e));
      sumAbs += diff;
      dot += a * e;
      normA += a * a;
      normE += e * e;
      ++finite;
    }
    // A mismatch involving NaN or infinity cannot be covered by any finite tolerance, so both
    // passing figures become infinite.
    if (!match && (std::isnan(a) || std::isnan(e) || std::isinf(a) || std::isinf(e))) {
      result.passingAtol = INFINITY;
      result.passingRtol = INFINITY;
    }
    if (!match) {
      // Both NaN would have matched, so this covers NaN on one side only, or an unequal infinity;
      // the maximum errors are then reported as infinite.
      if (std::isnan(a) != std::isnan(e) || std::isinf(a) || std::isinf(e)) {
        result.maxAbsError = INFINITY;
        result.maxRelError = INFINITY;
      }
      ++result.mismatches;
      // Every mismatch is counted, but only the first keepMismatches positions, in flat order, are
      // kept.
      if (result.firstMismatches.size() < keepMismatches)
        result.firstMismatches.push_back({unravelIndex(i, expected.shape), a, e});
    }
  }
  // The mean covers finite pairs only and stays 0 when there are none.
  if (finite > 0) result.meanAbsError = sumAbs / static_cast<double>(finite);
  // Both vectors nonzero gives the true cosine, exactly one zero gives 0, and both all zero keep
  // the default 1.
  if (normA > 0 && normE > 0)
    result.cosineSimilarity = dot / (std::sqrt(normA) * std::sqrt(normE));
  else if (normA > 0 || normE > 0)
    result.cosineSimilarity = 0.0;
  return result;
}

namespace {

// JSON has no infinity or NaN, so such figures are written as null.
nlohmann::json finiteOrNull(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json accuracyJson(const ComparisonResult& r) {
  return {{"name", r.name},
          {"passed", r.passed()},
          {"elements", r.elements},
          {"mismatches", r.mismatches},
          {"max_abs_error", finiteOrNull(r.maxAbsError)},
          {"max_rel_error", finiteOrNull(r.maxRelError)},
          {"mean_abs_error", finiteOrNull(r.meanAbsError)},
          {"cosine_similarity", finiteOrNull(r.cosineSimilarity)},
          {"atol", r.tolerance.atol},
          {"rtol", r.tolerance.rtol},
          {"passing_atol", finiteOrNull(r.passingAtol)},
          {"passing_rtol", finiteOrNull(r.passingRtol)}};
}

AccuracyChange compareAccuracy(const nlohmann::json& entry, const ComparisonResult& now) {
  const auto error = entry.find("max_abs_error");
  const auto mismatches = entry.find("mismatches");
  // The entry must be an object with a numeric or null max_abs_error and an unsigned mismatches
  // count, or the output is named in the error.
  if (!entry.is_object() || error == entry.end() || !(error->is_number() || error->is_null()) ||
      mismatches == entry.end() || !mismatches->is_number_unsigned())
    throw std::invalid_argument("output " + now.name +
                                ": the baseline lacks max_abs_error or mismatches");
  AccuracyChange c;
  // Null is read back as infinity, undoing finiteOrNull, so an infinite baseline error is never
  // exceeded by a later run.
  c.baselineMaxAbsError = error->is_null() ? INFINITY : error->get<double>();
  c.baselineMismatches = mismatches->get<std::uint64_t>();
  // Worse needs a strictly larger error or strictly more mismatches; equal figures count as no
  // change.
  c.worse = now.maxAbsError > c.baselineMaxAbsError || now.mismatches > c.baselineMismatches;
  return c;
}

// A named value wins over the one for every output, whichever order they were given in.
std::optional<double> ToleranceOverrides::forOutput(const std::string& name) const {
  const auto found = byName.find(name);
  if (found != byName.end()) return found->second;
  return all;
}

std::optional<double> nonNegativeNumber(const std::string& text) {
  double value = 0;
  std::size_t used = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The whole text must be read: "1e-3" passes, "0.1x", "inf", "nan" and "-1" are rejected, and
  // the optional carries no reason.
  if (used != text.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

ToleranceOverrides parseToleranceOverrides(const std::vector<std::string>& texts,
                                           const std::string& option) {
  ToleranceOverrides out;
  for (const auto& text : texts) {
    // The text splits at the first '=': "logits=0.1" sets that output, "0.1" sets all, "=0.1" is
    // rejected, and "a=b=1" fails as a number.
    const auto eq = text.find('=');
    const std::string name = eq == std::string::npos ? "" : text.substr(0, eq);
    const std::string number = eq == std::string::npos ? text : text.substr(eq + 1);
    if (eq == 0) throw std::invalid_argument(option + " \"" + text + "\" is not X or NAME=X");
    const std::optional<double> value = nonNegativeNumber(number);
    if (!value)
      throw std::invalid_argument(option + " " + text +
                                  ": must be a finite number of at least 0 (X or NAME=X)");
    // A later value for the same name, or for all, replaces the earlier one.
    if (name.empty())
      out.all = *value;
    else
      out.byName[name] = *value;
  }
  return out;
}

}  // namespace korvan::run
