// Output comparison: tolerances per type, NaN and infinity, error figures
// and the positions of the first mismatches.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "comparison.hpp"

namespace korvan::run {
namespace {

// Builds a zero-filled fp32 tensor of the given shape, then writes each value at its flat index,
// so the values fill the tensor in flat order.
HostTensor floats(std::vector<float> values, std::vector<std::uint64_t> shape) {
  HostTensor t = HostTensor::zeros(ElementType::fp32, std::move(shape));
  for (std::size_t i = 0; i < values.size(); ++i) t.set<float>(i, values[i]);
  return t;
}

// The bf16 tolerances are looser than the fp32 ones in both atol and rtol. Integer and boolean
// types get zero for both, so they must match exactly.
TEST(Comparison, DefaultTolerancesByType) {
  EXPECT_GT(defaultTolerance(ElementType::bf16).rtol, defaultTolerance(ElementType::fp32).rtol);
  EXPECT_GT(defaultTolerance(ElementType::bf16).atol, defaultTolerance(ElementType::fp32).atol);
  for (auto t : {ElementType::int8, ElementType::uint8, ElementType::int16, ElementType::uint16,
                 ElementType::boolean}) {
    EXPECT_EQ(defaultTolerance(t).atol, 0.0);
    EXPECT_EQ(defaultTolerance(t).rtol, 0.0);
  }
}

// When the second argument is true (the fp32 output was computed in bf16), fp32 takes exactly the
// bf16 tolerances. An integer type stays exact whatever that flag says.
TEST(Comparison, FloatOutputsComputedInBf16TakeBf16Tolerances) {
  EXPECT_EQ(defaultTolerance(ElementType::fp32, true).atol,
            defaultTolerance(ElementType::bf16).atol);
  EXPECT_EQ(defaultTolerance(ElementType::fp32, true).rtol,
            defaultTolerance(ElementType::bf16).rtol);
  EXPECT_EQ(defaultTolerance(ElementType::int8, true).atol, 0.0);
}

// Known errors: 0.5 on 4, 0.1 on 10, none elsewhere.
TEST(Comparison, AccuracyFigures) {
  // The tolerance braces are {atol, rtol}. An element passes when |actual - expected| <= atol +
  // rtol * |expected|, so only the 4.5-versus-4 element fails: 0.5 exceeds 0.01 + 0.2.
  const auto r = compareTensors("out", floats({1, 4.5f, -2, 10.1f}, {4}),
                                floats({1, 4, -2, 10}, {4}), {0.01, 0.05});
  EXPECT_EQ(r.mismatches, 1u);  // 0.5 > 0.01 + 0.05 * 4; 0.1 <= 0.01 + 0.05 * 10
  EXPECT_NEAR(r.meanAbsError, (0.5 + 0.1) / 4, 1e-6);
  const double dot = 1 + 4.5 * 4 + 4 + 10.1 * 10;
  EXPECT_NEAR(r.cosineSimilarity,
              dot / std::sqrt((1 + 4.5 * 4.5 + 4 + 10.1 * 10.1) * (1 + 16 + 4 + 100)), 1e-6);
  // passingAtol is the largest error left over at the given rtol: 0.5 - 0.05*4 = 0.3 beats 0.1 -
  // 0.05*10 = -0.4. passingRtol is the largest (error - atol)/|expected|: 0.49/4 beats 0.09/10.
  EXPECT_NEAR(r.passingAtol, 0.5 - 0.05 * 4, 1e-6);    // at rtol 0.05
  EXPECT_NEAR(r.passingRtol, (0.5 - 0.01) / 4, 1e-6);  // at atol 0.01
  // With the figures as tolerances, it passes.
  EXPECT_TRUE(compareTensors("out", floats({1, 4.5f, -2, 10.1f}, {4}), floats({1, 4, -2, 10}, {4}),
                             {r.passingAtol + 1e-6, 0.05})
                  .passed());
  // No rtol helps a miss where 0 is expected, no tolerance a NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // When the expected value is 0, rtol scales nothing, so a 0.5 error at atol 0 can only be
  // covered by an infinite rtol.
  EXPECT_TRUE(
      std::isinf(compareTensors("out", floats({0.5f}, {1}), floats({0}, {1}), {0, 0}).passingRtol));
  // A NaN against a finite 1 fails under any finite tolerance, so both passing figures are
  // infinite.
  const auto n = compareTensors("out", floats({nan, 1}, {2}), floats({1, 1}, {2}), {0, 0});
  EXPECT_TRUE(std::isinf(n.passingAtol));
  EXPECT_TRUE(std::isinf(n.passingRtol));
}

TEST(Comparison, ToleranceOverrides) {
  const auto t = parseToleranceOverrides({"0.5", "out_a=0.25", "out_a=0.125"}, "--atol");
  EXPECT_EQ(t.forOutput("out_a"), 0.125);
  EXPECT_EQ(t.forOutput("out_b"), 0.5);
  EXPECT_FALSE(parseToleranceOverrides({}, "--atol").forOutput("out_a"));
  for (const char* bad : {"-1", "inf", "nan", "x", "1e", "out=", "=1", "out=-0.1"})
    EXPECT_THROW(parseToleranceOverrides({bad}, "--atol"), std::invalid_argument) << bad;
}

// Each case compares two 2x3 tensors. A NaN passes only against a NaN, and an infinity passes only
// against an infinity of the same sign.
TEST(Comparison, CountsMismatchesAndLocatesThem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::vector<float> actual, expected;
    Tolerance tolerance;
    std::uint64_t mismatches;
  } cases[] = {
      {"equal", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {0, 0}, 0},
      {"within atol", {1.05f, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {0.1, 0}, 0},
      {"within rtol", {1, 2, 3, 4, 5, 6.5f}, {1, 2, 3, 4, 5, 6}, {0, 0.1}, 0},
      {"outside both", {1, 2.5f, 3, 4, 5, 7}, {1, 2, 3, 4, 5, 6}, {0.1, 0.1}, 2},
      {"NaN matches NaN only", {nan, 2, 3, 4, 5, nan}, {nan, 2, 3, 4, 5, 6}, {1, 1}, 1},
      {"infinities", {inf, -inf, 3, 4, 5, 6}, {inf, inf, 3, 4, 5, 6}, {1, 1}, 1},
  };
  for (const auto& c : cases) {
    const auto r =
        compareTensors("out", floats(c.actual, {2, 3}), floats(c.expected, {2, 3}), c.tolerance);
    EXPECT_EQ(r.mismatches, c.mismatches) << c.what;
    EXPECT_EQ(r.passed(), c.mismatches == 0) << c.what;
  }
  // With zero tolerances, flat positions 1 and 5 fail. Their absolute errors are 0.5 and 1.0, and
  // their relative errors are 0.5/2 = 0.25 and 1/6, which gives the maxima checked below.
  const auto r = compareTensors("out", floats({1, 2.5f, 3, 4, 5, 7}, {2, 3}),
                                floats({1, 2, 3, 4, 5, 6}, {2, 3}), {0, 0});
  EXPECT_DOUBLE_EQ(r.maxAbsError, 1.0);
  EXPECT_DOUBLE_EQ(r.maxRelError, 0.25);
  EXPECT_DOUBLE_EQ(r.mismatchShare(), 2.0 / 6.0);
  ASSERT_EQ(r.firstMismatches.size(), 2u);
  // Mismatch positions are reported as row-major multi-indices: flat 1 in shape {2, 3} is {0, 1},
  // and flat 5 is {1, 2}.
  EXPECT_EQ(r.firstMismatches[0].index, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(r.firstMismatches[1].index, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(r.firstMismatches[1].actual, 7.0);
}

TEST(Comparison, IntegersAreExactAndBf16IsDecoded) {
  // e is copied from a while a is still all zeros, so the two tensors differ only at element 3.
  HostTensor a = HostTensor::zeros(ElementType::int8, {4}), e = a;
  a.set<std::int8_t>(3, -1);
  EXPECT_EQ(compareTensors("q", a, e, defaultTolerance(ElementType::int8)).mismatches, 1u);

  // bf16 elements are written as raw 16-bit patterns, and the comparison decodes them. The
  // one-step difference passes the default bf16 tolerances but fails exact comparison.
  HostTensor b = HostTensor::zeros(ElementType::bf16, {2}), f = b;
  b.set<std::uint16_t>(0, 0x3f80);  // 1.0
  f.set<std::uint16_t>(0, 0x3f81);  // 1.0078125
  EXPECT_TRUE(compareTensors("b", b, f, defaultTolerance(ElementType::bf16)).passed());
  EXPECT_FALSE(compareTensors("b", b, f, {0, 0}).passed());
}

TEST(Comparison, RefusesDifferentSizes) {
  // Element counts of 2 and 3 are refused before any value is compared, even with the default
  // tolerance {}.
  EXPECT_THROW(compareTensors("o", floats({1, 2}, {2}), floats({1, 2, 3}, {3}), {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace korvan::run
