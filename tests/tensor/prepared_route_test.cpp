// The routes chosen when a model loads give the same bits as the planned
// pipeline run as the reference (scalar converter forms), for every type pair,
// on shapes with vector tails, partial channel blocks and padding.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pipeline_reference.hpp"
#include "tensor/pipeline/conversion.hpp"
#include "tensor/pipeline/prepared_route.hpp"

namespace korvanrt {
namespace {

using client::BF16;
using client::BOOL;
using client::DataType;
using client::FP32;
using client::INT16;
using client::INT8;
using testing::Desc;
using testing::makeParams;
using testing::product;

// A caller and device type pair: the spelled names go into the description, the client types into
// the buffers, and the byte sizes size the sample data and outputs.
struct Pair {
  const char* cpuType;
  const char* hwType;
  DataType cpu, dev;
  size_t cpuBytes, devBytes;
};

const Pair kFloatBf16{"float", "bf16", FP32, BF16, 4, 2};
const Pair kFloatInt8{"float", "int8", FP32, INT8, 4, 1};
const Pair kFloatInt16{"float", "int16", FP32, INT16, 4, 2};
const Pair kBoolInt8{"bool", "int8", BOOL, INT8, 1, 1};
const Pair kInt8Int8{"int8", "int8", INT8, INT8, 1, 1};
const Pair kInt16Int16{"int16", "int16", INT16, INT16, 2, 2};
const Pair kBf16Bf16{"bf16", "bf16", BF16, BF16, 2, 2};

// One description for a type pair, with the route names the preparation must choose for it.
struct Case {
  Pair pair;
  Desc desc;
  // The route expected on the input and on the output side.
  const char* input;
  const char* output;
};

// Bytes of `n` elements a converter can take: floats in a modest range,
// bools as 0/1, everything else as random bits.
std::vector<uint8_t> sample(size_t n, size_t bytes, DataType type, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n * bytes);
  for (size_t i = 0; i < n; ++i) {
    if (type == FP32) {
      // Integers from -2000 to 2000 divided by 7, about ±285.7, mostly with non-zero fractions, so
      // rounding to bf16 or int16 matters.
      const float f = static_cast<float>(static_cast<int>(gen() % 4001) - 2000) / 7.0f;
      std::memcpy(&v[i * 4], &f, 4);
    } else if (type == BOOL) {
      v[i] = static_cast<uint8_t>(gen() & 1);
    } else {
      // int8, int16 and bf16 sources take arbitrary bit patterns, byte by byte.
      for (size_t b = 0; b < bytes; ++b) v[i * bytes + b] = static_cast<uint8_t>(gen());
    }
  }
  return v;
}

const std::vector<Case>& cases() {
  // Built once on first use. Layouts include HCWNC8 and HCWNC4 with partial channel blocks, and
  // widths such as 17 that leave vector tails.
  static const std::vector<Case> all = {
      {kFloatBf16, {"NCHW", {1, 3, 2, 5}, "NCHW", {1, 3, 2, 5}}, "elementwise", "elementwise"},
      {kFloatBf16,
       {"NCHW", {2, 13, 3, 17}, "HCWNC8", {3, 2, 17, 2, 8}},
       "nchw_to_blocked",
       "blocked_to_nchw"},
      {kFloatBf16,
       {"NCHW", {1, 13, 2, 5}, "HCWNC4", {3, 4, 6, 1, 4}},
       "nchw_to_blocked",
       "blocked_to_nchw"},
      {kFloatBf16, {"NCHW", {1, 5, 3, 3}, "NHWC", {1, 4, 4, 8}}, "planned", "planned"},
      {kFloatInt8, {"NCHW", {1, 3, 2, 7}, "NCHW", {1, 3, 2, 7}}, "elementwise", "planned"},
      {kFloatInt8,
       {"NCHW", {2, 13, 3, 17}, "HCWNC8", {3, 2, 17, 2, 8}},
       "planned",
       "blocked_to_nchw"},
      {kFloatInt16, {"NCHW", {1, 3, 2, 2}, "NCHW", {1, 3, 2, 2}}, "elementwise", "planned"},
      {kFloatInt16,
       {"NCHW", {2, 5, 3, 3}, "HCWNC4", {3, 2, 3, 2, 4}},
       "planned",
       "blocked_to_nchw"},
      {kBoolInt8, {"NCHW", {1, 3, 2, 9}, "NCHW", {1, 3, 2, 9}}, "elementwise", "elementwise"},
      {kInt8Int8, {"NCHW", {1, 3, 2, 9}, "NCHW", {1, 3, 2, 9}}, "copy", "copy"},
      {kInt8Int8,
       {"NCHW", {2, 13, 3, 17}, "HCWNC8", {3, 2, 17, 2, 8}},
       "nchw_to_blocked",
       "blocked_to_nchw"},
      {kInt8Int8,
       {"NCHW", {1, 13, 3, 16}, "HCWNC4", {3, 4, 16, 1, 4}},
       "nchw_to_blocked",
       "blocked_to_nchw"},
      {kInt8Int8, {"NCHW", {1, 5, 3, 3}, "HCWNC4", {4, 2, 3, 1, 4}}, "planned", "blocked_to_nchw"},
      {kInt8Int8, {"NHWC", {1, 3, 3, 13}, "HCWNC8", {3, 2, 3, 1, 8}}, "planned", "blocked_to_nhwc"},
      {kInt16Int16, {"NCHW", {1, 3, 3, 5}, "NHWC", {1, 3, 5, 3}}, "planned", "nhwc_to_nchw"},
      {kBf16Bf16, {"NCHW", {1, 4, 2, 2}, "NCHW", {1, 4, 2, 2}}, "copy", "copy"},
      {kBf16Bf16, {"NCHW", {2, 13, 3, 5}, "HCWNC8", {3, 2, 5, 2, 8}}, "planned", "blocked_to_nchw"},
  };
  return all;
}

// Trace label such as "float/bf16 NCHW" plus the two shapes joined by "<->".
std::string describe(const Case& c) {
  return std::string(c.pair.cpuType) + "/" + c.pair.hwType + " " + c.desc.cpuFormat +
         testing::jsonList(c.desc.cpuShape) + " <-> " + c.desc.hwFormat +
         testing::jsonList(c.desc.hwShape);
}

TEST(PreparedRoutes, EveryRouteGivesTheReferenceBits) {
  // Every case runs under both rounding settings, and fast and reference contexts must agree under
  // each one.
  for (const int rounding : {0, 1}) {
    // The two contexts differ only in the last field; `ref` runs the pipeline taken as the
    // reference.
    const ConversionContext fast{rounding, nullptr, false};
    const ConversionContext ref{rounding, nullptr, true};
    for (const Case& c : cases()) {
      SCOPED_TRACE(describe(c) + " rounding " + std::to_string(rounding));
      // A scale of 0.25 and zero point of -3 make the quantizing pairs do real arithmetic.
      const auto params = makeParams(c.desc, c.pair.cpuType, c.pair.hwType, "", 0.25, -3);
      const size_t cpuN = product(c.desc.cpuShape), devN = product(c.desc.hwShape);
      kernel_params_ k;

      const IOParams in = params->getInput(0);
      const PreparedRoute inRoute = prepareInputRoute(in, c.pair.cpu, c.pair.dev, false);
      EXPECT_STREQ(inRoute.name, c.input);
      // With the last argument true, preparation must always fall back to the planned pipeline,
      // whatever the case.
      EXPECT_TRUE(prepareInputRoute(in, c.pair.cpu, c.pair.dev, true).planned());
      auto src = sample(cpuN, c.pair.cpuBytes, c.pair.cpu, 11);
      std::vector<uint8_t> got(devN * c.pair.devBytes), want(got.size());
      // A planned route has no direct function, so it runs through preprocessInput with the fast
      // context; any other route is called directly.
      if (inRoute.planned())
        preprocessInput(fast, HostTensor{src.data(), c.pair.cpu, toShape(c.desc.cpuShape)},
                        HostTensor{got.data(), c.pair.dev, toShape(c.desc.hwShape)}, in, false, k,
                        0);
      else
        inRoute(fast, src.data(), got.data());
      // The reference always goes through the planned pipeline with `ref`, whatever route was
      // prepared.
      preprocessInput(ref, HostTensor{src.data(), c.pair.cpu, toShape(c.desc.cpuShape)},
                      HostTensor{want.data(), c.pair.dev, toShape(c.desc.hwShape)}, in, false, k,
                      0);
      EXPECT_EQ(got, want) << "input";

      const IOParams out = params->getOutput(0);
      const PreparedRoute outRoute = prepareOutputRoute(out, c.pair.dev, c.pair.cpu, false);
      EXPECT_STREQ(outRoute.name, c.output);
      // The output side starts from its own device-side sample (seed 23), not from the input
      // result.
      auto dev = sample(devN, c.pair.devBytes, c.pair.dev, 23);
      std::vector<uint8_t> back(cpuN * c.pair.cpuBytes), backWant(back.size());
      if (outRoute.planned())
        postprocessOutput(fast, HostTensor{dev.data(), c.pair.dev, toShape(c.desc.hwShape)},
                          HostTensor{back.data(), c.pair.cpu, toShape(c.desc.cpuShape)}, out, false,
                          k);
      else
        outRoute(fast, dev.data(), back.data());
      postprocessOutput(ref, HostTensor{dev.data(), c.pair.dev, toShape(c.desc.hwShape)},
                        HostTensor{backWant.data(), c.pair.cpu, toShape(c.desc.cpuShape)}, out,
                        false, k);
      EXPECT_EQ(back, backWant) << "output";
    }
  }
}

// Descriptions the routes cannot serve keep the planned pipeline, which
// raises its own message at the inference.
TEST(PreparedRoutes, DescriptionsTheRoutesCannotServeArePlanned) {
  // Each shape is valid to describe but outside what a prepared route handles, so preparation must
  // fall back to the planned pipeline.
  const std::vector<Desc> descs = {
      {"NCHW", {1, 9, 2, 2}, "HCWNC8", {1, 2, 2, 2, 8}},  // device height below the caller's
      {"NCHW", {2, 8, 2, 2}, "HCWNC8", {2, 1, 2, 3, 8}},  // device batch differs
  };
  for (const Desc& d : descs) {
    const auto params = makeParams(d, "int8", "int8");
    EXPECT_TRUE(prepareInputRoute(params->getInput(0), INT8, INT8, false).planned());
  }
  // A transformation list on an otherwise plain elementwise pair keeps both sides on the planned
  // pipeline.
  const auto list = makeParams({"NCHW", {1, 4, 2, 2}, "NCHW", {1, 4, 2, 2}}, "float", "bf16",
                               ",\"rt_transformations\":[{\"transformation\":\"quantize\"}]");
  EXPECT_TRUE(prepareInputRoute(list->getInput(0), FP32, BF16, false).planned());
  EXPECT_TRUE(prepareOutputRoute(list->getOutput(0), BF16, FP32, false).planned());
}

}  // namespace
}  // namespace korvanrt
