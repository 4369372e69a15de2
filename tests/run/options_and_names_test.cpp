// Command-line values: runtime options typed per key, tensor sources, name
// suggestions, the checks of caller tensors against the model and the files
// tensors are written to.

#include <gtest/gtest.h>

#include <qel/fabpak_builder.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "converter_routes.hpp"
#include "name_suggestion.hpp"
#include "output_paths.hpp"
#include "session_options.hpp"
#include "support/scratch_dir.hpp"
#include "tensor_source.hpp"

namespace korvan::run {

using pack::closestName;
namespace {

// Known keys take a fixed type: int32 threads, string rounding_mode, bool use_host_ptr, uint32
// gops and uint64 max_spill_buffer_size. For other keys the text decides: "false" becomes bool,
// "3" becomes int32 and anything else a string. optionsAsText turns values back into text.
TEST(SessionOptions, ValuesTakeTheTypeTheRuntimeReads) {
  const auto options = parseOptions({"num_of_trelmrt_threads=4", "rounding_mode=truncate",
                                     "use_host_ptr=true", "gops=7", "max_spill_buffer_size=4096",
                                     "my_flag=false", "my_count=3", "my_text=abc"});
  EXPECT_EQ(std::any_cast<std::int32_t>(options.at("num_of_trelmrt_threads")), 4);
  EXPECT_EQ(std::any_cast<std::string>(options.at("rounding_mode")), "truncate");
  EXPECT_TRUE(std::any_cast<bool>(options.at("use_host_ptr")));
  EXPECT_EQ(std::any_cast<std::uint32_t>(options.at("gops")), 7u);
  EXPECT_EQ(std::any_cast<std::uint64_t>(options.at("max_spill_buffer_size")), 4096u);
  EXPECT_FALSE(std::any_cast<bool>(options.at("my_flag")));
  EXPECT_EQ(std::any_cast<std::int32_t>(options.at("my_count")), 3);
  EXPECT_EQ(std::any_cast<std::string>(options.at("my_text")), "abc");
  EXPECT_EQ(optionsAsText(options).at("gops"), "7");
}

// The refused values are: a non-number, an empty value, a negative unsigned, a boolean other than
// true or false, an empty key, a missing '=', and a count beyond int32 range.
TEST(SessionOptions, RefusesMalformedValues) {
  for (const char* text :
       {"num_of_trelmrt_threads=four", "num_of_trelmrt_threads=", "gops=-1", "use_host_ptr=yes",
        "=x", "no_equals_sign", "num_of_trelmrt_threads=99999999999"})
    EXPECT_THROW(parseOptions({text}), std::invalid_argument) << text;
}

// A package's tensor names become file names inside the output directory,
// never a path that leaves it.
TEST(OutputFiles, TensorNamesStayInsideTheDirectory) {
  // The file name is the tensor name plus ".npy" inside the directory, so ".." alone becomes the
  // plain file "...npy" rather than a parent reference.
  EXPECT_EQ(tensorFileIn("/out", "ofm_ddr_0", "--output-dir"), "/out/ofm_ddr_0.npy");
  EXPECT_EQ(tensorFileIn("/out", "..", "--output-dir"), "/out/...npy");
  // Names with a separator, an absolute path or an embedded NUL are refused. The string
  // constructor with length 4 keeps the NUL inside the name.
  for (const std::string& name :
       std::vector<std::string>{"../escaped", "/tmp/escaped", "a/b", std::string("a\0/x", 4)})
    EXPECT_THROW(tensorFileIn("/out", name, "--output-dir"), std::invalid_argument) << name;
}

// Values the runtime would quietly take for something else: any runner type
// it does not know runs on the device, a converter container it cannot open
// leaves every tensor on the CPU.
TEST(SessionOptions, RefusesValuesTheRuntimeWouldMistake) {
  namespace fs = std::filesystem;
  const korvanrt_test::ScratchDir scratch("run_options");
  const fs::path container = scratch.dir / "pl-converters.fabpak";
  // The container only needs to exist as a file: its one byte of content is accepted by
  // parseOptions in the case below.
  std::ofstream(container) << "x";
  // This list of known values ends every runner_type refusal, whether or not a suggestion precedes
  // it.
  const std::string known = " (known: hw, ktesim, tvg_be, tvg_mlir)";
  const std::string d = scratch.dir.string();
  const struct {
    std::string text;
    std::string value;  // the value taken, or the message of the refusal
    bool refused;
  } cases[] = {
      {"runner_type=hw", "hw", false},
      {"runner_type=ktesim", "ktesim", false},
      {"runner_type=tvg_be", "tvg_be", false},
      {"runner_type=tvg_mlir", "tvg_mlir", false},
      {"runner_type=ktsim", "unknown runner_type \"ktsim\"; did you mean \"ktesim\"?" + known,
       true},
      {"runner_type=tvg_mlr", "unknown runner_type \"tvg_mlr\"; did you mean \"tvg_mlir\"?" + known,
       true},
      {"runner_type=", "unknown runner_type \"\"" + known, true},
      {"runner_type=device", "unknown runner_type \"device\"" + known, true},
      {"pl_converter_fabpak_path=" + container.string(), container.string(), false},
      {"pl_converter_fabpak_path=" + d + "/pl-converters.fabpk",
       "option pl_converter_fabpak_path: \"" + d + "/pl-converters.fabpk\" does not exist; did " +
           "you mean \"" + container.string() + "\"?",
       true},
      {"pl_converter_fabpak_path=" + d,
       "option pl_converter_fabpak_path: \"" + d + "\" is not a file", true},
      {"pl_converter_fabpak_path=" + d + "/none/x.fabpak",
       "option pl_converter_fabpak_path: \"" + d + "/none/x.fabpak\" does not exist", true},
      {"pl_converter_fabpak_path=", "option pl_converter_fabpak_path: \"\" does not exist", true},
  };
  // A case that parses must not be marked refused, and its single option's text must equal value.
  // A case that throws must be marked refused, and the message must equal value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const auto options = parseOptions({c.text});
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(optionsAsText(options).begin()->second, c.value);
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.what(), c.value);
    }
  }
  // A relative container path is made absolute: the tool may change the
  // working directory (--profile) before the runtime opens it.
  const fs::path previous = fs::current_path();
  // Changing into the scratch directory makes the relative name resolve to the container, and the
  // previous directory is restored right after parsing.
  fs::current_path(scratch.dir);
  const auto relative = parseOptions({"pl_converter_fabpak_path=pl-converters.fabpak"});
  fs::current_path(previous);
  EXPECT_EQ(std::any_cast<std::string>(relative.at("pl_converter_fabpak_path")),
            container.string());
}

// A tensor takes its converter kernel only on the device runner, with a
// container that provides the kernel; the summary says why not otherwise.
TEST(ConverterRoutes, FollowTheRuntimesChoice) {
  namespace fs = std::filesystem;
  const korvanrt_test::ScratchDir scratch("converter_routes");
  // Writes the bytes to a file in the scratch directory and returns its path as a string.
  const auto write = [&](const std::string& name, const std::vector<char>& bytes) {
    std::ofstream(scratch.dir / name, std::ios::binary).write(bytes.data(), bytes.size());
    return (scratch.dir / name).string();
  };
  // One container holds every converter, one holds only the input kernel, and the two-byte file is
  // not a container at all.
  const std::string all =
      write("all.fabpak",
            qel::fabpak_builder(qel::uuid::from_string("00000000-0000-0000-0000-000000000071"))
                .add_pl_converters()
                .build());
  const std::string inputOnly =
      write("input.fabpak",
            qel::fabpak_builder(qel::uuid::from_string("00000000-0000-0000-0000-000000000072"))
                .add_kernel("NCHWFp32ToHCWNCsBf16_PL", "pl")
                .build());
  const std::string broken = write("broken.fabpak", {'n', 'o'});

  // ifm_ddr_1 names no converter kernel, so every case routes it to the CPU with no reason given.
  PartitionInfo partition;
  partition.inputs.resize(2);
  partition.inputs[0].name = "ifm_ddr_0";
  partition.inputs[0].plKernel = "NCHWFp32ToHCWNCsBf16_PL";
  partition.inputs[1].name = "ifm_ddr_1";
  partition.outputs.resize(1);
  partition.outputs[0].name = "ofm_ddr_0";
  partition.outputs[0].plKernel = "HCWNCsBf16ToNCHWFp32_PL";

  using Options = std::map<std::string, std::any>;
  // packageRunner is the runner the package asks for. A runner_type option overrides it, as the
  // simulator case shows, where ktesim replaces hw and sends every tensor to the CPU.
  const struct {
    const char* what;
    Options options;
    std::string packageRunner;
    std::string text;
  } cases[] = {
      {"container",
       {{"pl_converter_fabpak_path", all}},
       "hw",
       "ifm_ddr_0 PL (NCHWFp32ToHCWNCsBf16_PL), ifm_ddr_1 CPU, ofm_ddr_0 PL "
       "(HCWNCsBf16ToNCHWFp32_PL)"},
      {"kernel missing",
       {{"pl_converter_fabpak_path", inputOnly}},
       "hw",
       "ifm_ddr_0 PL (NCHWFp32ToHCWNCsBf16_PL), ifm_ddr_1 CPU, ofm_ddr_0 CPU "
       "(HCWNCsBf16ToNCHWFp32_PL: not in the container)"},
      {"no container",
       {},
       "hw",
       "ifm_ddr_0 CPU (NCHWFp32ToHCWNCsBf16_PL: no converter container), ifm_ddr_1 CPU, "
       "ofm_ddr_0 CPU (HCWNCsBf16ToNCHWFp32_PL: no converter container)"},
      {"simulator",
       {{"pl_converter_fabpak_path", all}, {"runner_type", std::string("ktesim")}},
       "hw",
       "ifm_ddr_0 CPU (NCHWFp32ToHCWNCsBf16_PL: runner ktesim converts on the CPU), ifm_ddr_1 "
       "CPU, ofm_ddr_0 CPU (HCWNCsBf16ToNCHWFp32_PL: runner ktesim converts on the CPU)"},
      {"package's runner",
       {{"pl_converter_fabpak_path", all}},
       "tvg_be",
       "ifm_ddr_0 CPU (NCHWFp32ToHCWNCsBf16_PL: runner tvg_be converts on the CPU), ifm_ddr_1 "
       "CPU, ofm_ddr_0 CPU (HCWNCsBf16ToNCHWFp32_PL: runner tvg_be converts on the CPU)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(routesText(converterRoutes(partition, c.options, c.packageRunner)), c.text);
  }
  // An unreadable container yields no converter for a tensor that has a kernel, and the reason
  // starts with a fixed prefix followed by the read error.
  const auto unreadable = converterRoutes(partition, {{"pl_converter_fabpak_path", broken}}, "hw");
  EXPECT_FALSE(unreadable[0].converter);
  EXPECT_EQ(unreadable[0].why.rfind("container not readable: ", 0), 0u) << unreadable[0].why;

  const auto routes = converterRoutes(partition, {{"pl_converter_fabpak_path", inputOnly}}, "hw");
  // In the JSON form, kernel is null only when the tensor names no kernel. A tensor sent to the
  // CPU still reports the kernel it would have used.
  EXPECT_EQ(routesJson(routes), nlohmann::json::parse(R"([
              {"name": "ifm_ddr_0", "direction": "input", "route": "PL",
               "kernel": "NCHWFp32ToHCWNCsBf16_PL"},
              {"name": "ifm_ddr_1", "direction": "input", "route": "CPU", "kernel": null},
              {"name": "ofm_ddr_0", "direction": "output", "route": "CPU",
               "kernel": "HCWNCsBf16ToNCHWFp32_PL"}])"));
}

// The "name=@path" form reads a file. "name=random" is accepted only when the second argument is
// true. The text is refused without an '=', with an empty name, without '@', or with an empty
// path.
TEST(TensorSources, ParsesFilesAndRandom) {
  const auto file = parseTensorSource("x=@in/a.npy", true);
  EXPECT_EQ(file.name, "x");
  EXPECT_EQ(file.file, "in/a.npy");
  EXPECT_TRUE(parseTensorSource("x=random", true).random);
  for (const char* text : {"x", "=@a.npy", "x=a.npy", "x=@"})
    EXPECT_THROW(parseTensorSource(text, true), std::invalid_argument) << text;
  EXPECT_THROW(parseTensorSource("x=random", false), std::invalid_argument);
}

// findTensor returns the index of the matching name. An unknown name throws a message with the
// closest name and the full known list.
TEST(TensorSources, UnknownNamesSuggestTheClosest) {
  std::vector<TensorInfo> tensors(2);
  tensors[0].name = "ifm_ddr_0";
  tensors[1].name = "ifm_ddr_1";
  EXPECT_EQ(findTensor(tensors, "ifm_ddr_1", "input"), 1u);
  try {
    findTensor(tensors, "ifm_dr_1", "input");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "unknown input \"ifm_dr_1\"; did you mean \"ifm_ddr_1\"? (known: ifm_ddr_0, "
                 "ifm_ddr_1)");
  }
  // A name too far from every candidate gets an empty suggestion.
  EXPECT_EQ(closestName("zzzzzzzz", {"ifm_ddr_0"}), "");
  // Case only: meant however many letters differ.
  EXPECT_EQ(closestName("TMK", {"tmk", "pvk", "Tamsk"}), "tmk");
}

// The result is the batch count, found as the given first extent over the model's: {6, 3, 4} over
// {2, 3, 4} gives 3. A first extent that is zero or not a multiple of 2 is refused, as is any
// other differing extent, rank or element type.
TEST(CallerTensors, ChecksTypeRankExtentsAndBatch) {
  TensorInfo info;
  info.name = "ifm";
  info.cpuDtype = "float";
  info.cpuShape = {2, 3, 4};
  const struct {
    ElementType type;
    std::vector<std::uint64_t> shape;
    std::int64_t batches;  // -1: refused
    const char* message;
  } cases[] = {
      {ElementType::fp32, {2, 3, 4}, 1, ""},
      {ElementType::fp32, {6, 3, 4}, 3, ""},
      {ElementType::fp32,
       {3, 3, 4},
       -1,
       "input ifm: expected float [2, 3, 4], given float [3, 3, 4]: the first extent must be a "
       "positive multiple of 2"},
      {ElementType::fp32, {0, 3, 4}, -1, nullptr},
      {ElementType::fp32,
       {2, 4, 4},
       -1,
       "input ifm: expected float [2, 3, 4], given float [2, 4, 4]: extent 1 differs"},
      {ElementType::fp32,
       {2, 12},
       -1,
       "input ifm: expected float [2, 3, 4], given float [2, 12]: ranks differ"},
      {ElementType::int8,
       {2, 3, 4},
       -1,
       "input ifm: expected float [2, 3, 4], given int8 [2, 3, 4]: element types differ"},
  };
  for (const auto& c : cases) {
    HostTensor t = HostTensor::zeros(c.type, c.shape);
    if (c.batches >= 0) {
      EXPECT_EQ(checkCallerTensor(info, t, "input"), static_cast<std::uint64_t>(c.batches));
      continue;
    }
    try {
      checkCallerTensor(info, t, "input");
      // Reached only when a case that should be refused is accepted, and it reports the shape.
      ADD_FAILURE() << shapeText(c.shape);
    } catch (const std::invalid_argument& e) {
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // bfloat16 tensors come as uint16 patterns and are retagged.
  info.cpuDtype = "bf16";
  HostTensor patterns = HostTensor::zeros(ElementType::uint16, {2, 3, 4});
  EXPECT_EQ(checkCallerTensor(info, patterns, "input"), 1u);
  EXPECT_EQ(patterns.type, ElementType::bf16);
}

}  // namespace
}  // namespace korvan::run
