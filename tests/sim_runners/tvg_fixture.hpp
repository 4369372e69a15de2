/*
 * Writes a partition directory with an HSI document that describes one bfloat16 input x and two
 * outputs, y (bfloat16) and q (int8), in that order. A separate module directory is where the
 * runner looks for gen_ifms_and_ofms.py. Partition::runner builds a KorvanTVGRunner over these
 * paths, and its configuration string becomes the ninth argument of the Python function, which the
 * module in kStandInModule reads to choose its answer. The runner can be built before any module
 * is written, so a test can install the module later or write its own. DeviceTensors supplies host
 * buffers that match the HSI shapes, wrapped as TVGTensorView spans.
 */
#pragma once

// A reference runner over a small partition written to a scratch directory
// (one bfloat16 input; a bfloat16 and an int8 output), with a stand-in
// reference module whose answer the runtime configuration picks.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sim_runners/korvan_tvg_runner.hpp"
#include "support/files.hpp"
#include "support/hsi_builder.hpp"
#include "support/messages.hpp"
#include "support/scratch_dir.hpp"

namespace tvg_test {

namespace fs = std::filesystem;
using korvanrt::KorvanTVGRunner;
using korvanrt::OptionsMap;
using korvanrt::TVGTensorView;
using korvanrt_test::hsiDocument;
using korvanrt_test::readText;
using korvanrt_test::tensorEntry;
using korvanrt_test::writeText;

// The stand-in: records its arguments in args.json of the output directory
// and answers by the configuration: "raise", "none", "not_a_list", or
// "values:" followed by the JSON of the lists to return.
inline constexpr const char* kStandInModule = R"(import json, os

def gen_ifms_and_ofms_runner(ir, inputs, in_shapes, out_dir, in_hw, in_cpu, out_hw, out_cpu,
                             cfg, out_shapes):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "args.json"), "w") as f:
        json.dump([ir, inputs, in_shapes, out_dir, in_hw, in_cpu, out_hw, out_cpu, cfg,
                   out_shapes], f)
    if cfg == "raise":
        raise RuntimeError("the reference model failed")
    if cfg == "none":
        return None
    if cfg == "not_a_list":
        return 5
    return json.loads(cfg[len("values:"):])
)";

// dir is the partition directory handed to the runner; moduleDir sits beside it, outside the
// partition.
struct Partition {
  korvanrt_test::ScratchDir scratch{"korvanrt_tvg"};
  fs::path dir = scratch.dir / "0";
  fs::path moduleDir = scratch.dir / "output_generation";

  Partition() {
    fs::create_directories(dir);
    fs::create_directories(moduleDir);
    // The output entries are joined with a comma in the order y then q, which is what output_0 and
    // output_1 in the messages refer to. The shapes [1,4], [1,2] and [1,3] match the lengths of
    // the DeviceTensors arrays, and the module's args.json shows them as in_shapes [[1,4]] and
    // out_shapes [[1,2],[1,3]].
    writeText(dir / "korvanrt-hsi.json", hsiDocument(tensorEntry({{"name", "\"x\""},
                                                                  {"cpu_shape", "[1,4]"},
                                                                  {"cpu_format", "\"NC\""},
                                                                  {"hw_format", "\"NC\""},
                                                                  {"hw_dtype", "\"bf16\""},
                                                                  {"hw_shape", "[1,4]"}}),
                                                     tensorEntry({{"name", "\"y\""},
                                                                  {"cpu_shape", "[1,2]"},
                                                                  {"cpu_format", "\"NC\""},
                                                                  {"hw_format", "\"NC\""},
                                                                  {"hw_dtype", "\"bf16\""},
                                                                  {"hw_shape", "[1,2]"}}) +
                                                         "," +
                                                         tensorEntry({{"name", "\"q\""},
                                                                      {"cpu_dtype", "\"int8\""},
                                                                      {"cpu_shape", "[1,3]"},
                                                                      {"cpu_format", "\"NC\""},
                                                                      {"hw_format", "\"NC\""},
                                                                      {"hw_dtype", "\"int8\""},
                                                                      {"hw_shape", "[1,3]"}})));
  }

  // Tests that check a missing module skip this call; tests that need other behaviour write their
  // own file under the same name.
  void installStandIn() const { writeText(moduleDir / "gen_ifms_and_ofms.py", kStandInModule); }

  // An empty moduleAt falls back to moduleDir; "tmk" and false are passed as they stand.
  std::unique_ptr<KorvanTVGRunner> runner(const std::string& cfg,
                                          const std::string& tvgFile = "tensor_dims.json",
                                          const fs::path& moduleAt = {}) const {
    OptionsMap options;
    // This string reaches the Python function as args[8], for example "raise" or "values:[...]".
    options["tvg_python_runtime_cfg"] = cfg;
    return std::make_unique<KorvanTVGRunner>(
        (dir / "korvanrt-hsi.json").string(), dir.string(), tvgFile,
        (moduleAt.empty() ? moduleDir : moduleAt).string(), "tmk", false, options);
  }
};

// Device tensors of the partition: x (bf16 bit patterns), y (bf16), q (int8).
struct DeviceTensors {
  // These bfloat16 patterns arrive in Python as the values [1.0, 2.0, -1.0, 0.0].
  uint16_t x[4] = {0x3F80, 0x4000, 0xBF80, 0x0000};
  // The outputs are preset to 0xFFFF and 99 so that an output left unwritten after a failed run
  // can be seen.
  uint16_t y[2] = {0xFFFF, 0xFFFF};
  int8_t q[3] = {99, 99, 99};
  // The spans point into this object's own arrays; a copy of DeviceTensors would copy spans that
  // still point at the original arrays.
  std::vector<TVGTensorView> inputs{std::span<uint16_t>(x)};
  std::vector<TVGTensorView> outputs{std::span<uint16_t>(y), std::span<int8_t>(q)};
};

}  // namespace tvg_test
