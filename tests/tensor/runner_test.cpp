/*
 * Drives the runner through LoopbackRunner, whose device step hands the converted input back as
 * output, so each test can compare caller data after a full host-to-device-to-host trip. Each test
 * writes a one-tensor description file into a scratch directory through makeRunner, fills caller
 * buffers through CallerTensors and calls execute. It then checks the outputs, the device-side
 * pointers, bytes and call counter the loopback records, or the exception text. Options set in
 * options_ reach the runner through a pointer, so a test assigns them first and builds the runner
 * after.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback_runner.hpp"
#include "pipeline_reference.hpp"
#include "profiling/timestamps.hpp"
#include "runner/korvan_runner.hpp"
#include "support/messages.hpp"
#include "support/scratch_dir.hpp"
#include "tensor/quant/number_formats.hpp"

namespace korvanrt {
namespace {

using korvanrt_test::endsWith;
using korvanrt_test::messageOf;

class RunnerTest : public ::testing::Test {
 protected:
  // Each fixture gets its own scratch directory; dir_ is initialised from it, so it must be
  // declared after it, since members initialise in declaration order.
  const korvanrt_test::ScratchDir scratch_{"korvan_runner_test"};
  const std::filesystem::path dir_ = scratch_.dir;
  // Handed to every runner by address in makeRunner; tests assign options here before building a
  // runner so that its constructor reads them.
  OptionsMap options_;

  // Writes the description file with the same entries as inputs and, unless outputs is given, as
  // outputs too, then builds a runner on it. Every call rewrites the same file, so a runner built
  // later sees only the newest description.
  std::unique_ptr<LoopbackRunner> makeRunner(const std::string& entries, bool profiling = false,
                                             const std::string& outputs = "") {
    const auto path = dir_ / "korvanrt-hsi.json";
    std::ofstream(path) << "{\"inputs\":[" << entries << "],\"outputs\":["
                        << (outputs.empty() ? entries : outputs) << "]}";
    return std::make_unique<LoopbackRunner>(dir_.string(), path.string(), &options_, profiling);
  }

  // Builds one tensor entry named t with scale 0.5, zero point 3 and NCHW host layout; the other
  // fields come from the arguments, and extra is pasted just before the closing brace, so it must
  // start with a comma.
  static std::string entry(const std::string& cpuType, const std::string& cpuShape,
                           const std::string& hwFormat, const std::string& hwType,
                           const std::string& hwShape, const std::string& extra = "") {
    return "{\"name\":\"t\",\"scale_factor\":0.5,\"zero_point\":3,\"cpu_format\":\"NCHW\","
           "\"cpu_dtype\":\"" +
           cpuType + "\",\"cpu_shape\":" + cpuShape + ",\"hw_format\":\"" + hwFormat +
           "\",\"hw_dtype\":\"" + hwType + "\",\"hw_shape\":" + hwShape + extra + "}";
  }
};

TEST_F(RunnerTest, LoopbackReproducesCallerData) {
  // Thirteen channels in 8-lane blocks need two blocks (16 lanes), so the device shape [H=3, 2
  // blocks, W=5, N=1, 8] carries three padding lanes per position in the second block.
  auto runner = makeRunner(entry("float", "[1,13,3,5]", "HCWNC8", "bf16", "[3,2,5,1,8]"));
  std::vector<float> in(195), out(195, -1.0f);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(static_cast<int>(i % 101) - 50) / 4.0f;
  CallerTensors inputs, outputs;
  inputs.add(in.data(), client::FP32, {1, 13, 3, 5});
  outputs.add(out.data(), client::FP32, {1, 13, 3, 5});
  runner->execute(inputs.list, outputs.list);
  EXPECT_EQ(out, in);
  EXPECT_EQ(runner->deviceCalls, 1);
  // The device buffer was 4096-byte aligned and zero in the padding lanes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(runner->deviceInputData[0]) % 4096, 0u);
  const auto& dev = runner->deviceInputBytes[0];
  for (size_t h = 0; h < 3; ++h)
    for (size_t w = 0; w < 5; ++w)
      for (size_t lane = 5; lane < 8; ++lane) {
        // Block 1 holds channels 8 to 15, so lanes 5 to 7 are the padding channels 13 to 15; each
        // bf16 element is two bytes, hence the final factor 2. Example: h=0, w=0, lane 5 gives
        // ((0+1)*5+0)*8+5 = 45, byte offset 90.
        const size_t offset = (((h * 2 + 1) * 5 + w) * 8 + lane) * 2;
        // The OR of both bytes is zero only when the whole element is zero.
        EXPECT_EQ(dev[offset] | dev[offset + 1], 0);
      }
}

TEST_F(RunnerTest, QuantizedLoopbackUsesBothNumberRules) {
  // Nine channels again need two blocks; int8 on the device sends every value through quantisation
  // on the way in and dequantisation on the way out, both with the entry's scale 0.5 and zero
  // point 3.
  auto runner = makeRunner(entry("float", "[2,9,2,3]", "HCWNC8", "int8", "[2,2,3,2,8]"));
  std::vector<float> in(108), out(108);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.37f - 20.0f;
  CallerTensors inputs, outputs;
  inputs.add(in.data(), client::FP32, {2, 9, 2, 3});
  outputs.add(out.data(), client::FP32, {2, 9, 2, 3});
  runner->execute(inputs.list, outputs.list);
  for (size_t i = 0; i < in.size(); ++i) {
    // The expectation replays the same two helpers; dequantizeConverter takes the zero point
    // before the scale, the reverse of quantizeValue.
    const int8_t q = quantizeValue<int8_t>(in[i], 0.5, 3);
    ASSERT_EQ(out[i], dequantizeConverter(q, 3, 0.5)) << i;
  }
}

TEST_F(RunnerTest, CountAndElementChecks) {
  auto runner = makeRunner(entry("float", "[1,3,8,9]", "NCHW", "bf16", "[1,3,8,9]"));
  std::vector<float> a(216), b(216);
  CallerTensors two, one, outputs;
  two.add(a.data(), client::FP32, {1, 3, 8, 9});
  two.add(b.data(), client::FP32, {1, 3, 8, 9});
  // This tensor points at the 216-element buffer but claims [1,3,8,8], 192 elements, which the
  // element check below reports.
  one.add(a.data(), client::FP32, {1, 3, 8, 8});
  outputs.add(b.data(), client::FP32, {1, 3, 8, 9});
  EXPECT_TRUE(endsWith(messageOf([&] { runner->execute(two.list, outputs.list); }),
                       ": Received 2 inputs, expected 1"));
  // Here the input count is right and the input size wrong, yet the output count error is
  // reported, so counts are checked before element sizes.
  EXPECT_TRUE(endsWith(messageOf([&] { runner->execute(one.list, two.list); }),
                       ": Received 2 outputs, expected 1"));
  const std::string m = messageOf([&] { runner->execute(one.list, outputs.list); });
  // rfind at position 0 tests for a prefix: the message starts with the source tag.
  EXPECT_EQ(m.rfind("korvan_rt/src/KorvanRunner:", 0), 0u) << m;
  EXPECT_TRUE(endsWith(m, ": Input 0 number of elements mismatch: received 192 expected 216")) << m;
  // None of the rejected calls reached the device step.
  EXPECT_EQ(runner->deviceCalls, 0);
}

TEST_F(RunnerTest, DeviceFormatInputPassesThrough) {
  // Host int8 [1,3,2,2] against device [H=2, 1 block, W=2, N=1, 8]: 32 device elements for 12 host
  // ones.
  auto runner = makeRunner(entry("int8", "[1,3,2,2]", "HCWNC8", "int8", "[2,1,2,1,8]"));
  std::vector<int8_t> dev(32, 7), out(12);
  CallerTensors inputs, outputs, wrong;
  // The final true marks the buffer as already in device layout, so it is given the device shape
  // and handed over as it is.
  inputs.add(dev.data(), client::INT8, {2, 1, 2, 1, 8}, true);
  outputs.add(out.data(), client::INT8, {1, 3, 2, 2});
  runner->execute(inputs.list, outputs.list);
  // The device saw the caller's own pointer, so no staging copy was made.
  EXPECT_EQ(runner->deviceInputData[0], dev.data());
  // Every device byte is 7, so whichever 12 elements the output step keeps, all read 7.
  EXPECT_EQ(out, std::vector<int8_t>(12, 7));
  // Its count is checked against the device shape.
  wrong.add(dev.data(), client::INT8, {1, 3, 2, 2}, true);
  EXPECT_TRUE(endsWith(messageOf([&] { runner->execute(wrong.list, outputs.list); }),
                       "Input 0 number of elements mismatch: received 12 expected 32"));
}

TEST_F(RunnerTest, RejectsUnsupportedTypePairs) {
  auto runner = makeRunner(entry("float", "[1,3,2,2]", "NCHW", "bf16", "[1,3,2,2]"));
  std::vector<float> in(12);
  std::vector<int8_t> out(12);
  CallerTensors inputs, outputs;
  inputs.add(in.data(), client::FP32, {1, 3, 2, 2});
  // float in, int8 out, bf16 on the device: the input side converts, but the output side has no
  // conversion for this pair.
  outputs.add(out.data(), client::INT8, {1, 3, 2, 2});
  try {
    runner->execute(inputs.list, outputs.list);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid input/output type combination for output processing: . Please check "
                 "tensor type compatibility.");
  }
  // The failure comes after the device step, which has already run once.
  EXPECT_EQ(runner->deviceCalls, 1);
  // An input pair without a conversion would leave the device tensor zero.
  CallerTensors int16In;
  std::vector<int16_t> i16(12);
  int16In.add(i16.data(), client::INT16, {1, 3, 2, 2});
  EXPECT_THROW(runner->execute(int16In.list, outputs.list), KorvanRTException);
  // A device type without a buffer format.
  auto bad = makeRunner(entry("float", "[1,3,2,2]", "NCHW", "fp32", "[1,3,2,2]"));
  EXPECT_THROW(bad->execute(inputs.list, outputs.list), KorvanRTException);
}

TEST_F(RunnerTest, RoundingModeOption) {
  const std::string e = entry("float", "[1,1,1,2]", "NCHW", "bf16", "[1,1,1,2]");
  // Stored as std::string; the later int assignment shows the option's type is checked, not
  // converted.
  options_["rounding_mode"] = std::string("truncate");
  auto runner = makeRunner(e);
  EXPECT_EQ(runner->roundingMode(), client::TRUNCATE);
  EXPECT_EQ(runner->getHWClusterParams().roundingMode(), client::TRUNCATE);
  // Truncation reaches the device: 0x3F818000 becomes 0x3F81.
  std::vector<float> in = {bitsToFloat(0x3F818000u), 1.0f}, out(2);
  CallerTensors inputs, outputs;
  inputs.add(in.data(), client::FP32, {1, 1, 1, 2});
  outputs.add(out.data(), client::FP32, {1, 1, 1, 2});
  runner->execute(inputs.list, outputs.list);
  EXPECT_EQ(floatBits(out[0]), 0x3F810000u);
  // The runner's own qdq reads the same mode.
  std::vector<bf16_t> h(2);
  // Default qdq_params with a bf16 destination; getting 0x3F81 again shows qdq follows the
  // runner's mode.
  runner->qdq(TensorView<float>(in.data(), {2}), qdq_params{}, TensorView<bf16_t>(h.data(), {2}));
  EXPECT_EQ(h[0], 0x3F81);

  options_["rounding_mode"] = std::string("nearest");
  // Only the two spellings in the message are accepted; the check runs in the constructor, so
  // makeRunner itself throws.
  EXPECT_EQ(messageOf([&] { makeRunner(e); }),
            "Invalid rounding mode 'nearest', choose from 'round-to-nearest-even' or 'truncate'");
  options_["rounding_mode"] = 1;
  EXPECT_TRUE(endsWith(messageOf([&] { makeRunner(e); }),
                       "ERROR during KorvanHWRunner creation: option 'rounding_mode' must be of "
                       "type std::string, given int32_t"));
}

TEST_F(RunnerTest, ProfilingRecordsRuns) {
  // Host [1,8,2,8] maps to [H=2, 1 block, W=8, N=1, 8]; the block is full, so there is no padding.
  const std::string e = entry("float", "[1,8,2,8]", "HCWNC8", "bf16", "[2,1,8,1,8]");
  std::vector<float> in(128), out(128);
  CallerTensors inputs, outputs;
  inputs.add(in.data(), client::FP32, {1, 8, 2, 8});
  outputs.add(out.data(), client::FP32, {1, 8, 2, 8});
  auto quiet = makeRunner(e, false);
  quiet->execute(inputs.list, outputs.list);
  EXPECT_TRUE(quiet->records().empty());
  auto profiled = makeRunner(e, true);
  profiled->execute(inputs.list, outputs.list);
  profiled->execute(inputs.list, outputs.list);
  // Both runs land in one record keyed by runnerId, and count_ counts the runs.
  ASSERT_EQ(profiled->records().count(profiled->runnerId()), 1u);
  const timestamps* record = profiled->records().at(profiled->runnerId());
  EXPECT_EQ(record->count_, 2);
  // json_[0] holds the run sections; the input stage lists the layout conversion by name and a
  // per-input initialisation step.
  const auto& input = record->json_[0]["Input Quantization and Transformation"][0];
  EXPECT_TRUE(input["sections"].contains("NCHWFp32ToHCWNCsBf16")) << record->json_.dump();
  EXPECT_TRUE(input["sections"].contains("Init input 0"));
  EXPECT_TRUE(record->json_[1].contains("Object Destruction"));
}

TEST_F(RunnerTest, BaseAccessorsAndPool) {
  auto runner = makeRunner(entry("float", "[1,1,1,2]", "NCHW", "bf16", "[1,1,1,2]"));
  EXPECT_EQ(messageOf([&] { runner->getDevice(); }),
            "Device not available in base KorvanRunner implementation");
  EXPECT_EQ(messageOf([&] { runner->getHwContext(); }),
            "HW Context not available in base KorvanRunner implementation");
  // The base runner has no memory-pool entries under the input name and no context.
  EXPECT_TRUE(runner->getTensorsFromMemPool("input").empty());
  EXPECT_EQ(runner->get_context(), nullptr);
}

TEST_F(RunnerTest, CustomOperatorPath) {
  auto runner = makeRunner(entry("float", "[1,2,1,2]", "NCHW", "bf16", "[1,2,1,2]"));
  // Each value is exact in bf16, so whatever rounding applies, the trip may only clear the low 16
  // bits.
  std::vector<float> in = {1.0f, 2.5f, -3.0f, 0.15625f}, out(4);
  client::OpsTensor ti, to;
  ti.data = in.data();
  ti.shape = {1, 2, 1, 2};
  ti.dtype = "float";
  to.data = out.data();
  to.shape = {1, 2, 1, 2};
  to.dtype = "float";
  std::vector<client::ErtIoTypeNew> weights;
  runner->execute(std::vector<client::OpsTensor>{ti}, std::vector<client::OpsTensor>{to}, weights);
  for (size_t i = 0; i < 4; ++i) {
    // A float whose low half is zero is a bf16 value widened back; its high half must equal the
    // input's.
    EXPECT_EQ(floatBits(out[i]) & 0xFFFFu, 0u);
    EXPECT_EQ(floatBits(out[i]) >> 16, floatBits(in[i]) >> 16);
  }
  client::OpsTensor empty = ti;
  // A copy of the valid tensor with its shape cleared is rejected with its own message.
  empty.shape.clear();
  EXPECT_TRUE(endsWith(messageOf([&] {
                         runner->execute(std::vector<client::OpsTensor>{empty},
                                         std::vector<client::OpsTensor>{to}, weights);
                       }),
                       ":     Invalid input tensor shape. Input tensor shape is empty "));
  // The description has no weights, so one default weight entry is one too many.
  weights.resize(1);
  EXPECT_TRUE(endsWith(messageOf([&] {
                         runner->execute(std::vector<client::OpsTensor>{ti},
                                         std::vector<client::OpsTensor>{to}, weights);
                       }),
                       ": Received 1 weights, expected 0"));
}

}  // namespace
}  // namespace korvanrt
