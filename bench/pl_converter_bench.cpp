// One inference of a 1x64x224x224 float loopback (bfloat16 HCWNC8 on the
// device) through the hardware runner, with its input and output converted
// on the CPU or by the programmable-logic converter kernels. The emulated
// kernels are CPU work too: the figures compare the two implementations,
// and "memcpy_traffic_ratio" puts each against a memcpy moving the same
// bytes (conversions read + write) in the same run.
//
// BM_ConverterKernel times one converter kernel alone on the
// programmable-logic device (device 1): a run started and waited for, on
// wall time since the kernel executes on the device's engine thread. Its
// bytes per second count the bytes the kernel reads plus those it writes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "hw_runner/korvan_hw_runner.hpp"
#include "model_description.hpp"
#include "package_writer.hpp"
#include "partition_plan.hpp"
#include "qel/emulator.hpp"
#include "qel/fabpak_builder.hpp"
#include "qel/qel.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanrt::client::ErtTensorType;
using korvanrt::client::TensorMetadataType;

constexpr uint32_t kN = 1, kC = 64, kH = 224, kW = 224;
constexpr size_t kElements = size_t{kN} * kC * kH * kW;

constexpr const char* kModel = R"({
  "name": "bench_pl",
  "partitions": [{
    "inputs": [{"name": "ifm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "float",
                "cpu_shape": [1, 64, 224, 224], "hw_format": "HCWNC8", "hw_dtype": "bf16",
                "hw_shape": [224, 8, 224, 1, 8], "scale_factor": 1.0,
                "pl_converter_kernel": "NCHWFp32ToHCWNCsBf16_PL"}],
    "outputs": [{"name": "ofm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "float",
                 "cpu_shape": [1, 64, 224, 224], "hw_format": "HCWNC8", "hw_dtype": "bf16",
                 "hw_shape": [224, 8, 224, 1, 8], "scale_factor": 1.0,
                 "pl_converter_kernel": "HCWNCsBf16ToNCHWFp32_PL"}],
    "program": [{"op": "copy", "dst": "ofm_ddr_0", "src": "ifm_ddr_0", "bytes": 6422528}]
  }]
})";

const fs::path& packageRoot() {
  static const fs::path dir = [] {
    static const korvanrt_test::ScratchDir scratch("korvan_pl_bench");
    korvan::pack::writeModel(korvan::pack::parseModelDescriptionText(kModel), scratch.dir);
    return scratch.dir / "bench_pl";
  }();
  return dir;
}

std::unique_ptr<korvanrt::KorvanHWRunner> makeRunner(bool pl, korvanrt::OptionsMap& options) {
  static std::map<std::string, korvanrt::CustomOpFunction> noOps;
  options.clear();
  if (pl) options["pl_converter_fabpak_path"] = (packageRoot() / "pl-converters.fabpak").string();
  const std::string dir = (packageRoot() / "bench_pl" / "0").string();
  return std::make_unique<korvanrt::KorvanHWRunner>(dir + "/korvanrt-hsi.json", dir, "bench_pl", 0u,
                                                    "", dir + "/wts32.bin", "tmk", false, false,
                                                    options, noOps);
}

ErtTensorType tensor(std::vector<float>& values) {
  TensorMetadataType m;
  m.size = values.size() * sizeof(float);
  m.dtype = korvanrt::client::FP32;
  m.shape = {kN, kC, kH, kW};
  ErtTensorType t(m);
  t.data = values.data();
  return t;
}

// memcpy of `bytes` read + written, in pieces of half that size each way.
double memcpySeconds(size_t bytes) {
  std::vector<char> a(bytes / 2, 1), b(bytes / 2);
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 5; ++k) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 5;
}

void BM_Inference(benchmark::State& state) {
  const bool pl = state.range(0) != 0;
  korvanrt::OptionsMap options;
  auto runner = makeRunner(pl, options);
  if (runner->plActive() != pl) {
    state.SkipWithError("the converter route is not what was asked");
    return;
  }
  std::vector<float> in(kElements), out(kElements);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 1000) * 0.25f;
  std::vector<ErtTensorType> inputs{tensor(in)}, outputs{tensor(out)};
  for (auto _ : state) runner->execute(inputs, outputs);
  // Conversions: the float input read and bfloat16 written, then back.
  const size_t traffic = 2 * kElements * (sizeof(float) + sizeof(uint16_t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic));
  state.SetLabel(pl ? "programmable-logic converters" : "CPU converters");
  const double perInference = [&] {
    const auto start = std::chrono::steady_clock::now();
    runner->execute(inputs, outputs);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }();
  state.counters["memcpy_traffic_ratio"] = memcpySeconds(traffic) / perInference;
}
// Wall time: the converter kernels run on the device's engine thread, which
// the process CPU time of the calling thread does not see.
BENCHMARK(BM_Inference)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pl")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A blocked converter of 1x64x224x224 alone: NCHW float into bfloat16
// HCWNC8, or NCHW int8 into int8 HCWNC8 (channels a whole number of blocks,
// so every byte read or written is tensor data).
void BM_ConverterKernel(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  const char* name = int8 ? "NCHWInt8ToHCWNCsInt8_PL" : "NCHWFp32ToHCWNCsBf16_PL";
  const size_t inBytes = kElements * (int8 ? 1 : sizeof(float));
  const size_t outBytes = kElements * (int8 ? 1 : sizeof(uint16_t));
  constexpr uint32_t kBlock = 8;

  qel::emu::reset();
  const qel::fabpak container(
      qel::fabpak_builder(qel::uuid::from_string("0b6c3f7e-2d19-4a85-b0e4-91d7c25a6f38"))
          .add_pl_converters()
          .build());
  qel::device dev(1);
  dev.register_fabpak(container);
  const qel::hw_context ctx(dev, container.get_uuid(), qel::hw_context::access_mode::shared);
  const qel::kernel kernel(ctx, name);
  qel::bo in(dev, inBytes, kernel.group_id(0)), out(dev, outBytes, kernel.group_id(1));
  if (int8) {
    auto* p = in.map<int8_t*>();
    for (size_t i = 0; i < kElements; ++i) p[i] = static_cast<int8_t>(i * 7);
  } else {
    auto* p = in.map<float*>();
    for (size_t i = 0; i < kElements; ++i) p[i] = static_cast<float>(i % 1000) * 0.25f;
  }
  std::memset(out.map(), 0, outBytes);
  in.sync(qel::bo::direction::to_device);

  // The arguments the runtime passes: NCHW source, HCWNC destination with the
  // same extents, block 8 (qel/README.md lists them).
  qel::run run(kernel);
  run.set_arg_at_index(0, in);
  run.set_arg_at_index(1, out);
  run.set_arg_at_index(2, uint32_t{3});
  run.set_arg_at_index(3, uint32_t{4});
  const uint64_t extents[] = {kN, kC, kH, kW};
  for (int i = 0; i < 4; ++i) run.set_arg_at_index(4 + i, extents[i]);
  run.set_arg_at_index(8, uint32_t{1});
  run.set_arg_at_index(9, uint32_t{1});
  for (int i = 0; i < 4; ++i) run.set_arg_at_index(10 + i, extents[i]);
  run.set_arg_at_index(14, kBlock);
  run.set_arg_at_index(15, uint32_t{1});
  run.set_arg_at_index(16, 1.0);

  auto once = [&] {
    const auto start = std::chrono::steady_clock::now();
    run.start();
    const auto done = run.wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return done == qel::command_state::completed ? seconds : -1.0;
  };
  if (once() < 0) {  // warms the pages and the engine
    state.SkipWithError(("the kernel failed: " + run.error_text()).c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const double seconds = once();
    if (seconds < 0) {
      state.SkipWithError(("the kernel failed: " + run.error_text()).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const size_t traffic = inBytes + outBytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic));
  state.SetLabel(name);
  state.counters["memcpy_traffic_ratio"] =
      memcpySeconds(traffic) / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ConverterKernel)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("int8")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
