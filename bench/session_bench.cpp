// Host time of one inference through a model session opened the way a
// framework opens it (libkorvanrt.so and its exported entry points): a small
// model (one 4 KiB int8 input, one output) whose device program does
// nothing. Beside it the same inference on the runner alone, one tensor
// handle copy, an inference on pooled device buffers (no host copies), and
// a 1x16x4x4 float loopback converted into and out of bfloat16 channel
// blocks (the session's device buffers and pooled ones). The CPU column is the calling thread's
// time: the device's work and the wait for it are not in it.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "hw_runner/korvan_hw_runner.hpp"
#include "korvanrt/client.hpp"
#include "model_description.hpp"
#include "package_writer.hpp"
#include "support/loaded_runtime.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanrt::client::ErtTensorType;
using korvanrt::client::ImplBase;
using korvanrt::client::Options;
using korvanrt::client::TensorMetadataType;

constexpr const char* kModel = R"({
  "name": "session_bench_small",
  "partitions": [{
    "inputs": [{"name": "ifm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "int8",
                "cpu_shape": [1, 16, 16, 16], "hw_format": "NCHW", "hw_dtype": "int8",
                "hw_shape": [1, 16, 16, 16], "scale_factor": 1.0}],
    "outputs": [{"name": "ofm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "int8",
                 "cpu_shape": [1, 16, 16, 16], "hw_format": "NCHW", "hw_dtype": "int8",
                 "hw_shape": [1, 16, 16, 16], "scale_factor": 1.0}],
    "program": []
  }]
})";

const fs::path& modelDir() {
  static const fs::path dir = [] {
    static const korvanrt_test::ScratchDir scratch("korvan_session_bench");
    const fs::path d = scratch.dir / "session_bench_small";
    korvan::pack::writeDirectoryPackage(korvan::pack::parseModelDescriptionText(kModel), d);
    return d;
  }();
  return dir;
}

using korvanrt_test::Session;

Session openSession() {
  Options o;
  o.modelPath = modelDir().string();
  o.deviceName = "tmk";
  o.options["num_of_trelmrt_threads"] = int32_t{1};
  return korvanrt_test::openSession(o);
}

TensorMetadataType metadata(const std::string& name) {
  TensorMetadataType m;
  m.name = name;
  m.dtype = korvanrt::client::INT8;
  m.shape = {1, 16, 16, 16};
  m.size = 4096;
  return m;
}

void BM_ForwardErtTensor(benchmark::State& state) {
  auto session = openSession();
  std::vector<int8_t> in(4096, 3), out(4096, 0);
  std::vector<ErtTensorType> inputs{ErtTensorType(metadata("ifm_ddr_0"))};
  std::vector<ErtTensorType> outputs{ErtTensorType(metadata("ofm_ddr_0"))};
  inputs[0].data = in.data();
  outputs[0].data = out.data();
  for (auto _ : state) session->forwardErtTensor(inputs, outputs);
  if (out != std::vector<int8_t>(4096, 0)) state.SkipWithError("the empty program wrote outputs");
}
BENCHMARK(BM_ForwardErtTensor)->Unit(benchmark::kMicrosecond);

// Device buffers lent by the session: the caller's handles are bound as they
// are, nothing is converted or copied on the host.
void BM_ForwardPooled(benchmark::State& state) {
  auto session = openSession();
  auto inputs = session->getIOTensors("inputs", true);
  auto outputs = session->getIOTensors("outputs", true);
  for (auto& t : inputs) t.isHwFormat = true;
  for (auto& t : outputs) t.isHwFormat = true;
  for (auto _ : state) session->forwardErtTensor(inputs, outputs);
  session->releaseIOTensors(inputs);
  session->releaseIOTensors(outputs);
}
BENCHMARK(BM_ForwardPooled)->Unit(benchmark::kMicrosecond);

constexpr const char* kLoopback = R"({
  "name": "session_bench_loopback",
  "partitions": [{
    "inputs": [{"name": "ifm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "float",
                "cpu_shape": [1, 16, 4, 4], "hw_format": "HCWNC8", "hw_dtype": "bf16",
                "hw_shape": [4, 2, 4, 1, 8], "scale_factor": 1.0}],
    "outputs": [{"name": "ofm_ddr_0", "cpu_format": "NCHW", "cpu_dtype": "float",
                 "cpu_shape": [1, 16, 4, 4], "hw_format": "HCWNC8", "hw_dtype": "bf16",
                 "hw_shape": [4, 2, 4, 1, 8], "scale_factor": 1.0}],
    "program": [{"op": "copy", "dst": "ofm_ddr_0", "src": "ifm_ddr_0", "bytes": 512}]
  }]
})";

Session openLoopback() {
  static const korvanrt_test::ScratchDir scratch("korvan_session_bench_loopback");
  const fs::path dir = scratch.dir / "session_bench_loopback";
  if (!fs::exists(dir))
    korvan::pack::writeDirectoryPackage(korvan::pack::parseModelDescriptionText(kLoopback), dir);
  Options o;
  o.modelPath = dir.string();
  o.deviceName = "tmk";
  o.options["num_of_trelmrt_threads"] = int32_t{1};
  return korvanrt_test::openSession(o);
}

TensorMetadataType loopbackMetadata(const std::string& name) {
  TensorMetadataType meta;
  meta.name = name;
  meta.dtype = korvanrt::client::FP32;
  meta.shape = {1, 16, 4, 4};
  meta.size = 256 * sizeof(float);
  return meta;
}

std::vector<float> loopbackInput() {
  std::vector<float> in(256);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) - 100.0f;
  return in;
}

// The loopback on the session's own device buffers: the caller's float
// tensors are converted into them and back (what a Python session.run
// does, bench/python_session_bench.py).
void BM_ForwardConverting(benchmark::State& state) {
  auto session = openLoopback();
  std::vector<float> in = loopbackInput(), out(256, 0.0f);
  std::vector<ErtTensorType> inputs{ErtTensorType(loopbackMetadata("ifm_ddr_0"))};
  std::vector<ErtTensorType> outputs{ErtTensorType(loopbackMetadata("ofm_ddr_0"))};
  inputs[0].data = in.data();
  outputs[0].data = out.data();
  for (auto _ : state) session->forwardErtTensor(inputs, outputs);
  if (out != in) state.SkipWithError("the loopback changed the values");
}
BENCHMARK(BM_ForwardConverting)->Unit(benchmark::kMicrosecond);

// The caller's float tensors re-describe the lent device buffers: the
// runtime converts straight into them and back out of them.
void BM_ForwardPooledConverting(benchmark::State& state) {
  auto session = openLoopback();
  auto lentIn = session->getIOTensors("inputs", true);
  auto lentOut = session->getIOTensors("outputs", true);
  std::vector<float> in = loopbackInput(), out(256, 0.0f);
  std::vector<ErtTensorType> inputs{ErtTensorType(lentIn.at(0), loopbackMetadata("ifm_ddr_0"))};
  std::vector<ErtTensorType> outputs{ErtTensorType(lentOut.at(0), loopbackMetadata("ofm_ddr_0"))};
  inputs[0].data = in.data();
  outputs[0].data = out.data();
  for (auto _ : state) session->forwardErtTensor(inputs, outputs);
  if (out != in) state.SkipWithError("the loopback changed the values");
  inputs.clear();
  outputs.clear();
  session->releaseIOTensors(lentIn);
  session->releaseIOTensors(lentOut);
}
BENCHMARK(BM_ForwardPooledConverting)->Unit(benchmark::kMicrosecond);

// The runner alone, as the session calls it: the difference to
// BM_ForwardErtTensor is the session's own share.
void BM_RunnerExecute(benchmark::State& state) {
  korvanrt::OptionsMap options{{"num_of_trelmrt_threads", int32_t{1}}};
  std::map<std::string, korvanrt::CustomOpFunction> noOps;
  const std::string dir = (modelDir() / "0").string();
  korvanrt::KorvanHWRunner runner(dir + "/korvanrt-hsi.json", dir, "session_bench_small", 0u, "",
                                  dir + "/wts32.bin", "tmk", false, false, options, noOps);
  std::vector<int8_t> in(4096, 3), out(4096, 0);
  std::vector<ErtTensorType> inputs{ErtTensorType(metadata("ifm_ddr_0"))};
  std::vector<ErtTensorType> outputs{ErtTensorType(metadata("ofm_ddr_0"))};
  inputs[0].data = in.data();
  outputs[0].data = out.data();
  for (auto _ : state) runner.execute(inputs, outputs);
}
BENCHMARK(BM_RunnerExecute)->Unit(benchmark::kMicrosecond);

// One handle copy and its destruction: each goes through the loader to the
// runtime's own create and destroy functions.
void BM_TensorHandleCopy(benchmark::State& state) {
  const ErtTensorType source(metadata("ifm_ddr_0"));
  for (auto _ : state) {
    ErtTensorType copy(source);
    benchmark::DoNotOptimize(copy.impl);
  }
}
BENCHMARK(BM_TensorHandleCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
