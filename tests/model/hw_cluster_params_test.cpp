/*
 * Tests the parsing of a hardware-description JSON into HWClusterParams, fed either as in-memory
 * text (HsiSource::Package or HsiSource::File) or through a KorvanIOReader. Each test builds a
 * document with the support helpers hsiDocument and tensorEntry, constructs HWClusterParams, and
 * then checks either the values it retains or the exact error it reports. Errors come back as
 * exception text, and some cases also print a line to stdout or stderr, which the tests capture
 * and compare. The expected messages name the offending key, its position and the source, which is
 * "korvanrt-hsi.json" for package text, the given path for file text, or the reader's name.
 */
#include "model/hw_cluster_params.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/hsi_builder.hpp"
#include "support/memory_reader.hpp"

namespace korvanrt {
namespace {

using ::korvanrt_test::hsiDocument;
using ::korvanrt_test::MemoryReader;
using ::korvanrt_test::tensorEntry;

// Text is always treated as package-sourced, so error messages are prefixed with
// "korvanrt-hsi.json" rather than a path.
HWClusterParams fromText(const std::string& text, bool profiling = false) {
  return HWClusterParams(text.data(), text.size(), profiling, HsiSource::Package);
}

// Returns the message of any std::exception the constructor throws, or "<accepted>" so a wrongly
// accepted document fails the string comparison instead of passing silently.
std::string errorOf(const std::string& text, HsiSource source = HsiSource::Package,
                    const char* fileName = nullptr) {
  try {
    HWClusterParams params(text.data(), text.size(), false, source, fileName);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<accepted>";
}

// Covers every section at once: two inputs, one output, object-form weights, weightsExtend,
// spills, fabpak_name and an unknown root key, which must be ignored.
TEST(HWClusterParamsTest, RetainsEveryPartOfAValidDescription) {
  std::string text = hsiDocument(
      tensorEntry({{"name", "\"in0\""}, {"zero_point", "200"}}) + "," +
          tensorEntry({{"name", "\"in1\""}, {"zero_point", "-128"}}),
      tensorEntry({{"name", "\"out0\""}, {"zero_point", "127"}}),
      R"("weights":{"layers":[{"name":"w0","offset":0},{"name":"w1","offset":2147483647}]},)"
      R"("weightsExtend":[)" +
          tensorEntry({{"name", "\"wx\""}}) +
          R"(],"spills":{"layers":[{"name":"s0","offset":16,"size":64},{"name":"s1","offset":-8}]},)"
          R"("fabpak_name":"model.fabpak","unknown_root_key":[1,2])");
  HWClusterParams params(text.data(), text.size(), true, HsiSource::Package);
  // Overwriting the source after construction proves every retained name and string was copied out
  // of the buffer; a view into it would now read 'x's.
  text.assign(text.size(), 'x');  // retained parts must not point into the text

  ASSERT_EQ(params.numInputs(), 2u);
  ASSERT_EQ(params.numOutputs(), 1u);
  // Object-form weights ("layers") yield only names and offsets, not tensor entries, so numWeights
  // stays 0 and getWeight(0) below throws.
  EXPECT_EQ(params.numWeights(), 0u);
  ASSERT_EQ(params.numWeightsExtend(), 1u);
  EXPECT_EQ(params.getInput(1).name(), "in1");
  EXPECT_EQ(params.getOutput(0).name(), "out0");
  EXPECT_EQ(params.getWeightExtend(0).name(), "wx");

  // zero points keep their low 8 bits
  EXPECT_EQ(params.getInput(0).getQdqParams().zero_point, -56);
  // 200 keeps its low byte 0xC8, which as int8 is 200 - 256 = -56; -128 and 127 are already in
  // range and pass unchanged, and a missing zero_point gives 0.
  EXPECT_EQ(params.getInput(1).getQdqParams().zero_point, -128);
  EXPECT_EQ(params.getOutput(0).getQdqParams().zero_point, 127);
  EXPECT_EQ(params.getWeightExtend(0).getQdqParams().zero_point, 0);

  EXPECT_EQ(params.weightNames(), (std::vector<std::string>{"w0", "w1"}));
  // 2147483647 is the largest int32 and is kept exactly, the top of the range the offset rule
  // allows.
  EXPECT_EQ(params.weightOffsets(), (std::vector<int64_t>{0, 2147483647}));
  EXPECT_EQ(params.spillNames(), (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(params.spillOffsets(), (std::vector<int64_t>{16, -8}));
  // Only s0 carries a size, so spillSizes holds one entry while spillNames and spillOffsets hold
  // two; the lists are not padded to the same length.
  EXPECT_EQ(params.spillSizes(), (std::vector<int64_t>{64}));
  EXPECT_EQ(params.fabpakName(), "model.fabpak");
  // No tgr_runtime_control is given and profiling is true, so plc_output_mode falls back to 1.
  EXPECT_EQ(params.plcOutputMode(), 1);
  EXPECT_EQ(params.roundingMode(), client::ROUND_NEAREST_EVEN);
  params.setRoundingMode(client::TRUNCATE);
  EXPECT_EQ(params.roundingMode(), client::TRUNCATE);

  EXPECT_THROW(params.getInput(2), std::out_of_range);
  EXPECT_THROW(params.getWeight(0), std::out_of_range);
}

// Each case adds optional root keys to an empty document and checks that every absent part takes
// its default.
TEST(HWClusterParamsTest, OptionalPartsDefault) {
  struct Case {
    std::string extra;
    bool profiling;
    int32_t plcOutputMode;
  };
  // plc_output_mode defaults to 1 with profiling and 0 without, while an explicit value such as 3
  // wins either way. A weightsExtend that is an object rather than an array is accepted and yields
  // no entries.
  const std::vector<Case> cases = {
      {"", false, 0},
      {"", true, 1},
      {R"("tgr_runtime_control":{})", true, 1},
      {R"("tgr_runtime_control":{"plc_output_mode":3})", false, 3},
      {R"("tgr_runtime_control":{"plc_output_mode":3})", true, 3},
      {R"("weights":{},"weightsExtend":{"not":"an array"})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const HWClusterParams params = fromText(hsiDocument("", "", c.extra), c.profiling);
    EXPECT_EQ(params.plcOutputMode(), c.plcOutputMode);
    EXPECT_EQ(params.fabpakName(), "");
    EXPECT_EQ(params.numWeights(), 0u);
    EXPECT_EQ(params.numWeightsExtend(), 0u);
    EXPECT_TRUE(params.weightNames().empty());
    EXPECT_TRUE(params.spillOffsets().empty());
  }
}

// Array-form weights are full tensor entries and count toward numWeights, unlike the object form
// above.
TEST(HWClusterParamsTest, WeightsInArrayFormAreCheckedLikeOutputs) {
  // A weight (like an output) may be smaller on the device than on the CPU.
  const std::string small = tensorEntry({{"cpu_shape", "[4,4]"}, {"hw_shape", "[2]"}});
  // Each weight holds 16 CPU elements and 2 device elements; the size check that rejects this for
  // inputs must accept it for weights and outputs.
  const HWClusterParams params =
      fromText(hsiDocument("", small, "\"weights\":[" + small + "," + small + "]"));
  EXPECT_EQ(params.numWeights(), 2u);
  EXPECT_EQ(params.getWeight(1).hwShape().dims(), std::vector<uint32_t>{2});
}

// Element counts are compared across different shapes: [2,3,4] and [4,6] both hold 24 elements and
// pass, while [23] holds one fewer and fails.
TEST(HWClusterParamsTest, InputHardwareTensorMayNotBeSmallerThanCpuTensor) {
  const std::string equal = tensorEntry({{"cpu_shape", "[2,3,4]"}, {"hw_shape", "[4,6]"}});
  EXPECT_NO_THROW(fromText(hsiDocument(equal, "")));

  const std::string smaller = tensorEntry({{"cpu_shape", "[2,3,4]"}, {"hw_shape", "[23]"}});
  ::testing::internal::CaptureStdout();
  // The smaller tensor sits second, so the stdout report names input 1, showing that the index
  // counts from 0.
  const std::string error = errorOf(hsiDocument(equal + "," + smaller, ""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: Hardware tensor size cannot be smaller than CPU tensor size for input 1\n"
            "    CPU tensor size=24 Hardware tensor size=23\n");
  // The thrown message is generic; the sizes appear only in the stdout report.
  EXPECT_EQ(error, "Invalid input tensor shapes specified in korvanrt-hsi.json for the model");

  // Counts are exact: 2^32 CPU elements do not wrap to 0 and pass for fewer.
  const std::string wrapping = tensorEntry({{"cpu_shape", "[65536,65536]"}, {"hw_shape", "[1]"}});
  ::testing::internal::CaptureStdout();
  // 65536 × 65536 is 4294967296, which a 32-bit count would wrap to 0. The report must show the
  // full 64-bit value and must reject it against 1.
  EXPECT_EQ(errorOf(hsiDocument(wrapping, "")),
            "Invalid input tensor shapes specified in korvanrt-hsi.json for the model");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "CPU tensor size=4294967296 Hardware tensor size=1\n"),
            std::string::npos);
}

// Each case removes keys from one entry and checks which key the single stderr line names. The
// order runs name, scale_factor, cpu_format, cpu_dtype, hw_format, hw_dtype, with inputs checked
// before outputs.
TEST(HWClusterParamsTest, MissingKeysAreReportedInCheckOrder) {
  struct Case {
    std::string text;
    std::string key;
  };
  const std::string ok = tensorEntry();
  // Removing both hw_dtype and cpu_format reports cpu_format, so the check order, not the order of
  // removal, decides which key is named.
  const std::vector<Case> cases = {
      {hsiDocument(tensorEntry({}, {"name"}), ""), "name"},
      {hsiDocument(tensorEntry({}, {"scale_factor"}), ""), "scale_factor"},
      {hsiDocument(ok, tensorEntry({}, {"cpu_dtype"})), "cpu_dtype"},
      {hsiDocument(tensorEntry({}, {"hw_format"}), ""), "hw_format"},
      {hsiDocument(ok, tensorEntry({}, {"hw_dtype"})), "hw_dtype"},
      // several missing: the first in check order wins
      {hsiDocument(tensorEntry({}, {"hw_dtype", "cpu_format"}), ""), "cpu_format"},
      // inputs are checked before outputs
      {hsiDocument(tensorEntry({}, {"hw_dtype"}), tensorEntry({}, {"name"})), "hw_dtype"},
      {hsiDocument("", "", R"("weights":{"layers":[{"name":"w"}]})"), "offset"},
      {hsiDocument("", "", R"("spills":{"layers":[{"offset":0}]})"), "name"},
      {hsiDocument("", "", R"("weightsExtend":[)" + tensorEntry({}, {"scale_factor"}) + "]"),
       "scale_factor"},
  };
  // Each document is parsed twice, once as package text and once through a named reader, to show
  // that only the file name in the stderr line changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf(c.text), "Invalid runtime json");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: " + c.key + " entry missing in korvanrt-hsi.json\n");

    MemoryReader reader(c.text, "/models/0/korvanrt-hsi.json");
    ::testing::internal::CaptureStderr();
    // A reader-sourced missing key throws std::runtime_error, whose message is not checked here,
    // unlike the "Invalid runtime json" of the text path.
    EXPECT_THROW(HWClusterParams(&reader, false), std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: " + c.key + " entry missing in /models/0/korvanrt-hsi.json\n");
  }

  // A reader without a name: no line at all, the same exception.
  MemoryReader anonymous(cases[0].text, nullptr);
  ::testing::internal::CaptureStderr();
  // When the reader has no name, nothing is written to stderr, yet the same exception type is
  // still thrown.
  EXPECT_THROW(HWClusterParams(&anonymous, false), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Each case breaks one structural rule: a wrong JSON type, a shape element outside 0..2147483647,
// a non-integer or out-of-int32 number, or a layers container of the wrong kind.
TEST(HWClusterParamsTest, StructuralFaultsNameTheKeyAndTheFile) {
  struct Case {
    std::string text;
    std::string message;  // after "korvanrt-hsi.json: "
  };
  // The shape rule excludes negatives, fractions, nested arrays and 2147483648, the first value
  // above int32 range.
  const std::string shapeRule = "must be an array of integers in 0..2147483647";
  const std::string int32Rule = "must be an integer in -2147483648..2147483647";
  const std::string ok = tensorEntry();
  // Three extents of 2147483647 give about 9.9e27 elements, far beyond 2^64 bytes, so the message
  // quotes the shape and the tensor's name "t".
  const std::vector<Case> cases = {
      {"[]", "the document must be a JSON object"},
      {R"({"outputs":[]})", "\"inputs\" must be an array"},
      {R"({"inputs":{},"outputs":[]})", "\"inputs\" must be an array"},
      {R"({"inputs":[]})", "\"outputs\" must be an array"},
      {hsiDocument("1", ""), "inputs[0] must be an object"},
      {hsiDocument(ok, "null"), "outputs[0] must be an object"},
      {hsiDocument(tensorEntry({}, {"cpu_shape"}), ""), "\"cpu_shape\" of inputs[0] " + shapeRule},
      {hsiDocument(ok, tensorEntry({{"hw_shape", "\"1x2\""}})),
       "\"hw_shape\" of outputs[0] " + shapeRule},
      {hsiDocument(tensorEntry({{"cpu_shape", "[1,-1]"}}), ""),
       "\"cpu_shape\" of inputs[0] " + shapeRule},
      {hsiDocument(tensorEntry({{"cpu_shape", "[2147483648]"}}), ""),
       "\"cpu_shape\" of inputs[0] " + shapeRule},
      {hsiDocument(tensorEntry({{"hw_shape", "[1.5]"}}), ""),
       "\"hw_shape\" of inputs[0] " + shapeRule},
      {hsiDocument(tensorEntry({{"hw_shape", "[[1]]"}}), ""),
       "\"hw_shape\" of inputs[0] " + shapeRule},
      {hsiDocument(ok, tensorEntry({{"hw_shape", "[2147483647,2147483647,2147483647]"}})),
       "\"hw_shape\" [2147483647, 2147483647, 2147483647] of outputs[0] (\"t\") has too many "
       "elements: their bytes overflow 64 bits"},
      {hsiDocument(tensorEntry({{"name", "5"}}), ""), "\"name\" of inputs[0] must be a string"},
      {hsiDocument(tensorEntry({{"hw_dtype", "null"}}), ""),
       "\"hw_dtype\" of inputs[0] must be a string"},
      {hsiDocument(tensorEntry({{"scale_factor", "\"0.5\""}}), ""),
       "\"scale_factor\" of inputs[0] must be a number"},
      {hsiDocument(tensorEntry({{"zero_point", "1.5"}}), ""),
       "\"zero_point\" of inputs[0] " + int32Rule},
      {hsiDocument(tensorEntry({{"zero_point", "2147483648"}}), ""),
       "\"zero_point\" of inputs[0] " + int32Rule},
      {hsiDocument(tensorEntry({{"pl_converter_kernel", "1"}}), ""),
       "\"pl_converter_kernel\" of inputs[0] must be a string"},
      {hsiDocument("", "", R"("weights":5)"), "\"weights\" must be an array or an object"},
      {hsiDocument("", "", R"("weights":[)" + tensorEntry({{"cpu_dtype", "1"}}) + "]"),
       "\"cpu_dtype\" of weights[0] must be a string"},
      {hsiDocument("", "", R"("weights":{"layers":{}})"),
       "\"layers\" of \"weights\" must be an array"},
      {hsiDocument("", "", R"("weights":{"layers":[7]})"), "weights.layers[0] must be an object"},
      {hsiDocument("", "", R"("weights":{"layers":[{"name":1,"offset":0}]})"),
       "\"name\" of weights.layers[0] must be a string"},
      {hsiDocument("", "", R"("weights":{"layers":[{"name":"w","offset":"0"}]})"),
       "\"offset\" of weights.layers[0] " + int32Rule},
      {hsiDocument("", "", R"("weights":{"layers":[{"name":"w","offset":4294967296}]})"),
       "\"offset\" of weights.layers[0] " + int32Rule},
      {hsiDocument("", "", R"("weightsExtend":[)" + tensorEntry({}, {"hw_shape"}) + "]"),
       "\"hw_shape\" of weightsExtend[0] " + shapeRule},
      {hsiDocument("", "", R"("spills":[])"), "\"spills\" must be an object"},
      {hsiDocument("", "", R"("spills":{})"), "\"layers\" of \"spills\" must be an array"},
      {hsiDocument("", "", R"("spills":{"layers":[{"name":"s","offset":0,"size":1.5}]})"),
       "\"size\" of spills.layers[0] " + int32Rule},
      {hsiDocument("", "", R"("fabpak_name":3)"), "\"fabpak_name\" must be a string"},
      {hsiDocument("", "", R"("tgr_runtime_control":1)"),
       "\"tgr_runtime_control\" must be an object"},
      {hsiDocument("", "", R"("tgr_runtime_control":{"plc_output_mode":"1"})"),
       "\"plc_output_mode\" of \"tgr_runtime_control\" " + int32Rule},
  };
  // With package text the prefix is always "korvanrt-hsi.json: ", whatever file the text came
  // from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(c.text), "korvanrt-hsi.json: " + c.message);
  }
  // With HsiSource::File the prefix becomes the given path instead.
  EXPECT_EQ(errorOf(cases[0].text, HsiSource::File, "/m/korvanrt-hsi.json"),
            "/m/korvanrt-hsi.json: the document must be a JSON object");
}

// Covers empty input, truncation, a trailing comma, comments, two top-level values, single quotes
// and 200000 unclosed brackets. Each must give the same fixed exception text and the same stderr
// line, not a crash.
TEST(HWClusterParamsTest, MalformedTextIsAParseError) {
  const std::vector<std::string> texts = {
      "",
      "{",
      R"({"inputs":[],"outputs":[],})",
      "// note\n{}",
      "{} {}",
      "{'inputs':[]}",
      std::string(200000, '['),  // far deeper than any stack could recurse
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 32));
    ::testing::internal::CaptureStderr();
    try {
      // The 200000-bracket case must fail as a parse error without overflowing the stack.
      fromText(text);
      ADD_FAILURE() << "accepted";
    } catch (const KorvanRTException& e) {
      EXPECT_STREQ(e.what(), "korvan_rt/src/HWClusterParams:401: korvanrt-hsi.json parse error!");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvanrt-hsi.json parse error!\n");
  }

  // The text stops right after the colon, at byte 10, so the parser reports "Invalid value" at
  // offset 10. The reader's name also appears in the exception, which the text path leaves out.
  MemoryReader reader("{\"inputs\":", "part/korvanrt-hsi.json");
  ::testing::internal::CaptureStderr();
  try {
    HWClusterParams params(&reader, false);
    ADD_FAILURE() << "accepted";
  } catch (const KorvanRTException& e) {
    EXPECT_NE(
        std::string(e.what()).find(
            "korvanrt-hsi.json parse error! part/korvanrt-hsi.json: Invalid value. (offset 10)"),
        std::string::npos)
        << e.what();
  }
  ::testing::internal::GetCapturedStderr();
}

// 100000 balanced brackets are valid JSON yet are refused by a depth limit of 256, not by a parse
// error. 200 brackets inside a tensor entry stay under that limit and still parse to one input.
TEST(HWClusterParamsTest, DeepNestingIsRefusedWithoutRecursion) {
  const size_t depth = 100000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(errorOf(hsiDocument(tensorEntry({{"extra", nested}}), "")),
            "korvanrt-hsi.json: the document is nested deeper than 256 levels");
  const std::string shallow = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(fromText(hsiDocument(tensorEntry({{"extra", shallow}}), "")).numInputs(), 1u);
}

TEST(HWClusterParamsTest, ReaderSource) {
  EXPECT_THROW(
      {
        try {
          // A null reader is refused with std::invalid_argument before anything is read; the catch
          // checks the message and then rethrows so EXPECT_THROW still sees the exception.
          HWClusterParams(static_cast<KorvanIOReader*>(nullptr), false);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "KorvanRT HSI JSON path not valid!");
          throw;
        }
      },
      std::invalid_argument);

  MemoryReader reader(hsiDocument(tensorEntry(), ""), "korvanrt-hsi.json");
  const HWClusterParams params(&reader, false);
  EXPECT_EQ(params.numInputs(), 1u);

  // The reader reports a size of -1, which must be rejected with std::runtime_error rather than
  // used as a buffer length.
  struct NegativeSize : MemoryReader {
    NegativeSize() : MemoryReader("{}", "broken.json") {}
    int64_t size() const override { return -1; }
  } negative;
  EXPECT_THROW(HWClusterParams(&negative, false), std::runtime_error);
}

}  // namespace
}  // namespace korvanrt
