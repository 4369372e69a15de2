// A model session under load, opened the way a framework opens it
// (libkorvanrt.so through its exported entry points):
// - throughput of several callers on one session with 1 ms of device time
//   per inference, through the copy path and through pooled device tensors,
//   for 1, 2 and 4 buffer sets;
// - a large loopback (1x64x224x224 float in and out, bfloat16 channel
//   blocks on the device) beside its parts measured in the same run: the
//   two conversions and a memcpy of the device bytes;
// - asynchronous against synchronous inferences at equal callers.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "korvanrt/client.hpp"
#include "model_description.hpp"
#include "package_writer.hpp"
#include "qel/emulator.hpp"
#include "runner/korvan_runner.hpp"
#include "support/loaded_runtime.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanrt::client::ErtTensorType;
using korvanrt::client::ImplBase;
using korvanrt::client::Options;
using korvanrt::client::TensorMetadataType;

std::string loopback(const std::string& name, int c, int h, int w) {
  const std::string cpu =
      "[1, " + std::to_string(c) + ", " + std::to_string(h) + ", " + std::to_string(w) + "]";
  const std::string hw =
      "[" + std::to_string(h) + ", " + std::to_string(c / 8) + ", " + std::to_string(w) + ", 1, 8]";
  const std::string bytes = std::to_string(static_cast<long>(c) * h * w * 2);
  auto entry = [&](const char* tensor) {
    return std::string("{\"name\": \"") + tensor +
           "\", \"cpu_format\": \"NCHW\", \"cpu_dtype\": \"float\", \"cpu_shape\": " + cpu +
           ", \"hw_format\": \"HCWNC8\", \"hw_dtype\": \"bf16\", \"hw_shape\": " + hw +
           ", \"scale_factor\": 1.0}";
  };
  return "{\"name\": \"" + name + "\", \"partitions\": [{\"inputs\": [" + entry("ifm_ddr_0") +
         "], \"outputs\": [" + entry("ofm_ddr_0") +
         "], \"program\": [{\"op\": \"copy\", \"dst\": \"ofm_ddr_0\", \"src\": \"ifm_ddr_0\", "
         "\"bytes\": " +
         bytes + "}]}]}";
}

fs::path written(const std::string& name, int c, int h, int w) {
  static const korvanrt_test::ScratchDir scratch("korvan_load_bench");
  const fs::path dir = scratch.dir / name;
  if (!fs::exists(dir))
    korvan::pack::writeDirectoryPackage(
        korvan::pack::parseModelDescriptionText(loopback(name, c, h, w)), dir);
  return dir;
}

using korvanrt_test::Session;

Session open(const fs::path& dir, int sets) {
  Options o;
  o.modelPath = dir.string();
  o.deviceName = "tmk";
  o.options["num_of_trelmrt_threads"] = int32_t{sets};
  return korvanrt_test::openSession(o);
}

// One caller's tensors: float input and output over its own memory, either
// plain (the copy path) or describing device buffers lent by the pool for
// each inference.
class Caller {
 public:
  Caller(ImplBase& s, bool pooled) : session_(s), pooled_(pooled) {
    inMeta_ = s.getIOTensors("inputs", false).at(0).impl->getMetadata();
    outMeta_ = s.getIOTensors("outputs", false).at(0).impl->getMetadata();
    in_.assign(inMeta_.size / sizeof(float), 1.5f);
    out_.assign(outMeta_.size / sizeof(float), 0.0f);
    if (!pooled) {
      inputs_.emplace_back(inMeta_);
      outputs_.emplace_back(outMeta_);
      inputs_[0].data = in_.data();
      outputs_[0].data = out_.data();
    }
  }
  void run() {
    if (!pooled_) {
      session_.forwardErtTensor(inputs_, outputs_);
      return;
    }
    auto lentIn = session_.getIOTensors("inputs", true);
    auto lentOut = session_.getIOTensors("outputs", true);
    std::vector<ErtTensorType> inputs, outputs;
    inputs.emplace_back(lentIn.at(0), inMeta_);
    outputs.emplace_back(lentOut.at(0), outMeta_);
    inputs[0].data = in_.data();
    outputs[0].data = out_.data();
    session_.forwardErtTensor(inputs, outputs);
    session_.releaseIOTensors(lentIn);
    session_.releaseIOTensors(lentOut);
  }
  std::future<void> runAsync() { return session_.forwardAsync(inputs_, outputs_); }
  korvanrt::client::QueuedInference runQueued() {
    return session_.submitForward(inputs_, outputs_);
  }
  bool correct() const { return out_ == in_; }

 private:
  ImplBase& session_;
  bool pooled_;
  TensorMetadataType inMeta_, outMeta_;
  std::vector<float> in_, out_;
  std::vector<ErtTensorType> inputs_, outputs_;
};

// The sessions shared by the benchmark's threads, one per number of buffer
// sets, opened by whichever thread asks first and kept to the end.
ImplBase& sharedSession(int sets) {
  static std::mutex mutex;
  static std::map<int, Session> sessions;
  std::lock_guard lock(mutex);
  Session& s = sessions[sets];
  if (!s) s = open(written("load_small", 16, 4, 4), sets);
  return *s;
}

// 1 ms per run on as many device engines as the most buffer sets used.
void deviceTime(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  qel::emu::set_engines(4);
  qel::emu::set_run_delay(std::chrono::milliseconds(1));
}

// Args: buffer sets, pooled (1) or copied (0) tensors.
void BM_Device1msThroughput(benchmark::State& state) {
  deviceTime(state);
  Caller caller(sharedSession(static_cast<int>(state.range(0))), state.range(1) != 0);
  for (auto _ : state) caller.run();
  if (!caller.correct()) state.SkipWithError("wrong outputs");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Device1msThroughput)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->ArgNames({"sets", "pooled"})
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Unit(benchmark::kMicrosecond);

// Two inferences in flight per caller, against the synchronous copy path
// above at equal callers: `Launch` is forwardAsync (a thread per call) or
// submitForward (the session's worker threads). Arg: buffer sets.
template <auto Launch>
void BM_Device1msAsyncThroughput(benchmark::State& state) {
  deviceTime(state);
  ImplBase& session = sharedSession(static_cast<int>(state.range(0)));
  {
    Caller a(session, false), b(session, false);
    auto fa = (a.*Launch)();
    for (auto _ : state) {
      auto fb = (b.*Launch)();
      fa.get();
      fa = (a.*Launch)();
      fb.get();
    }
    fa.get();
    if (!a.correct() || !b.correct()) state.SkipWithError("wrong outputs");
  }
  state.SetItemsProcessed(2 * state.iterations());
}
void asyncSettings(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->Arg(4)->ArgName("sets")->ThreadRange(1, 4)->UseRealTime()->MinTime(0.3)->Unit(
      benchmark::kMicrosecond);
}
BENCHMARK_TEMPLATE(BM_Device1msAsyncThroughput, &Caller::runAsync)->Apply(asyncSettings);
BENCHMARK_TEMPLATE(BM_Device1msAsyncThroughput, &Caller::runQueued)->Apply(asyncSettings);

double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

long peakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One 1x64x224x224 loopback inference on the copy path, and in the same run
// its parts: the input conversion, the output conversion and a memcpy of
// the device tensor (read + write of 6.4 MB), each timed alone.
void BM_LargeLoopback(benchmark::State& state) {
  qel::emu::reset();  // no added device time
  const fs::path dir = written("load_large", 64, 224, 224);
  const double before = residentMiB();
  Session s = open(dir, 1);
  Caller caller(*s, state.range(0) != 0);
  caller.run();

  // The parts, on a runner of the same partition.
  korvanrt::OptionsMap options;
  struct Parts : korvanrt::KorvanRunner {
    using KorvanRunner::KorvanRunner;
    void executeDevice(const std::vector<ErtTensorType>&,
                       const std::vector<ErtTensorType>&) override {}
    void executeDevice(const std::vector<korvanrt::Bf16TensorView>&,
                       const std::vector<korvanrt::Bf16TensorView>&,
                       const std::vector<korvanrt::Bf16TensorView>&) override {}
  } parts((dir / "0").string(), (dir / "0" / "korvanrt-hsi.json").string(), &options, false);
  const korvanrt::IOParams in = parts.getHWClusterParams().getInput(0);
  const korvanrt::IOParams out = parts.getHWClusterParams().getOutput(0);
  const size_t elements = 64 * 224 * 224;
  std::vector<float> cpuIn(elements, 1.5f), cpuOut(elements);
  std::vector<uint16_t> device(elements), deviceCopy(elements);
  const korvanrt::HostTensor cpuInT{cpuIn.data(), korvanrt::client::FP32, {1, 64, 224, 224}};
  const korvanrt::HostTensor cpuOutT{cpuOut.data(), korvanrt::client::FP32, {1, 64, 224, 224}};
  const korvanrt::HostTensor devT{device.data(), korvanrt::client::BF16, {224, 8, 224, 1, 8}};
  korvanrt::kernel_params_ none;
  auto timeOf = [](auto&& work) {
    double best = 1e30;
    for (int r = 0; r < 20; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      work();
      best = std::min(
          best,
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  const double toDevice = timeOf([&] { parts.preprocess_input(cpuInT, devT, in, false, none, 0); });
  const double fromDevice =
      timeOf([&] { parts.postprocess_output(devT, cpuOutT, out, false, none); });
  const double copy = timeOf([&] {
    std::memcpy(deviceCopy.data(), device.data(), elements * 2);
    benchmark::ClobberMemory();
  });

  for (auto _ : state) caller.run();
  if (!caller.correct()) state.SkipWithError("wrong outputs");
  // What the session holds once warm: the growth since it was opened, less
  // the caller's float tensors and the buffers of the parts measured here.
  const double benchBytes =
      static_cast<double>(2 * 2 * elements * sizeof(float) + 2 * elements * sizeof(uint16_t));
  state.counters["session_rss_MiB"] = residentMiB() - before - benchBytes / (1 << 20);
  const double parts_us = toDevice + fromDevice + copy;
  state.counters["to_device_us"] = toDevice;
  state.counters["from_device_us"] = fromDevice;
  state.counters["memcpy_us"] = copy;
  state.counters["parts_us"] = parts_us;
  // Inference time over the time of its parts (target: at most 1.5).
  state.counters["ratio_to_parts"] =
      benchmark::Counter(parts_us * 1e-6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(elements * (4 + 2 + 2 + 4)));
}
BENCHMARK(BM_LargeLoopback)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pooled")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
