// The programmable-logic route of the runner base: converter kernels on the
// emulated programmable-logic device against the CPU routes, and the
// fall-backs when kernels or buffers cannot be made.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "loopback_runner.hpp"
#include "qel/emulator.hpp"
#include "qel/fabpak_builder.hpp"
#include "support/messages.hpp"
#include "support/scratch_dir.hpp"
#include "tensor/quant/number_formats.hpp"

namespace korvanrt {
namespace {

using korvanrt_test::messageOf;

// One tensor of a loopback description on the converter route.
struct PlCase {
  // Name passed to SCOPED_TRACE so a failing expectation shows which case it came from.
  const char* label;
  const char* kernel;  // of the input or the output entry
  // Chooses the side that carries the converter: true puts the converted entry in "outputs" and
  // makes the tests read outputPlEnabled, false puts it in "inputs" and reads inputPlEnabled.
  bool onOutput;
  const char* cpuFormat;
  const char* cpuDtype;
  // Caller-side shape; runOnce sizes its buffers by its element product, e.g. {2, 11, 3, 5} gives
  // 330 elements.
  std::vector<uint32_t> cpuShape;
  const char* hwFormat;
  const char* hwDtype;
  // Device-side shape, written into hw_shape unchanged; for HCWNC layouts it already counts the
  // padded channel block.
  std::vector<uint32_t> hwShape;
};

// Builds the JSON of one entry named "t" with scale 0.25 and zero point 1. Both the input and the
// output entry use this name, so refusal messages can always be searched for "t".
std::string entryText(const PlCase& c, const std::string& kernel) {
  std::string text = "{\"name\":\"t\",\"scale_factor\":0.25,\"zero_point\":1,\"cpu_format\":\"" +
                     std::string(c.cpuFormat) + "\",\"cpu_dtype\":\"" + c.cpuDtype +
                     "\",\"cpu_shape\":" + testing::jsonList(c.cpuShape) + ",\"hw_format\":\"" +
                     c.hwFormat + "\",\"hw_dtype\":\"" + c.hwDtype +
                     "\",\"hw_shape\":" + testing::jsonList(c.hwShape);
  // The key is left out for an empty name, so entryText(c, "") gives the same tensor with no
  // converter, served by the CPU route alone.
  if (!kernel.empty()) text += ",\"pl_converter_kernel\":\"" + kernel + "\"";
  return text + "}";
}

// Any dtype other than "int8" maps to FP32, so "fp32" and the "float" spelling reach the runner as
// the same caller type.
client::DataType callerType(const std::string& dtype) {
  return dtype == "int8" ? client::INT8 : client::FP32;
}

// Each test gets its own scratch directory holding a freshly built converter container. The
// emulator is reset on both SetUp and TearDown, so faults and memory caps never leak from one test
// into the next.
class PlRouteTest : public ::testing::Test {
 protected:
  // Declared before dir_ and container_ because both are initialised from it, and members are
  // initialised in declaration order.
  const korvanrt_test::ScratchDir scratch_{"pl_route_test"};
  const std::filesystem::path dir_ = scratch_.dir;
  const std::string container_ = (dir_ / "converters.fabpak").string();
  // The runner receives this map's address, so the map lives as long as the fixture; every
  // makeRunner call clears and refills it.
  OptionsMap options_;

  // Writes a container holding the programmable-logic converters to container_ before any runner
  // is made, since makeRunner only passes its path along.
  void SetUp() override {
    const auto bytes =
        qel::fabpak_builder(qel::uuid::from_string("5f1c0d2e-7a44-4b8e-9d51-3c2a6e0b8f17"))
            .add_pl_converters()
            .build();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any runner opens it.
    std::ofstream(container_, std::ios::binary).write(bytes.data(), bytes.size());
    qel::emu::reset();
  }
  // Undoes set_memory_capacity and set_fault calls made inside a test.
  void TearDown() override { qel::emu::reset(); }

  // Overwrites one description file per call, so a runner reads the file as it was at its own
  // construction. Without withContainer the option is absent, and the runner keeps every tensor on
  // the CPU routes even when an entry names a kernel.
  std::unique_ptr<LoopbackRunner> makeRunner(const std::string& inputs, const std::string& outputs,
                                             bool withContainer) {
    const auto path = dir_ / "korvanrt-hsi.json";
    std::ofstream(path) << "{\"inputs\":[" << inputs << "],\"outputs\":[" << outputs << "]}";
    options_.clear();
    if (withContainer) options_["pl_converter_fabpak_path"] = container_;
    return std::make_unique<LoopbackRunner>(dir_.string(), path.string(), &options_, false);
  }

  // The runner for `c` with its kernel on the input or the output (the other
  // side in the same layout, on the CPU).
  std::unique_ptr<LoopbackRunner> makeRunner(const PlCase& c, bool withContainer,
                                             const std::string& kernel) {
    // The plain entry repeats the case's layouts, dtypes and shapes, so the unconverted side needs
    // the same conversion on the CPU. For kCases[0] that is NCHW fp32 to HCWNC8 bf16 on both
    // sides.
    const std::string plain = entryText(c, ""), converted = entryText(c, kernel);
    return c.onOutput ? makeRunner(plain, converted, withContainer)
                      : makeRunner(converted, plain, withContainer);
  }
};

// Repeatable test data: (i * 37 % 211) - 105 stays in [-105, 105], which int8 can hold, and takes
// 211 distinct values before repeating. For i = 0, 1, 6 the int values are -105, -68, -94; floats
// scale these by 0.3183.
template <typename T>
std::vector<T> pattern(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, float>)
      v[i] = static_cast<float>(static_cast<int>(i * 37 % 211) - 105) * 0.3183f;
    else
      v[i] = static_cast<T>(static_cast<int>(i * 37 % 211) - 105);
  }
  return v;
}

// Runs `runner` on one caller tensor of the case's CPU shape; returns the
// output and keeps the device input bytes in the runner.
template <typename T>
std::vector<T> runOnce(LoopbackRunner& runner, const PlCase& c) {
  // Every case's caller tensor is dense, so its element count is the product of the CPU shape.
  const size_t n = testing::product(c.cpuShape);
  // The output starts zeroed, so elements the run never writes show up as zeros in the comparison.
  std::vector<T> in = pattern<T>(n), out(n, T{});
  CallerTensors inputs, outputs;
  inputs.add(in.data(), callerType(c.cpuDtype), c.cpuShape);
  outputs.add(out.data(), callerType(c.cpuDtype), c.cpuShape);
  // The output buffer is registered with the CPU shape too, so a whole loopback returns the
  // caller's layout.
  runner.execute(inputs.list, outputs.list);
  return out;
}

// Every converter with a CPU counterpart, on shapes with partial channel
// blocks, widths off the vector lanes and batches above one: the same device
// bytes and the same outputs as the CPU route.
const PlCase kCases[] = {
    {"fp32_nchw_hcwnc8",
     "NCHWFp32ToHCWNCsBf16_PL",
     false,
     "NCHW",
     "fp32",
     {2, 11, 3, 5},
     "HCWNC8",
     "bf16",
     {3, 2, 5, 2, 8}},
    {"fp32_nchw_hcwnc4",
     "NCHWFp32ToHCWNCsBf16_PL",
     false,
     "NCHW",
     "fp32",
     {1, 6, 2, 7},
     "HCWNC4",
     "bf16",
     {2, 2, 7, 1, 4}},
    {"int8_nchw_hcwnc8",
     "NCHWInt8ToHCWNCsInt8_PL",
     false,
     "NCHW",
     "int8",
     {2, 5, 3, 9},
     "HCWNC8",
     "int8",
     {3, 1, 9, 2, 8}},
    {"fp32_to_int8_hcwnc8",
     "NCHWInt8ToHCWNCsInt8_PL",
     false,
     "NCHW",
     "fp32",
     {1, 9, 2, 3},
     "HCWNC8",
     "int8",
     {2, 2, 3, 1, 8}},
    {"bf16_hcwnc8_nchw",
     "HCWNCsBf16ToNCHWFp32_PL",
     true,
     "NCHW",
     "fp32",
     {2, 13, 3, 5},
     "HCWNC8",
     "bf16",
     {3, 2, 5, 2, 8}},
    {"int8_hcwnc4_nchw",
     "HCWNCsInt8ToNCHWInt8_PL",
     true,
     "NCHW",
     "int8",
     {3, 7, 2, 5},
     "HCWNC4",
     "int8",
     {2, 2, 5, 3, 4}},
    {"int8_nhw", "NHWInt8ToNHWInt8_PL", true, "NHW", "int8", {3, 5, 7}, "NHW", "int8", {3, 5, 7}},
    {"bf16_nhw_fp32",
     "NHWBf16ToNHWFp32_PL",
     true,
     "NHW",
     "fp32",
     {2, 3, 9},
     "NHW",
     "bf16",
     {2, 3, 9}},
    // "float" spells the same type as "fp32".
    {"float_spelling",
     "NCHWFp32ToHCWNCsBf16_PL",
     false,
     "NCHW",
     "float",
     {1, 5, 2, 3},
     "HCWNC8",
     "bf16",
     {2, 1, 3, 1, 8}},
    {"bf16_4d_fp32",
     "Bf16ToFp32_PL",
     true,
     "NCHW",
     "fp32",
     {2, 3, 5, 3},
     "NCHW",
     "bf16",
     {2, 3, 5, 3}},
};

// Each case runs twice: a runner without the container (the CPU route) and one with it (the
// converter). Outputs and the recorded device input bytes must match bit for bit.
TEST_F(PlRouteTest, ConvertersGiveTheBitsOfTheCpuRoutes) {
  for (const PlCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // The entry still names the kernel; only the missing container keeps this runner on the CPU.
    auto cpu = makeRunner(c, false, c.kernel);
    auto pl = makeRunner(c, true, c.kernel);
    ASSERT_TRUE(pl->plActive());
    // Index 0 because each description holds a single input and a single output.
    const auto& bits = c.onOutput ? pl->outputPlEnabled() : pl->inputPlEnabled();
    ASSERT_TRUE(bits.at(0));
    // int8 results compare as values. Floats compare with memcmp so that -0 against 0, and NaN
    // payloads, count as differences that == would hide.
    if (std::string(c.cpuDtype) == "int8") {
      EXPECT_EQ(runOnce<int8_t>(*pl, c), runOnce<int8_t>(*cpu, c));
    } else {
      const auto a = runOnce<float>(*pl, c), b = runOnce<float>(*cpu, c);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    }
    // Device input bytes are compared even for output-side cases, where both runners convert the
    // input on the CPU.
    EXPECT_EQ(pl->deviceInputBytes.at(0), cpu->deviceInputBytes.at(0));
  }
}

// The width-blocked layout has no CPU route: against its index map,
// (h, w) to ((w div 4) * H + h) * 4 + w mod 4, the last block zero-filled.
TEST_F(PlRouteTest, WidthBlockedInputsFollowTheirIndexMap) {
  // Runs once with the fp32-to-bf16 kernel and once with the int8 kernel, each checked against the
  // same index map.
  for (const bool int8 : {false, true}) {
    SCOPED_TRACE(int8 ? "int8" : "float");
    // Seven columns need two blocks of four, so the device tensor is {2, 3, 4}: 24 elements for 21
    // inputs. Column w = 7 of each row is padding.
    const uint32_t H = 3, W = 7, blocks = 2;
    const PlCase c{"hw",
                   int8 ? "HWInt8ToWo4HW4Int8_PL" : "HWFp32ToWo4HW4Bf16_PL",
                   false,
                   "HW",
                   int8 ? "int8" : "fp32",
                   {H, W},
                   "Wo4HW4",
                   int8 ? "int8" : "bf16",
                   {blocks, H, 4}};
    // The output side reads the device tensor back unchanged.
    const std::string out = "{\"name\":\"o\",\"cpu_format\":\"HCW\",\"cpu_dtype\":\"" +
                            std::string(c.hwDtype) +
                            "\",\"cpu_shape\":[2,3,4],\"hw_format\":\"HCW\",\"hw_dtype\":\"" +
                            c.hwDtype + "\",\"hw_shape\":[2,3,4],\"scale_factor\":1.0}";
    // The output entry keeps HCW on both sides with the device shape, so `back` receives the
    // converted device buffer as it is.
    auto runner = makeRunner(entryText(c, c.kernel), out, true);
    const size_t n = H * W;
    std::vector<uint8_t> device;
    if (int8) {
      auto in = pattern<int8_t>(n);
      // Sized by the device shape, blocks * H * 4 = 24, not by the 21 caller elements.
      std::vector<int8_t> back(blocks * H * 4);
      CallerTensors inputs, outputs;
      inputs.add(in.data(), client::INT8, {H, W});
      outputs.add(back.data(), client::INT8, {2, 3, 4});
      runner->execute(inputs.list, outputs.list);
      // w runs to blocks * 4 = 8, so the padding column is checked for zeros as well. Example: (h
      // = 1, w = 5) sits at ((1) * 3 + 1) * 4 + 1 = 17 and holds in[12].
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < blocks * 4; ++w)
          EXPECT_EQ(back[((w / 4) * H + h) * 4 + w % 4], w < W ? in[h * W + w] : 0);
    } else {
      auto in = pattern<float>(n);
      // bf16 results are kept as raw 16-bit patterns and compared with bf16FromFloatUnclamped of
      // the matching input.
      std::vector<uint16_t> back(blocks * H * 4);
      CallerTensors inputs, outputs;
      inputs.add(in.data(), client::FP32, {H, W});
      outputs.add(back.data(), client::BF16, {2, 3, 4});
      runner->execute(inputs.list, outputs.list);
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < blocks * 4; ++w)
          EXPECT_EQ(back[((w / 4) * H + h) * 4 + w % 4],
                    w < W ? bf16FromFloatUnclamped(in[h * W + w], 0) : 0);
    }
  }
}

// Without a converter, nothing converts into or out of the width-blocked
// layout on the CPU: the inference fails naming it. Both sides in it is a
// plain array, read back as its corner.
TEST_F(PlRouteTest, WidthBlockedLayoutsHaveNoCpuRoute) {
  // Builds an entry with scale 1.0 and no converter key, so only CPU routes can serve it.
  auto entry = [](const char* name, const char* cpuFormat, const char* cpuDtype,
                  const char* cpuShape, const char* hwFormat, const char* hwDtype,
                  const char* hwShape) {
    return std::string("{\"name\":\"") + name + "\",\"cpu_format\":\"" + cpuFormat +
           "\",\"cpu_dtype\":\"" + cpuDtype + "\",\"cpu_shape\":" + cpuShape + ",\"hw_format\":\"" +
           hwFormat + "\",\"hw_dtype\":\"" + hwDtype + "\",\"hw_shape\":" + hwShape +
           ",\"scale_factor\":1.0}";
  };
  // Both sides in Wo4HW4 bf16 need no conversion; it serves as the harmless opposite side in two
  // of the rows.
  const std::string blockedBf16 =
      entry("t", "Wo4HW4", "bf16", "[2,3,4]", "Wo4HW4", "bf16", "[2,3,4]");
  // One failing description per row: its input and output entries, with the caller types and
  // shapes to register.
  struct Row {
    const char* label;
    std::string input, output;
    client::DataType inType, outType;
    std::vector<uint32_t> inShape, outShape;
  } rows[] = {
      {"float into",
       entry("i", "HW", "fp32", "[3,7]", "Wo4HW4", "bf16", "[2,3,4]"),
       blockedBf16,
       client::FP32,
       client::BF16,
       {3, 7},
       {2, 3, 4}},
      {"int8 into",
       entry("i", "HW", "int8", "[3,7]", "Wo4HW4", "int8", "[2,3,4]"),
       entry("o", "Wo4HW4", "int8", "[2,3,4]", "Wo4HW4", "int8", "[2,3,4]"),
       client::INT8,
       client::INT8,
       {3, 7},
       {2, 3, 4}},
      {"out of",
       blockedBf16,
       entry("o", "HW", "fp32", "[3,7]", "Wo4HW4", "bf16", "[2,3,4]"),
       client::BF16,
       client::FP32,
       {2, 3, 4},
       {3, 7}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    auto runner = makeRunner(r.input, r.output, false);
    // 24 32-bit words (96 bytes) cover every registered buffer here: 21 fp32 or 24 bf16 or int8
    // elements.
    std::vector<uint32_t> in(24, 0x3f803f80u), out(24, 0);  // large enough for any type
    CallerTensors inputs, outputs;
    inputs.add(in.data(), r.inType, r.inShape);
    outputs.add(out.data(), r.outType, r.outShape);
    // The inference, not the runner's construction, is expected to raise the message.
    const std::string message = messageOf([&] { runner->execute(inputs.list, outputs.list); });
    EXPECT_NE(message.find("layout Wo4HW4 has no CPU conversion plan"), std::string::npos)
        << message;
  }
  // Both sides stay in Wo4HW4, so no conversion is needed. The output's CPU shape of [1, 2, 4]
  // holds only 8 elements, and they must be the input's first 8 bytes.
  auto runner =
      makeRunner(entry("i", "Wo4HW4", "int8", "[2,3,4]", "Wo4HW4", "int8", "[2,3,4]"),
                 entry("o", "Wo4HW4", "int8", "[1,2,4]", "Wo4HW4", "int8", "[2,3,4]"), false);
  // Input bytes are their own indices and the output starts at -1, so the expected result is
  // exactly 0..7 and any element left unwritten shows.
  std::vector<int8_t> in(24), out(8, -1);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int8_t>(i);
  CallerTensors inputs, outputs;
  inputs.add(in.data(), client::INT8, {2, 3, 4});
  outputs.add(out.data(), client::INT8, {1, 2, 4});
  runner->execute(inputs.list, outputs.list);
  EXPECT_EQ(out, std::vector<int8_t>(in.begin(), in.begin() + 8));
}

// One input converter on a {1, 3, 8, 8} fp32 tensor. Its buffers hold 192 * 4 = 768 bytes and 512
// bf16 elements of {8, 1, 8, 1, 8}, that is 1024 bytes.
TEST_F(PlRouteTest, EntriesAndTheirBuffers) {
  const PlCase c{"",
                 "NCHWFp32ToHCWNCsBf16_PL",
                 false,
                 "NCHW",
                 "fp32",
                 {1, 3, 8, 8},
                 "HCWNC8",
                 "bf16",
                 {8, 1, 8, 1, 8}};
  auto runner = makeRunner(c, true, c.kernel);
  // The first argument picks the list (0 input, 1 output, as the messages below show), the second
  // the tensor index.
  kernel_params_& entry = runner->get_pl_kernel(0, 0);
  EXPECT_EQ(entry.inBo.size(), 768u);
  EXPECT_EQ(entry.outBo.size(), 1024u);
  EXPECT_EQ(entry.kernel.get_name(), "NCHWFp32ToHCWNCsBf16_PL");
  // The runner already set up index 0 while it was constructed, so a second setup of the same slot
  // is refused.
  EXPECT_EQ(messageOf([&] { runner->init_pl_kernel(c.kernel, 0, 0); }),
            "Invalid index provided. Index already exists.");
  // Only index 0 exists in the input list, so 3 is out of range.
  EXPECT_EQ(messageOf([&] { runner->get_pl_kernel(0, 3); }), "Incorrect index: 3");
  EXPECT_EQ(messageOf([&] { runner->get_pl_kernel_list(2); }), "Invalid pl_kernel_type provided");
  ::testing::internal::CaptureStdout();
  // Only the input carries a kernel, so the output list is empty. The runner also prints this
  // message, which the captured stdout must match exactly.
  EXPECT_EQ(messageOf([&] { runner->get_pl_kernel(1, 0); }), "Output kernel list is empty");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Output kernel list is empty\n");
}

// The entry names a kernel, but with no container option the runner marks nothing for the device
// and builds no kernel entries.
TEST_F(PlRouteTest, WithoutTheOptionNothingIsMade) {
  const PlCase& c = kCases[0];
  auto runner = makeRunner(c, false, c.kernel);
  EXPECT_FALSE(runner->plActive());
  EXPECT_EQ(runner->inputPlEnabled(), std::vector<bool>{false});
  EXPECT_TRUE(runner->get_pl_kernel_list(0).empty());
}

// An entry whose kernel does not convert it (another side, layout, type or
// shape, or a name that is no converter) is refused when the runner is made,
// with or without the converters, naming the tensor, the kernel and both
// layouts.
TEST_F(PlRouteTest, EntriesTheirKernelDoesNotConvertAreRefused) {
  // Each case pairs a real or invented kernel with a side, layout pair, dtype or shape it does not
  // handle. Every case is tried with and without the container.
  const PlCase cases[] = {
      {"bf16 NHWC output",
       "Bf16ToFp32_PL",
       true,
       "NCHW",
       "fp32",
       {1, 3, 2, 5},
       "NHWC",
       "bf16",
       {1, 2, 5, 3}},
      {"unlisted input pair",
       "NCHWFp32ToHCWNCsBf16_PL",
       false,
       "NCHW",
       "fp32",
       {1, 3, 2, 5},
       "NHWC",
       "bf16",
       {1, 2, 5, 3}},
      {"int8 NCHW to NCHW",
       "NCHWInt8ToHCWNCsInt8_PL",
       false,
       "NCHW",
       "int8",
       {1, 3, 2, 5},
       "NCHW",
       "int8",
       {1, 8, 2, 5}},
      {"output kernel on an input",
       "HCWNCsBf16ToNCHWFp32_PL",
       false,
       "NCHW",
       "fp32",
       {1, 9, 2, 3},
       "HCWNC8",
       "bf16",
       {2, 2, 3, 1, 8}},
      {"int16 device type",
       "NCHWFp32ToHCWNCsBf16_PL",
       false,
       "NCHW",
       "fp32",
       {1, 9, 2, 3},
       "HCWNC8",
       "int16",
       {2, 2, 3, 1, 8}},
      {"element-wise of two shapes",
       "NHWBf16ToNHWFp32_PL",
       true,
       "NHW",
       "fp32",
       {2, 3, 8},
       "NHW",
       "bf16",
       {2, 3, 9}},
      {"int8 read-back of another layout",
       "NHWInt8ToNHWInt8_PL",
       true,
       "HCW",
       "int8",
       {2, 3, 8},
       "HCW",
       "int8",
       {2, 3, 8}},
      {"no such converter",
       "NoSuchConverter_PL",
       false,
       "NCHW",
       "fp32",
       {1, 9, 2, 3},
       "HCWNC8",
       "bf16",
       {2, 2, 3, 1, 8}},
  };
  for (const PlCase& c : cases) {
    for (const bool withContainer : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (withContainer ? ", with converters" : ""));
      // The opposite side keeps the CPU layout, type and shape on both ends, so it cannot be the
      // reason the runner is refused.
      const PlCase plain{c.label,    "",          !c.onOutput, c.cpuFormat, c.cpuDtype,
                         c.cpuShape, c.cpuFormat, c.cpuDtype,  c.cpuShape};
      const std::string converted = entryText(c, c.kernel), other = entryText(plain, "");
      std::string message;
      // The returned runner is discarded. If construction does not throw, message stays empty and
      // every find below fails.
      try {
        c.onOutput ? makeRunner(other, converted, withContainer)
                   : makeRunner(converted, other, withContainer);
      } catch (const KorvanRTException& e) {
        message = e.what();
      }
      const std::string side = c.onOutput ? "output \"t\"" : "input \"t\"";
      EXPECT_NE(message.find(side + ": pl_converter_kernel \"" + c.kernel + "\""),
                std::string::npos)
          << message;
      // An unknown kernel has no layouts to name, so only the "not a converter" wording is
      // checked.
      if (std::string(c.kernel) == "NoSuchConverter_PL") {
        EXPECT_NE(message.find("is not a programmable-logic converter"), std::string::npos)
            << message;
        continue;
      }
      // A trailing space is required so a layout is matched as a whole word of the message, not as
      // part of another name.
      for (const char* layout : {c.cpuFormat, c.hwFormat})
        EXPECT_NE(message.find(std::string(layout) + " "), std::string::npos) << message;
      EXPECT_NE(message.find(" does not convert this "), std::string::npos) << message;
    }
  }
}

// A converter asked for a conversion of other element types than its own
// raises an error instead of leaving the destination as it was.
TEST_F(PlRouteTest, AConverterOfOtherTypesRaises) {
  // The runner holds an int8 converter, which is then called directly with fp32 source and bf16
  // destination pointers.
  const PlCase c{"",
                 "NCHWInt8ToHCWNCsInt8_PL",
                 false,
                 "NCHW",
                 "int8",
                 {1, 9, 2, 3},
                 "HCWNC8",
                 "int8",
                 {2, 2, 3, 1, 8}};
  auto runner = makeRunner(c, true, c.kernel);
  // The entry describes the int8 input, while the buffers below carry other types.
  const IOParams entry = runner->getHWClusterParams().getInput(0);
  // 54 = 1 * 9 * 2 * 3 caller elements; the destination has 96 = 2 * 2 * 3 * 1 * 8 device
  // elements.
  std::vector<float> in(54, 1.0f);
  // Filled with a marker value so any write before the error is detected at the end.
  std::vector<uint16_t> out(96, 0x1234);
  EXPECT_NE(messageOf([&] {
              runner->preprocess_input_pl(in.data(), entry, out.data(),
                                          runner->get_pl_kernel(0, 0));
            }).find("does not convert fp32 to bf16"),
            std::string::npos);
  EXPECT_EQ(out, std::vector<uint16_t>(96, 0x1234));
}

// A converter that cannot be set up leaves its tensor on the CPU routes,
// which still convert it right.
TEST_F(PlRouteTest, FallBacksKeepTheCpuRoute) {
  // Every fallback must print its reason while the runner is made, and must still produce the
  // output of a runner without the container.
  const PlCase& c = kCases[0];
  // Containers that exist but cannot be read as one: cut short, a byte
  // changed under the checksum, empty, a directory.
  std::string bytes;
  {
    // Reads back the valid container written by SetUp as the source for the damaged copies.
    std::ifstream file(container_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  // Needs more than 64 bytes so offset 40 exists and the half-length copy is neither empty nor
  // whole.
  ASSERT_GT(bytes.size(), 64u);
  std::string flipped = bytes;
  // XOR with 0x20 flips a single bit at offset 40 and leaves the length unchanged.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x20);
  // Writes `content` under the scratch directory and returns the file's path for the option.
  const auto damaged = [&](const char* name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    return path.string();
  };
  std::filesystem::create_directories(dir_ / "folder.fabpak");
  // A container of converters without the entry's.
  const auto others =
      qel::fabpak_builder(qel::uuid::from_string("6a2d1e3f-8b55-4c9f-ae62-4d3b7f1c9028"))
          .add_kernel("Bf16ToFp32_PL", "pl")
          .build();
  // A valid container that holds only Bf16ToFp32_PL, so loading succeeds but the input's kernel is
  // absent.
  const std::string otherKernels(others.data(), others.size());
  const std::string fallBack = "Running CPU implementation of Converter Kernel.\n";
  // memoryCap of 0 leaves the emulator as it is; any other value caps device memory before the
  // runner is made.
  struct Fallback {
    const char* label;
    std::string container;
    std::string kernel;
    uint64_t memoryCap;
    std::string message;
  } fallbacks[] = {
      {"no container", (dir_ / "missing.fabpak").string(), c.kernel, 0, fallBack},
      {"truncated container", damaged("short.fabpak", bytes.substr(0, bytes.size() / 2)), c.kernel,
       0, fallBack},
      {"checksum mismatch", damaged("flipped.fabpak", flipped), c.kernel, 0, fallBack},
      {"empty container", damaged("empty.fabpak", ""), c.kernel, 0, fallBack},
      {"directory", (dir_ / "folder.fabpak").string(), c.kernel, 0, fallBack},
      {"kernel missing from the container", damaged("other.fabpak", otherKernels), c.kernel, 0,
       "Kernel init failed for kernel: NCHWFp32ToHCWNCsBf16_PL\n"},
      {"no device memory", container_, c.kernel, 1,
       "QEL BO init failed for kernel: NCHWFp32ToHCWNCsBf16_PL\n"},
  };
  // The CPU-only result every fallback runner must reproduce.
  auto reference = makeRunner(c, false, c.kernel);
  const auto expected = runOnce<float>(*reference, c);
  for (const auto& f : fallbacks) {
    SCOPED_TRACE(f.label);
    // A one-byte cap leaves no room for the 768-byte and 1024-byte buffers this case needs.
    if (f.memoryCap != 0) qel::emu::set_memory_capacity(f.memoryCap);
    const std::string path = (dir_ / "korvanrt-hsi.json").string();
    std::ofstream(path) << "{\"inputs\":[" << entryText(c, f.kernel) << "],\"outputs\":["
                        << entryText(c, "") << "]}";
    // A local map used instead of options_; it outlives the runner, which is destroyed first at
    // the end of the iteration.
    OptionsMap options{{"pl_converter_fabpak_path", f.container}};
    ::testing::internal::CaptureStdout();
    // Only construction is captured, so the fallback message must come from setup, not from the
    // later run.
    auto runner = std::make_unique<LoopbackRunner>(dir_.string(), path, &options, false);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Lifts the memory cap once the runner exists, so the next iteration and the run below start
    // from a fresh emulator.
    qel::emu::reset();
    EXPECT_NE(printed.find(f.message), std::string::npos) << printed;
    // Passes either when the device route is off entirely or when the input was not put on it.
    EXPECT_FALSE(runner->plActive() && runner->inputPlEnabled().at(0));
    EXPECT_EQ(runOnce<float>(*runner, c), expected);
  }
}

// A converter run that fails on the device reaches the caller; the next
// inference converts again.
TEST_F(PlRouteTest, DeviceFailureReachesTheCallerAndTheRunnerRecovers) {
  // Checks that one failed device run neither becomes permanent nor leaves stale results behind.
  const PlCase& c = kCases[0];
  auto runner = makeRunner(c, true, c.kernel);
  auto reference = makeRunner(c, false, c.kernel);
  // Makes the next submitted run end in an error state; later runs are not affected.
  qel::emu::set_fault(qel::emu::runs_submitted() + 1, qel::command_state::error);
  EXPECT_THROW(runOnce<float>(*runner, c), std::exception);
  // The next run, on the same runner, must match the CPU runner's output again.
  EXPECT_EQ(runOnce<float>(*runner, c), runOnce<float>(*reference, c));
}

// Concurrent inferences on one runner take turns on the converters and each
// gets its own result.
TEST_F(PlRouteTest, ConcurrentInferencesGetTheirOwnResults) {
  const PlCase c{"",
                 "NCHWFp32ToHCWNCsBf16_PL",
                 false,
                 "NCHW",
                 "fp32",
                 {1, 9, 2, 3},
                 "HCWNC8",
                 "bf16",
                 {2, 2, 3, 1, 8}};
  // The output also converts on the device with the reverse kernel, so each inference uses both
  // converters.
  const std::string out =
      entryText({"", "", true, "NCHW", "fp32", {1, 9, 2, 3}, "HCWNC8", "bf16", {2, 2, 3, 1, 8}},
                "HCWNCsBf16ToNCHWFp32_PL");
  auto runner = makeRunner(entryText(c, c.kernel), out, true);
  ASSERT_TRUE(runner->inputPlEnabled().at(0) && runner->outputPlEnabled().at(0));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads each run 20 inferences on one runner. Each thread builds its own buffers, so only
  // the runner and its converters are shared.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        // Values bfloat16 holds exactly: the loopback gives them back.
        std::vector<float> in(54), back(54);
        // Values run from 0 up to 3 * 50 + 19 + 53 = 222. Every integer below 256 fits bfloat16's
        // 8-bit significand, so an exact round trip is expected.
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(t * 50 + k + i);
        CallerTensors inputs, outputs;
        inputs.add(in.data(), client::FP32, {1, 9, 2, 3});
        outputs.add(back.data(), client::FP32, {1, 9, 2, 3});
        runner->execute(inputs.list, outputs.list);
        // Mismatches are counted in an atomic and checked after the join, instead of asserting
        // inside the threads.
        if (back != in) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvanrt
