/*
 * Checks how KorvanHWRunner is built from written example packages: option checks, buffer sets per
 * thread, what each perf_mem_trade_off mode allocates up front, the low-mem split of a graph's
 * runs, a runner left without a device context, and errors in a graph's connectivity.
 * HWRunnerInspector exposes the internal state. Messages carry a "file:line: " prefix, so they are
 * compared with endsWith or checked for a leading path.
 */
#include "device/qel_context.hpp"
#include "hw_fixture.hpp"
#include "txn/pellix_qel.hpp"

namespace hw_test {
namespace {

using korvanrt::KorvanHWRunnerImpl;

// More than 8 runtime threads, or a trade-off mode outside performance, balanced and low mem, is
// refused while the runner is built.
TEST(HWRunnerConstruction, OptionErrors) {
  const auto m = example("loopback_nhwc");
  const struct {
    OptionsMap options;
    std::string message;
  } cases[] = {
      {{{"num_of_trelmrt_threads", int32_t{9}}},
       "Number of TRELM Runtime threads (num_of_trelmrt_threads) cannot exceed 8!"},
      {{{"perf_mem_trade_off", std::string("fast")}},
       "Invalid 'perf_mem_trade_off' mode fast specified, set from {performance, balanced, low "
       "mem}"},
  };
  for (const auto& c : cases) {
    const std::string what = messageOf([&] { makeRunner(writtenExamples(), m, c.options); });
    // rfind at position 0 is a starts-with test: the message must begin with the raising source
    // path followed by a colon.
    EXPECT_EQ(what.rfind("korvan_rt/src/KorvanHWRunner:", 0), 0u) << what;
    EXPECT_TRUE(endsWith(what, ": " + c.message)) << what;
  }
}

// With 8 threads in performance mode, each thread has its own input and output buffer set, ready
// right after construction.
TEST(HWRunnerConstruction, EightBufferSetsAreReadyInPerformanceMode) {
  const auto m = example("loopback_two_inputs");
  OptionsMap options{{"num_of_trelmrt_threads", int32_t{8}}};
  auto runner = makeRunner(writtenExamples(), m, options);
  const korvanrt::HWRunnerInspector inspect(*runner);
  EXPECT_EQ(runner->concurrency(), 8u);
  for (size_t t = 0; t < 8; ++t) {
    ASSERT_TRUE(inspect.inputBuffer(t));
    ASSERT_TRUE(inspect.outputBuffer(t));
    // Sub-buffers lie back to back in their set's buffer, in description order.
    EXPECT_EQ(inspect.inputSubBuffers(t)[1].address(),
              inspect.inputSubBuffers(t)[0].address() + inspect.inputSizes()[0]);
  }
  // The queue hands out the sets in ascending order.
  EXPECT_EQ(inspect.idleBufferSets(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Performance allocates weights, spill, I/O and per-thread buffers up front. Balanced allocates
// only the weights, and low mem allocates none of them.
TEST(HWRunnerConstruction, MemoryModesAllocateWhatTheyPromise) {
  const auto m = example("conv_bf16");
  for (const char* mode : {"performance", "balanced", "low mem"}) {
    SCOPED_TRACE(mode);
    OptionsMap options{{"perf_mem_trade_off", std::string(mode)},
                       {"num_of_trelmrt_threads", int32_t{2}}};
    auto runner = makeRunner(writtenExamples(), m, options);
    const korvanrt::HWRunnerInspector inspect(*runner);
    const bool perf = std::string(mode) == "performance";
    EXPECT_EQ(inspect.weightsAllocated(), std::string(mode) != "low mem");
    EXPECT_EQ(inspect.spillAllocated(), perf);
    EXPECT_EQ(inspect.ioAllocated(), perf);
    EXPECT_EQ(static_cast<bool>(inspect.inputBuffer(1)), perf);
    EXPECT_EQ(static_cast<bool>(inspect.weightsBuffer()), std::string(mode) != "low mem");
    if (!perf) {
      // The tensor-handle path needs every buffer up front.
      auto ref = referenceOf(writtenExamples(), m);
      // In the non-performance modes, a reference run fails because the buffers it needs were not
      // made at construction.
      const std::string what = messageOf([&] { expectReferenceOutputs(*runner, m, ref); });
      EXPECT_TRUE(endsWith(what, ": Some QEL BOs were not initialized, cannot continue!")) << what;
    }
  }
}

// In low mem with two threads, the two-op graph's runs split into two chunks of one run each.
TEST(HWRunnerConstruction, LowMemSplitsTheRunsOfAGraphIntoTwoChunks) {
  const auto m = example("graph_two_ops");
  OptionsMap options{{"perf_mem_trade_off", std::string("low mem")},
                     {"num_of_trelmrt_threads", int32_t{2}}};
  auto runner = makeRunner(writtenExamples(), m, options);
  const korvanrt::HWRunnerInspector inspect(*runner);
  EXPECT_EQ(inspect.runChunks(), 2);
  EXPECT_EQ(inspect.runChunkSizes(), (std::vector<int32_t>{1, 1}));
  // Every pipe's runlist is split the same way: two lists of one entry each.
  for (const auto& pipes : runner->impl().transactionRuntime()->pipe_runlists_) {
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].size(), 1u);
    EXPECT_EQ(pipes[1].size(), 1u);
  }
}

// A runner whose device generation is unknown has no context: it is built,
// but refuses every device operation instead of waiting for buffer sets it
// never made. One whose configuration container cannot be opened is refused
// when it is made, naming the container.
TEST(HWRunnerConstruction, RunnerWithoutContextRefusesWork) {
  const auto m = example("loopback_nhwc");
  // A fabpak_path that cannot be opened fails construction, and the message names the path, the
  // option and the partition directory.
  OptionsMap noContainer{{"fabpak_path", std::string("/nonexistent/unified-4x4.fabpak")}};
  EXPECT_TRUE(endsWith(messageOf([&] { makeRunner(writtenExamples(), m, noContainer); }),
                       ": Cannot open the configuration container /nonexistent/unified-4x4.fabpak "
                       "(option fabpak_path) of the partition " +
                           partitionFiles(writtenExamples(), m).dir));
  // The package's container name is a file name beside the partitions, not a
  // path out of the package.
  const Scratch scratch("container_name_outside");
  fs::create_directories(scratch.dir / "pkgs");
  // The package is copied to a scratch area so that its container can be moved and its HSI edited
  // without touching the shared examples.
  fs::copy(writtenExamples() / m.name, scratch.dir / "pkgs" / m.name, fs::copy_options::recursive);
  const auto files = partitionFiles(scratch.dir / "pkgs", m);
  // Moves the container two levels above the partition directory, where "../../outside.fabpak"
  // would reach it if the name were treated as a path.
  fs::rename(files.dir + "/unified-4x4.fabpak", scratch.dir / "outside.fabpak");
  std::string hsi = korvanrt_test::readText(files.hsi);
  // Replacing the first "{" inserts fabpak_name as the first key of the HSI object.
  hsi.replace(hsi.find('{'), 1, R"({"fabpak_name": "../../outside.fabpak",)");
  korvanrt_test::writeText(files.hsi, hsi);
  // The error lists the two places searched, the partition directory and the package directory, so
  // the name is looked up only there.
  EXPECT_TRUE(endsWith(messageOf([&] { makeRunner(scratch.dir / "pkgs", m, {}); }),
                       ": No configuration container ../../outside.fabpak found for the "
                       "partition " +
                           files.dir + ": neither in it nor in " +
                           (scratch.dir / "pkgs" / m.name).string()));
  // Construction says why and how to name a device.
  ::testing::internal::CaptureStdout();
  // An empty device name still builds a runner and prints a warning.
  makeRunner(writtenExamples(), m, {}, "");
  // An unknown device name still builds a runner, but it has no context.
  auto runner = makeRunner(writtenExamples(), m, {}, "unknown-device");
  const std::string warnings = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(warnings.find("WARNING: no device was named (Options::deviceName): the partition 0 "
                          "of " +
                          m.name),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("WARNING: unknown device \"unknown-device\": "), std::string::npos)
      << warnings;
  // The warning names tmk as a device to set in Options::deviceName.
  EXPECT_NE(warnings.find("set Options::deviceName to tmk"), std::string::npos) << warnings;
  const auto ref = referenceOf(writtenExamples(), m);
  // Without a context, every device operation below throws "context not initialized".
  EXPECT_EQ(runner->get_context(), nullptr);
  EXPECT_TRUE(endsWith(messageOf([&] { runner->getDevice(); }), ": context not initialized"));
  EXPECT_TRUE(endsWith(messageOf([&] { runner->getHwContext(); }), ": context not initialized"));
  EXPECT_TRUE(endsWith(messageOf([&] { expectReferenceOutputs(*runner, m, ref); }),
                       ": context not initialized"));
  std::vector<korvanrt::Bf16TensorView> none;
  // The call fails on the missing context even with empty tensor lists.
  EXPECT_TRUE(endsWith(messageOf([&] { runner->executeDevice(none, none, none); }),
                       ": context not initialized"));
  EXPECT_TRUE(endsWith(messageOf([&] { runner->getTensorsFromMemPool("input"); }),
                       ": context not initialized"));
}

// Each case replaces the HSI's connectivity for the two-op graph: an input index of 3 beyond the
// inputs, the unknown buffer name out_0, an output index of 1 beyond the outputs, and a single
// entry for two operators.
TEST(HWRunnerConstruction, GraphConnectivityErrors) {
  const auto m = example("graph_two_ops");
  const struct {
    std::string connectivity;
    std::string message;
  } cases[] = {
      {R"([{"inputs":["ifm_ddr_3"],"outputs":["spill_ddr_0"]},)"
       R"({"inputs":["spill_ddr_0"],"outputs":["ofm_ddr_0"]}])",
       "ERROR!  Connectivity Input Buffer Index above number of input buffers!"},
      {R"([{"inputs":["ifm_ddr_0"],"outputs":["spill_ddr_0"]},)"
       R"({"inputs":["spill_ddr_0"],"outputs":["out_0"]}])",
       "ERROR! Invalid buffer name out_0"},
      {R"([{"inputs":["ifm_ddr_0"],"outputs":["spill_ddr_0"]},)"
       R"({"inputs":["spill_ddr_0"],"outputs":["ofm_ddr_1"]}])",
       "ERROR!  Connectivity Output Buffer Index above number of output buffers!"},
      {R"([{"inputs":["ifm_ddr_0"],"outputs":["spill_ddr_0"]}])",
       "Number of custom ops does not match connectivity in custom_graph_metadata.json!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh scratch package per case keeps one case's edited HSI from reaching the next.
    Scratch scratch;
    korvan::pack::writeModel(m, scratch.dir);
    const auto f = partitionFiles(scratch.dir, m);
    // ordered_json keeps the HSI's key order when it is dumped back, so only connectivity changes.
    auto doc = nlohmann::ordered_json::parse(readText(f.hsi));
    doc["connectivity"] = nlohmann::ordered_json::parse(c.connectivity);
    std::ofstream(f.hsi) << doc.dump();
    const std::string what = messageOf([&] { makeRunner(scratch.dir, m, {}); });
    EXPECT_TRUE(endsWith(what, ": " + c.message)) << what;
  }
}

}  // namespace
}  // namespace hw_test
