// The reference runner's conversions between device tensors and the number
// lists of the reference model, and its refusals.

#include <gmock/gmock.h>

#include <bit>
#include <cstdint>
#include <stdexcept>

#include "tvg_fixture.hpp"

namespace tvg_test {
namespace {

using korvanrt::convertFloatToBfloat16Vec;
using korvanrt::convertToFloatVec;
using korvanrt::writeData;

// Each bfloat16 pattern becomes the upper 16 bits of a float32, so 0x4049 reads as 3.140625 and
// the zero pattern reads as 0.0.
TEST(TVGConversions, Bfloat16InputsReachPythonAsTheirValues) {
  const auto values = convertToFloatVec({0x3F80, 0xBF80, 0x4049, 0}, "bfloat16");
  EXPECT_EQ(values, (std::vector<float>{1.0f, -1.0f, 3.140625f, 0.0f}));
  // Other types pass unchanged.
  EXPECT_EQ(convertToFloatVec({-3.0f, 7.5f}, "float"), (std::vector<float>{-3.0f, 7.5f}));
}

// For a bfloat16 output, convertFloatToBfloat16Vec returns the 16-bit patterns held as float
// values, and writeData stores them into uint16_t slots.
TEST(TVGConversions, Bfloat16OutputsAreTruncatedNotRounded) {
  // 1.01171875 lies halfway between 0x3F81 and 0x3F82: rounding to nearest
  // even would give 0x3F82.
  const auto bits = convertFloatToBfloat16Vec({1.0f, 1.01171875f, -2.0f});
  // The patterns are whole numbers, such as 0xC000 = 49152, and each is exact in a float, so
  // comparing float vectors checks the patterns exactly.
  EXPECT_EQ(bits, (std::vector<float>{0x3F80, 0x3F81, 0xC000}));
  uint16_t out[3] = {};
  // The last argument is the output index; the mismatch message in the length test names it as
  // output_0.
  writeData<uint16_t>(out, bits, 3, 0);
  EXPECT_THAT(out, ::testing::ElementsAre(0x3F80, 0x3F81, 0xC000));
}

// A result of -4 or 4 would mean floor or rounding; -3 and 3 show truncation toward zero.
TEST(TVGConversions, IntegerOutputsAreTruncatedTowardZero) {
  int8_t q[5] = {};
  writeData<int8_t>(q, {-3.7f, 3.7f, 127.0f, -128.0f, 300.0f}, 5, 0);
  // Beyond the range the low 8 bits are kept (300 = 0x12C).
  EXPECT_THAT(q, ::testing::ElementsAre(-3, 3, 127, -128, 44));
  float f[2] = {};
  // Float outputs take the values unchanged, with no truncation.
  writeData<float>(f, {-3.7f, 0.5f}, 2, 0);
  EXPECT_THAT(f, ::testing::ElementsAre(-3.7f, 0.5f));
}

// A list of 99 values for a 100-element output makes writeData print a warning and then throw.
TEST(TVGConversions, AListOfAnotherLengthWarnsAndFails) {
  std::vector<float> out(100, 0.0f);
  // Captured so that the whole warning text can be compared after the throw.
  testing::internal::CaptureStdout();
  try {
    writeData<float>(out.data(), std::vector<float>(99, 1.0f), 100, 0);
    // Reached only if writeData returns instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const korvanrt::KorvanRTException& e) {
    EXPECT_STREQ(e.what(),
                 "korvan_rt/src/KorvanTVGRunner:150: Output size mismatch at output_0, data "
                 "output size is 99, model output size is 100");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: output size set by runner is 100, while the size of data arr from TVG is "
            "99.\n");
  // Every given value is 1.0, so a zero here shows that the size check fails before anything is
  // copied.
  EXPECT_EQ(out[0], 0.0f);
}

// Both views construct without error; the refusal comes only from the functions that read a view's
// element type.
TEST(TVGConversions, Int16AndBoolTensorsAreNotSupported) {
  int16_t s[2] = {};
  bool b[2] = {};
  for (const TVGTensorView& view :
       {TVGTensorView(std::span<int16_t>(s)), TVGTensorView(std::span<bool>(b))}) {
    std::vector<std::string> names;
    // getFeatureMapDataType and write2TensorArray each refuse the view with the same message.
    EXPECT_EQ(korvanrt_test::messageOf([&] { korvanrt::getFeatureMapDataType({view}, names); }),
              "Unsupported tensor type");
    EXPECT_EQ(korvanrt_test::messageOf([&] {
                korvanrt::write2TensorArray({{0, 0}}, {view});
              }),
              "Unsupported tensor type");
  }
}

// The directory name takes "tensor_dims" from tensor_dims.json and "mlir" from the .mlir file,
// then ends with the batch number.
TEST(TVGConversions, OutputDirectoryNames) {
  EXPECT_EQ(korvanrt::tvgOutputDir("/p/0", "tensor_dims.json", 1),
            "/p/0/tvg_output.dir.tensor_dims.batch_1");
  EXPECT_EQ(korvanrt::tvgOutputDir("/p/0", "par.subgraph.dse.mlir", 2),
            "/p/0/tvg_output.dir.mlir.batch_2");
}

// This runner has an empty configuration and no module installed, yet both refusals happen before
// any Python call.
TEST(TVGRunner, RefusesWhatItCannotRun) {
  Partition p;
  auto runner = p.runner("");
  EXPECT_STREQ(korvanrt_test::messageOf([&] { runner->executeDevice({}, {}, {}); }).c_str(),
               "korvan_rt/src/KorvanTVGRunner:744: Not implemented: TVG simulation from "
               "bfloat16, bfloat16 to bfloat16\n");

  // An fp16 device tensor has no view.
  korvanrt::client::TensorMetadataType m;
  // FP16 has no TVGTensorView, so the two-argument executeDevice refuses the input and names fp16.
  m.dtype = korvanrt::client::FP16;
  m.shape = {1, 4};
  std::vector<korvanrt::client::ErtTensorType> inputs(1);
  inputs[0] = korvanrt::client::ErtTensorType(m);
  uint16_t data[4] = {};
  inputs[0].data = data;
  EXPECT_EQ(korvanrt_test::messageOf([&] { runner->executeDevice(inputs, {}); }),
            "korvan_rt/src/KorvanTVGRunner:692: Unsupported input tensor type for TVG "
            "simulation: fp16");

  // The option must be a string.
  OptionsMap wrong;
  // An int32_t value for this option makes the constructor throw; only the end of the message is
  // checked.
  wrong["tvg_python_runtime_cfg"] = 3;
  EXPECT_TRUE(korvanrt_test::endsWith(
      korvanrt_test::messageOf([&] {
        KorvanTVGRunner((p.dir / "korvanrt-hsi.json").string(), p.dir.string(), "tensor_dims.json",
                        "", "tmk", false, wrong);
      }),
      "ERROR during KorvanHWRunner creation: option 'tvg_python_runtime_cfg' must be of type "
      "std::string, given int32_t"));
}

}  // namespace
}  // namespace tvg_test
