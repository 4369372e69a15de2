// The description parser names the field of every description it cannot
// represent.

#include <gtest/gtest.h>

#include "model_description.hpp"
#include "package_writer.hpp"

namespace {

using korvan::pack::DescriptionError;
using Json = nlohmann::ordered_json;

// A description the writer accepts. Input and output are float [1,8,2,2] tensors stored as HCWNC8
// bf16 [2,1,2,1,8], which is 2*1*2*1*8 = 32 elements or 64 bytes; that is why the copy moves
// exactly 64 bytes. Each case below changes a single spot in this document.
Json validDescription() {
  return Json::parse(R"({
    "name": "m",
    "partitions": [{
      "inputs": [{"name": "in", "cpu_format": "NCHW", "cpu_dtype": "float", "cpu_shape": [1, 8, 2, 2],
                  "hw_format": "HCWNC8", "hw_dtype": "bf16", "hw_shape": [2, 1, 2, 1, 8]}],
      "outputs": [{"name": "out", "cpu_format": "NCHW", "cpu_dtype": "float", "cpu_shape": [1, 8, 2, 2],
                   "hw_format": "HCWNC8", "hw_dtype": "bf16", "hw_shape": [2, 1, 2, 1, 8]}],
      "weights": [{"name": "w", "dtype": "bf16", "shape": [8, 8], "generator": {"kind": "ramp"}}],
      "program": [{"op": "copy", "dst": "out", "src": "in", "bytes": 64}]
    }]
  })");
}

// The field named by the error a modified description raises when it is
// written.
std::string faultField(const Json& doc) {
  // Both parsing and writing may raise DescriptionError, and either one yields its field. Any
  // other exception type propagates and fails the test.
  try {
    auto model = korvan::pack::parseModelDescription(doc);
    korvan::pack::buildMemoryPackage({model});
  } catch (const DescriptionError& e) {
    return e.field();
  }
  return "(accepted)";
}

TEST(PackDescription, ValidDescriptionIsAccepted) {
  EXPECT_EQ(faultField(validDescription()), "(accepted)");
}

TEST(PackDescription, RejectionsNameTheField) {
  struct Case {
    const char* pointer;
    Json value;
    const char* field;
  };
  // pointer is a JSON pointer into validDescription, value replaces what is there, and field is
  // the dotted path the error must name.
  const std::vector<Case> cases = {
      {"/name", "a/b", "name"},
      {"/name", "", "name"},
      {"/name", "..", "name"},
      {"/name", std::string(129, 'm'), "name"},
      {"/program_form", "object", "program_form"},
      {"/partitions/0/inputs/0/cpu_dtype", "float64", "partitions[0].inputs[0].cpu_dtype"},
      {"/partitions/0/inputs/0/hw_format", "NCHW8", "partitions[0].inputs[0].hw_format"},
      {"/partitions/0/inputs/0/hw_format", "NCHN", "partitions[0].inputs[0].hw_format"},
      {"/partitions/0/inputs/0/hw_shape", Json::array({2, 1, 2, 1}),
       "partitions[0].inputs[0].hw_shape"},
      {"/partitions/0/inputs/0/hw_shape", Json::array({1, 1, 1, 1, 8}),
       "partitions[0].inputs[0].hw_shape"},
      {"/partitions/0/inputs/0/zero_point", 200, "partitions[0].inputs[0].zero_point"},
      {"/partitions/0/outputs/0/name", "in", "partitions[0].outputs[0].name"},
      {"/partitions/0/weights/0/values", Json::array({1, 2}), "partitions[0].weights[0].values"},
      {"/partitions/0/program/0/op", "mul", "partitions[0].program[0].op"},
      {"/partitions/0/program/0/src", "nowhere", "partitions[0].program[0].src"},
      {"/partitions/0/program/0/bytes", 65, "partitions[0].program[0].src"},
      {"/partitions/0/inputs/0/rt_transformations",
       Json::parse(R"([{"transformation": "transpose", "perm": [0, 1]}])"),
       "partitions[0].inputs[0]"},
      {"/partitions/0/program/0",
       Json::parse(R"({"op": "conv1x1_bf16", "dst": "out", "src": "in", "weights": "w",
                       "height": 65536, "width": 65536, "batch": 65536, "in_channels": 65536})"),
       "partitions[0].program[0]"},
      // Misspelled keys are named, not left at their defaults.
      {"/seeed", 3, "seeed"},
      {"/partitions/0/inputs/0/scale", 0.5, "partitions[0].inputs[0].scale"},
      {"/partitions/0/weights/0/generator/sed", 3, "partitions[0].weights[0].generator.sed"},
      {"/partitions/0/program/0/byte", 64, "partitions[0].program[0].byte"},
      {"/partitions/0/program/0/src", Json::parse(R"({"buffer": "in", "ofset": 0})"),
       "partitions[0].program[0].src.ofset"},
      // Entries the runtime refuses: converters that do not convert their
      // tensor or are none, an output larger than its device tensor, an
      // input of another device batch.
      {"/partitions/0/outputs/0/pl_converter_kernel", "Bf16ToFp32_PL",
       "partitions[0].outputs[0].pl_converter_kernel"},
      {"/partitions/0/inputs/0/pl_converter_kernel", "HCWNCsBf16ToNCHWFp32_PL",
       "partitions[0].inputs[0].pl_converter_kernel"},
      {"/partitions/0/inputs/0/pl_converter_kernel", "NCHWInt8ToHCWNCsInt8_PL",
       "partitions[0].inputs[0].pl_converter_kernel"},
      {"/partitions/0/inputs/0/pl_converter_kernel", "Transpose_PL",
       "partitions[0].inputs[0].pl_converter_kernel"},
      {"/partitions/0/outputs/0/cpu_shape", Json::array({1, 8, 3, 2}),
       "partitions[0].outputs[0].hw_shape"},
      {"/partitions/0/inputs/0/hw_shape", Json::array({2, 1, 2, 2, 8}),
       "partitions[0].inputs[0].hw_shape"},
  };
  for (const auto& c : cases) {
    auto doc = validDescription();
    // Assigning through a json_pointer creates any missing key, which is how the misspelled keys
    // get into the document.
    doc[Json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(faultField(doc), c.field) << c.pointer;
  }
}

TEST(PackDescription, FormRestrictionsNameTheField) {
  auto twoInputs = validDescription();
  // With program_form set to elf, a partition with a second input is refused at the inputs list.
  twoInputs["program_form"] = "elf";
  twoInputs["partitions"][0]["inputs"].push_back(twoInputs["partitions"][0]["inputs"][0]);
  twoInputs["partitions"][0]["inputs"][1]["name"] = "in2";
  EXPECT_EQ(faultField(twoInputs), "partitions[0].inputs");

  auto compressedTxn = validDescription();
  // compress_elf is refused when program_form is not set.
  compressedTxn["compress_elf"] = true;
  EXPECT_EQ(faultField(compressedTxn), "compress_elf");

  auto missing = validDescription();
  missing["partitions"][0]["inputs"][0].erase("cpu_format");
  EXPECT_EQ(faultField(missing), "partitions[0].inputs[0].cpu_format");

  // Text that is not complete JSON also raises DescriptionError.
  EXPECT_THROW(korvan::pack::parseModelDescriptionText("{\"name\": "), DescriptionError);

  // The width-blocked layout holds [ceil(W / 4), H, 4].
  auto widthBlocked = validDescription();
  widthBlocked["partitions"][0]["inputs"][0].update(
      Json::parse(R"({"cpu_format": "HW", "cpu_shape": [2, 7], "hw_format": "Wo4HW4",
                      "hw_shape": [2, 2, 4]})"));
  // For [2,7] there are ceil(7/4) = 2 blocks of 4 over H = 2, so hw_shape is [2,2,4]. That is 16
  // bf16 elements or 32 bytes, which the copy must match.
  widthBlocked["partitions"][0]["program"][0]["bytes"] = 32;
  EXPECT_EQ(faultField(widthBlocked), "(accepted)");
  // [1,2,8] holds as many elements, but it is not the [2,2,4] that the layout requires.
  widthBlocked["partitions"][0]["inputs"][0]["hw_shape"] = Json::array({1, 2, 8});
  EXPECT_EQ(faultField(widthBlocked), "partitions[0].inputs[0].hw_shape");
}

}  // namespace
