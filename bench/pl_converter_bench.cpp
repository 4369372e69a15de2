// One inference of a 1x64x224x224 float loopback (bfloat16 HCWNC8 on the
// device) through the hardware runner, with its input and output converted
// on the CPU or by the programmable-logic converter kernels. The emulated
// kernels are CPU work too: the figures compare the two implementations,
// and "memcpy_traffic_ratio" puts each against a memcpy moving the same
// bytes (conversions read + write) in the same run.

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
BENCHMARK(BM_Inference)->Arg(0)->Arg(1)->ArgName("pl")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
