/*
 * Runs the hardware runner on the emulated device and checks that the perf_mem_trade_off modes
 * agree on outputs, that concurrent callers share the buffer sets without mixing results, that
 * count and binding errors are reported, that caller-bound buffers are used in place, how the I/O
 * tensor pool lends and blocks, recovery after an injected device fault, and the buffer dump
 * switched by DUMP_L3_BUFFERS. Tests that change emulator settings call qel::emu::reset
 * afterwards, and tests that set environment variables or the working directory restore them, so
 * nothing carries into later tests. Device-form bfloat16 calls go through ViewCall, whose views
 * cover the whole reference input.
 */
#include <qel/emulator.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hw_fixture.hpp"

namespace hw_test {
namespace {

using korvanrt::bf16_t;
using korvanrt::Bf16TensorView;
namespace reference = korvan::pack::reference;

// Each example runs in every mode, three rounds on the same runner, through executeDevice on
// device-form bfloat16 views. Every mode must reproduce the reference bits.
TEST(HWRunnerExecution, MemoryModesGiveTheSameOutputs) {
  for (const char* name : {"graph_two_ops", "custom_op_copy", "conv_bf16", "loopback_nhwc"}) {
    const auto m = example(name);
    const auto ref = referenceOf(writtenExamples(), m);
    for (const char* mode : {"performance", "balanced", "low mem"}) {
      SCOPED_TRACE(std::string(name) + ", " + mode);
      OptionsMap options{{"perf_mem_trade_off", std::string(mode)},
                         {"num_of_trelmrt_threads", int32_t{2}}};
      auto runner = makeRunner(writtenExamples(), m, options);
      for (int round = 0; round < 3; ++round) {
        ViewCall call(m, ref);
        runner->executeDevice(call.inputs, call.outputs, {});
        call.expectReference(m, ref);
      }
    }
  }
}

// Concurrent tensor-view inferences on two buffer sets, with the graph run
// in two chunks on chunk threads in "low mem": every caller gets its own
// correct outputs.
TEST(HWRunnerExecution, ConcurrentViewInferencesInEveryMode) {
  const auto m = example("graph_two_ops");
  const auto ref = referenceOf(writtenExamples(), m);
  for (const char* mode : {"performance", "balanced", "low mem"}) {
    SCOPED_TRACE(mode);
    OptionsMap options{{"perf_mem_trade_off", std::string(mode)},
                       {"num_of_trelmrt_threads", int32_t{2}}};
    auto runner = makeRunner(writtenExamples(), m, options);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    // Four callers share two buffer sets, so at least two callers are always waiting for a set or
    // running on one another has just returned.
    for (int c = 0; c < 4; ++c)
      callers.emplace_back([&, c] {
        for (int r = 0; r < 5; ++r) {
          // Every element 1 + c in bfloat16; the graph doubles it twice.
          ViewCall call(m, ref);
          // Truncates the float to its top 16 bits to get bfloat16. For c = 1 the value 2.0f has
          // bits 0x40000000, giving 0x4000. Small integers such as 1 to 16 are exact in bfloat16,
          // so truncation loses nothing here.
          const float value = static_cast<float>(1 + c);
          uint32_t bits = 0;
          std::memcpy(&bits, &value, 4);
          for (size_t i = 0; i < call.inputs[0].size(); ++i)
            call.inputs[0].data[i] = static_cast<bf16_t>(bits >> 16);
          runner->executeDevice(call.inputs, call.outputs, {});
          // Doubling twice gives 4 × value; for c = 1 that is 8.0f, bits 0x41000000, bfloat16
          // 0x4100.
          const float expected = 4.0f * value;
          std::memcpy(&bits, &expected, 4);
          for (size_t i = 0; i < call.outputs[0].size(); ++i)
            if (call.outputs[0].data[i] != static_cast<bf16_t>(bits >> 16)) {
              ++failures;
              // Counts at most one failure per round, however many elements differ.
              break;
            }
        }
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// loopback_two_inputs expects two inputs and two outputs. Each call gets one side wrong, and the
// messages are matched by suffix exactly as the runner formats them.
TEST(HWRunnerExecution, CountMismatchMessages) {
  const auto m = example("loopback_two_inputs");
  auto runner = makeRunner(writtenExamples(), m, {});
  // A single one-byte tensor backs every handle, because only the counts matter here.
  HostTensor t = HostTensor::zeros(korvan::pack::ElementType::int8, {1});
  std::vector<ErtTensorType> three, two;
  for (int i = 0; i < 3; ++i) three.push_back(tensorOver(t, "x"));
  for (int i = 0; i < 2; ++i) two.push_back(tensorOver(t, "x"));
  EXPECT_TRUE(endsWith(messageOf([&] { runner->executeDevice(three, two); }),
                       ": Mismatch in number of input tensors. Expected:2 Actual:3"));
  EXPECT_TRUE(endsWith(messageOf([&] { runner->executeDevice(two, three); }),
                       ": Mismatch in number of output tensors. Expected:2Actual:3"));
}

// Device-format tensors bound to buffers of their own: the runner neither
// writes the inputs nor reads the outputs back into host memory.
TEST(HWRunnerExecution, CallerBoundBuffersAreUsedInPlace) {
  const auto m = example("loopback_nhwc");
  const auto ref = referenceOf(writtenExamples(), m);
  auto runner = makeRunner(writtenExamples(), m, {});
  const auto& part = m.partitions.at(0);
  const HostTensor deviceIn = reference::toDevice(part.inputs[0], ref.inputs[0]);
  // The loopback copies input to output, so one size serves both buffers.
  const auto bytes = deviceIn.bytes.size();

  qel::ext::bo inBo(runner->getDevice(), bytes), outBo(runner->getDevice(), bytes);
  inBo.write(deviceIn.bytes.data(), bytes, 0);
  // Sentinel fills: any host write of the inputs or read-back of the outputs would change these
  // bytes.
  std::vector<uint8_t> hostIn(bytes, 0xAB), hostOut(bytes, 0xCD);
  auto bound = [&](const std::string& name, qel::bo& bo, std::vector<uint8_t>& host) {
    TensorMetadataType meta;
    meta.name = name;
    meta.size = bytes;
    meta.dtype = korvanrt::client::BF16;
    ErtTensorType t(meta);
    // The buffer and hasBo mark the tensor as caller-bound. data still points at the sentinel
    // bytes, so the test can see that the runner leaves them alone.
    t.impl->setBo(bo);
    t.hasBo = true;
    t.data = host.data();
    return std::vector<ErtTensorType>{t};
  };
  auto inputs = bound(part.inputs[0].name, inBo, hostIn);
  auto outputs = bound(part.outputs[0].name, outBo, hostOut);
  runner->executeDevice(inputs, outputs);

  // The device read the caller's buffer, not the host bytes behind `data`.
  HostTensor deviceOut = HostTensor::zeros(part.outputs[0].hwType, part.outputs[0].hwShape);
  outBo.read(deviceOut.bytes.data(), bytes, 0);
  EXPECT_EQ(reference::fromDevice(part.outputs[0], deviceOut).bytes, ref.outputs[0].bytes);
  EXPECT_EQ(hostIn, std::vector<uint8_t>(bytes, 0xAB));
  EXPECT_EQ(hostOut, std::vector<uint8_t>(bytes, 0xCD));
  std::vector<uint8_t> inNow(bytes);
  // The input buffer must also come out of the run unchanged.
  inBo.read(inNow.data(), bytes, 0);
  EXPECT_EQ(inNow, deviceIn.bytes);

  // A bound tensor must be the one the description names at its position.
  auto wrong = bound("other", inBo, hostIn);
  EXPECT_TRUE(endsWith(messageOf([&] { runner->executeDevice(wrong, outputs); }),
                       "bound to a buffer of another tensor; expected " + part.inputs[0].name));
}

// The pool lends buffer sets independently of the inferences, so it may copy
// a set's buffer list while an inference binds caller buffers into it; under
// ThreadSanitizer this shows whether that is guarded.
TEST(HWRunnerExecution, PoolLendsWhileInferencesBindCallerBuffers) {
  // Two callers with their own bound buffers run 30 inferences each, while a third thread takes
  // and returns "input" sets from the pool the same number of times. Each round the output must
  // still match the reference.
  const auto m = example("loopback_nhwc");
  const auto ref = referenceOf(writtenExamples(), m);
  const auto& part = m.partitions.at(0);
  OptionsMap options{{"num_of_trelmrt_threads", int32_t{2}}};
  auto runner = makeRunner(writtenExamples(), m, options);
  const HostTensor deviceIn = reference::toDevice(part.inputs[0], ref.inputs[0]);
  const auto bytes = deviceIn.bytes.size();
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  auto caller = [&] {
    qel::ext::bo inBo(runner->getDevice(), bytes), outBo(runner->getDevice(), bytes);
    inBo.write(deviceIn.bytes.data(), bytes, 0);
    auto bound = [&](const std::string& name, qel::bo& bo) {
      TensorMetadataType meta;
      meta.name = name;
      meta.size = bytes;
      meta.dtype = korvanrt::client::BF16;
      ErtTensorType t(meta);
      t.impl->setBo(bo);
      t.hasBo = true;
      return std::vector<ErtTensorType>{t};
    };
    const auto inputs = bound(part.inputs[0].name, inBo);
    const auto outputs = bound(part.outputs[0].name, outBo);
    for (int r = 0; r < kRounds; ++r) {
      runner->executeDevice(inputs, outputs);
      HostTensor out = HostTensor::zeros(part.outputs[0].hwType, part.outputs[0].hwShape);
      outBo.read(out.bytes.data(), bytes, 0);
      if (reference::fromDevice(part.outputs[0], out).bytes != ref.outputs[0].bytes) ++failures;
    }
  };
  std::thread lender([&] {
    for (int r = 0; r < kRounds; ++r) {
      const auto lent = runner->getTensorsFromMemPool("input");
      std::vector<ErtTensorType> handles;
      // Release matches sets by their buffers, so handles with empty metadata and only the buffer
      // set are enough.
      for (const auto& bo : lent) {
        handles.emplace_back(TensorMetadataType{});
        handles.back().impl->setBo(bo);
      }
      runner->releaseTensorsToMemPool(handles);
    }
  });
  std::thread first(caller), second(caller);
  first.join();
  second.join();
  lender.join();
  EXPECT_EQ(failures.load(), 0);
}

// More callers than buffer sets: every caller gets its own correct outputs,
// and callers beyond the number of sets wait for a set to come back.
TEST(HWRunnerExecution, ConcurrentCallersShareTheBufferSets) {
  // Twelve callers on eight buffer sets, twenty rounds each. The int8 loopback copies bytes
  // unchanged, so each output must equal that caller's own input.
  const auto m = example("loopback_int8_hcwnc8");
  const auto ref = referenceOf(writtenExamples(), m);
  const auto& part = m.partitions.at(0);
  OptionsMap options{{"num_of_trelmrt_threads", int32_t{8}}};
  auto runner = makeRunner(writtenExamples(), m, options);
  constexpr int kCallers = 12, kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        // Each caller sends its own values: the input shifted by caller and round.
        HostTensor in = ref.inputs[0];
        // The shift wraps modulo 256. Caller 2 in round 3 adds 2·7 + 3 = 17, so callers mostly
        // send different bytes and a swapped output shows as a mismatch.
        for (auto& b : in.bytes) b = static_cast<uint8_t>(b + c * 7 + r);
        HostTensor out = HostTensor::zeros(part.outputs[0].cpuType, part.outputs[0].cpuShape);
        std::vector<ErtTensorType> inputs{tensorOver(in, part.inputs[0].name)};
        std::vector<ErtTensorType> outputs{tensorOver(out, part.outputs[0].name)};
        runner->execute(inputs, outputs);
        if (out.bytes != in.bytes) ++failures;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Two buffer sets and four emulated engines, with each run delayed 150 ms: the engines are not the
// limit, the sets are. Three callers need at least two delays in sequence, so at least 300 ms.
TEST(HWRunnerExecution, ThirdCallerWaitsForOneOfTwoSets) {
  const auto m = example("loopback_int8_hcwnc8");
  const auto ref = referenceOf(writtenExamples(), m);
  OptionsMap options{{"num_of_trelmrt_threads", int32_t{2}}};
  auto runner = makeRunner(writtenExamples(), m, options);
  qel::emu::set_engines(4);
  qel::emu::set_run_delay(std::chrono::milliseconds(150));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] { expectReferenceOutputs(*runner, m, ref); });
  for (auto& t : callers) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Reset as soon as the time is taken, so the delay and the engine count do not reach later
  // tests.
  qel::emu::reset();
  // Two runs at once on four engines, the third after one of them.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

// No thread count is given, so the runner has a single buffer set. If a failed run kept it, the
// follow-up inference would block instead of succeeding.
TEST(HWRunnerExecution, DeviceFailureReturnsTheBufferSet) {
  const auto m = example("loopback_nhwc");
  const auto ref = referenceOf(writtenExamples(), m);
  for (const char* mode : {"performance", "low mem"}) {
    SCOPED_TRACE(mode);
    OptionsMap options{{"perf_mem_trade_off", std::string(mode)}};
    auto runner = makeRunner(writtenExamples(), m, options);
    // Targets the next run submitted after this point, so this mode's first inference fails with
    // command_state::error.
    qel::emu::set_fault(qel::emu::runs_submitted() + 1, qel::command_state::error);
    std::string what;
    if (std::string(mode) == "performance") {
      what = messageOf([&] { expectReferenceOutputs(*runner, m, ref); });
    } else {
      ViewCall call(m, ref);
      what = messageOf([&] { runner->executeDevice(call.inputs, call.outputs, {}); });
    }
    // The message must begin with the runner's source prefix and name the failed subgraph.
    EXPECT_EQ(what.rfind("korvan_rt/src/KorvanHWRunner:", 0), 0u) << what;
    EXPECT_NE(what.find(": Subgraph loopback_nhwc execution failed: "), std::string::npos) << what;
    // The only buffer set came back: the next inference runs.
    if (std::string(mode) == "performance") {
      expectReferenceOutputs(*runner, m, ref);
    } else {
      ViewCall call(m, ref);
      runner->executeDevice(call.inputs, call.outputs, {});
      call.expectReference(m, ref);
    }
  }
  qel::emu::reset();
}

// With two sets the first two requests get set 0 and then set 1, as the inspector reports them. A
// third request blocks until a lent set comes back.
TEST(HWRunnerExecution, PoolLendsEachSetOnce) {
  const auto m = example("loopback_two_inputs");
  OptionsMap options{{"num_of_trelmrt_threads", int32_t{2}}};
  auto runner = makeRunner(writtenExamples(), m, options);
  const korvanrt::HWRunnerInspector inspect(*runner);
  const auto first = runner->getTensorsFromMemPool("input");
  const auto second = runner->getTensorsFromMemPool("input");
  EXPECT_EQ(first, inspect.inputSubBuffers(0));
  EXPECT_EQ(second, inspect.inputSubBuffers(1));
  // Only "input" (and "output" elsewhere) are known pool types; any other name throws.
  EXPECT_TRUE(endsWith(messageOf([&] { runner->getTensorsFromMemPool("weights"); }),
                       ": Unknown buffer type requested: weights"));

  auto handles = [](const std::vector<qel::bo>& bos) {
    std::vector<ErtTensorType> list;
    for (const auto& bo : bos) {
      list.emplace_back(TensorMetadataType{});
      list.back().impl->setBo(bo);
    }
    return list;
  };
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    runner->getTensorsFromMemPool("input");
    third = true;
  });
  // This only shows that the waiter got no set within 100 ms, not that it could never get one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third.load());
  // Buffers never handed out change nothing.
  runner->releaseTensorsToMemPool(handles(inspect.outputSubBuffers(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third.load());
  // Releasing the first set hands it to the waiter.
  runner->releaseTensorsToMemPool(handles(first));
  waiter.join();
  EXPECT_TRUE(third.load());
  runner->releaseTensorsToMemPool(handles(second));
  // The waiter kept the first set, so the second set is the only one free.
  EXPECT_EQ(runner->getTensorsFromMemPool("input"), second);
}

TEST(HWRunnerExecution, BufferDumpFollowsTheBits) {
  const auto m = example("conv_bf16");
  const auto ref = referenceOf(writtenExamples(), m);
  Scratch scratch;
  const auto cwd = fs::current_path();
  // Dump files land in the current directory, so the test runs from the scratch directory and
  // restores the old directory at the end.
  fs::current_path(scratch.dir);
  for (const char* value : {"6", "0"}) {
    SCOPED_TRACE(value);
    ::setenv("DUMP_L3_BUFFERS", value, 1);
    {
      auto runner = makeRunner(writtenExamples(), m, {});
      expectReferenceOutputs(*runner, m, ref);
      testing::internal::CaptureStdout();
      // Output is captured only around destruction, so the message, and the dump with it, must
      // come when the runner is destroyed.
      runner.reset();
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(printed,
                std::string(value) == "0" ? "" : "Finished Execution and Dumping L3 Buffers...\n");
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(scratch.dir))
      files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    if (std::string(value) == "0") {
      EXPECT_TRUE(files.empty());
    } else {
      // One input sub-buffer and one output buffer are dumped for buffer set 0 of partition 0.
      EXPECT_EQ(files, (std::vector<std::string>{"inputSubBO_conv_bf16_id_0_0_0.bin",
                                                 "outputBO_conv_bf16_id_0_0_0.bin"}));
      // Size first, then the bytes of the output buffer: the expected output.
      const std::string out = readText(scratch.dir / "outputBO_conv_bf16_id_0_0_0.bin");
      uint64_t n = 0;
      // The first 8 bytes hold the byte count in host order, so the file holds 8 more bytes than
      // that count.
      std::memcpy(&n, out.data(), 8);
      EXPECT_EQ(n + 8, out.size());
    }
    // The files are cleared so that the "0" pass starts from an empty directory.
    for (const auto& f : files) fs::remove(scratch.dir / f);
  }
  ::unsetenv("DUMP_L3_BUFFERS");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace hw_test
