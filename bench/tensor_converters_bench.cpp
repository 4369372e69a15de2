// Throughput of the layout converters and the generic conversion plan. Every
// benchmark reports bytes read plus written per second (B per conversion)
// and two ratios to memcpy measured in the same run:
//   memcpy_ratio          time of memcpy(B bytes) / time of the conversion
//   memcpy_traffic_ratio  time of memcpy(B/2 bytes), which reads and writes B
//                         bytes in total, / time of the conversion.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/hw_cluster_params.hpp"
#include "model/tensor_dims.hpp"
#include "tensor/aligned_allocator.hpp"
#include "tensor/layout/blocked_converters.hpp"
#include "tensor/layout/pad_depad.hpp"
#include "tensor/layout/shape_ops.hpp"
#include "tensor/layout/simd_converters.hpp"
#include "tensor/pipeline/conversion.hpp"
#include "tensor/pipeline/layout_plan.hpp"
#include "tensor/quant/qdq.hpp"

namespace korvanrt {
namespace {

// Every buffer in these benchmarks, converters and memcpy reference alike, comes from
// aligned_4k_allocator, so both sides of each comparison use the same allocation.
template <typename T>
using Buffer = std::vector<T, aligned_4k_allocator<T>>;

using Clock = std::chrono::steady_clock;

// Fills the buffer from a generator seeded with 1, so every run converts the same data.
template <typename T>
Buffer<T> filled(size_t n) {
  Buffer<T> v(n);
  std::mt19937 gen(1);
  for (auto& x : v) {
    if constexpr (std::is_same_v<T, float>) {
      // gen() % 2000 lies in 0..1999; after subtracting 1000 and scaling, floats span -10.00..9.99
      // in steps of 0.01 (e.g. 1500 gives 5.0). Other types take the generator value cast to T.
      x = static_cast<float>(static_cast<int>(gen() % 2000) - 1000) * 0.01f;
    } else {
      x = static_cast<T>(gen());
    }
  }
  return v;
}

// Seconds one memcpy of `bytes` takes (best of several repetitions).
double memcpySeconds(size_t bytes) {
  // Distinct fill values touch every page of both buffers before timing, so the first repetition
  // does not pay for page faults.
  Buffer<uint8_t> a(bytes, 1), b(bytes, 2);
  double best = 1e30;
  for (int rep = 0; rep < 30; ++rep) {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    // ClobberMemory keeps the copy from being treated as dead, since nothing reads b afterwards.
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs `convert` in the benchmark loop and reports its throughput and both
// ratios to memcpy: to a copy of its traffic each way, and to a copy whose
// read plus written bytes equal its traffic.
void measure(benchmark::State& state, size_t bytesRead, size_t bytesWritten,
             const std::function<void()>& convert) {
  // Example for Fp32NchwToBf16Hcwnc8 at 1x64x224x224: 3,211,264 elements read at 4 bytes
  // (12,845,056) plus written at 2 bytes (6,422,528) gives 19,267,584 bytes of traffic.
  const size_t traffic = bytesRead + bytesWritten;
  const double copy = memcpySeconds(traffic);
  // Copying traffic/2 bytes reads and writes traffic bytes in total, whereas the copy above moves
  // twice the conversion's traffic.
  const double copyTraffic = memcpySeconds(traffic / 2);
  convert();  // warm caches and pages
  // Only the fastest iteration feeds the ratios; the library's own timing still covers every
  // iteration. A ratio above 1 means the conversion beat memcpy.
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    convert();
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic));
  state.counters["memcpy_ratio"] = copy / best;
  state.counters["memcpy_traffic_ratio"] = copyTraffic / best;
}

struct Nchw {
  size_t n, c, h, w;
  size_t size() const { return n * c * h * w; }
  Extents4 ext() const { return {n, c, h, w}; }
  // Rounds channels up to whole blocks: c = 13, b = 8 gives ceilDiv 2, so 16 channels; c = 3 gives
  // 8.
  Extents4 blocked(size_t b) const { return {n, ceilDiv(c, b) * b, h, w}; }
};

void Fp32NchwToBf16Hcwnc8(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<float>(s.size());
  // The destination holds the padded channel count, so the written bytes include the pad channels.
  Buffer<bf16_t> dst(dev.size());
  measure(state, src.size() * 4, dst.size() * 2,
          [&] { nchwFp32ToHcwncBf16(src.data(), dst.data(), s.ext(), dev, 8, 0, dst.size()); });
}

void Fp32NchwToBf16Hcwnc8Scalar(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<float>(s.size());
  Buffer<bf16_t> dst(dev.size());
  measure(state, src.size() * 4, dst.size() * 2, [&] {
    nchwFp32ToHcwncBf16Scalar(src.data(), dst.data(), s.ext(), dev, 8, 0, dst.size());
  });
}

// Dimensions go to the routine as int; the destination is sized for channels padded to blocks of
// 8.
void Int8NchwToHcwnc8(benchmark::State& state, Nchw s) {
  auto src = filled<int8_t>(s.size());
  Buffer<int8_t> dst(s.blocked(8).size());
  measure(state, src.size(), dst.size(), [&] {
    optimized_reshape_and_transpose_neon(src.data(), dst.data(), static_cast<int>(s.n),
                                         static_cast<int>(s.c), static_cast<int>(s.h),
                                         static_cast<int>(s.w), 8);
  });
}

// `scale` exactly a float (as descriptions written from float parameters
// carry it) takes the vector arithmetic; any other double the lookup table.
void int8Hcwnc8ToFp32Nchw(benchmark::State& state, Nchw s, double scale) {
  // Only the unpadded elements, s.size(), are counted as read, although src holds dev.size()
  // bytes.
  const Extents4 dev = s.blocked(8);
  auto src = filled<int8_t>(dev.size());
  Buffer<float> dst(s.size());
  measure(state, s.size(), dst.size() * 4, [&] {
    hcwncInt8ToNchwFp32(src.data(), dst.data(), dev, s.ext(), 8, src.size(), scale, 3);
  });
}
void Int8Hcwnc8ToFp32Nchw(benchmark::State& state, Nchw s) {
  // Rounding 0.05f to double yields a value different from the literal 0.05 in the next wrapper;
  // that value is the only difference between the two benchmarks.
  int8Hcwnc8ToFp32Nchw(state, s, static_cast<double>(0.05f));
}
void Int8Hcwnc8ToFp32NchwDoubleScale(benchmark::State& state, Nchw s) {
  int8Hcwnc8ToFp32Nchw(state, s, 0.05);
}

void Int8Hcwnc8ToNchw(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<int8_t>(dev.size());
  Buffer<int8_t> dst(s.size());
  const uint32_t n = static_cast<uint32_t>(s.n), h = static_cast<uint32_t>(s.h),
                 w = static_cast<uint32_t>(s.w);
  const TensorDims hw("HCWNC8", {h, static_cast<uint32_t>(dev.c / 8), w, n, 8});
  const TensorDims cpu("NCHW", {n, static_cast<uint32_t>(s.c), h, w});
  // The vector routine runs only without channel padding and with width a multiple of 8:
  // 1x64x224x224 takes it, while 1x3x224x224 (padded to 8) and 1x13x56x56 (padded to 16) take the
  // depad route.
  const bool vector = dev.c == s.c && s.w % 8 == 0;
  measure(state, s.size(), dst.size(), [&] {
    if (vector) {
      neon_hcwnc_int8_to_nchw_int8(src.data(), dst.data(), hw, cpu, "HCWNC8", "int8");
    } else {
      hcwnc8Int8ToNchwDepad(src.data(), dst.data(), dev, s.ext(), src.size());
    }
  });
}

void Bf16Hcwnc8ToFp32Nchw(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<bf16_t>(dev.size());
  Buffer<float> dst(s.size());
  measure(state, s.size() * 2, dst.size() * 4, [&] {
    // The padded extents come first and the real extents after them, which tells the routine which
    // channels to drop.
    HCWNCsBf16ToNCHWFp32(src.data(), dst.data(), dev.n, dev.c, dev.h, dev.w, 8, s.n, s.c, s.h, s.w);
  });
}

void Bf16NchwToNhwc(benchmark::State& state, Nchw s) {
  auto src = filled<bf16_t>(s.size());
  Buffer<bf16_t> dst(s.size());
  // A pure permutation with no padding, so read and written bytes are equal.
  measure(state, s.size() * 2, s.size() * 2, [&] {
    optimized_transpose_nchw_to_nhwc_bf16(src.data(), dst.data(), static_cast<int>(s.n),
                                          static_cast<int>(s.c), static_cast<int>(s.h),
                                          static_cast<int>(s.w));
  });
}

// The generic plan standing in for the dedicated routes: quantize (for
// float), pad the channels to whole blocks, reshape and permute.
template <typename TCpu, typename TDev>
void genericPlanToHcwnc8(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<TCpu>(s.size());
  // When the CPU and device types match no quantization step runs, so this buffer stays empty.
  Buffer<TDev> quantized(std::is_same_v<TCpu, TDev> ? 0 : s.size());
  Buffer<TDev> padded(dev.size());
  Buffer<TDev> dst(dev.size());
  const auto u = [](size_t v) { return static_cast<uint32_t>(v); };
  const TensorDims cpu("NCHW", {u(s.n), u(s.c), u(s.h), u(s.w)});
  const TensorDims hw("HCWNC8", {u(s.h), u(dev.c / 8), u(s.w), u(s.n), 8});
  std::vector<uint32_t> K, perm;
  // planCpuToHw fills K and perm once, outside the timed lambda; only the tensor work is measured.
  planCpuToHw(cpu, hw, K, perm);
  const Shape cpuShape{s.n, s.c, s.h, s.w}, padShape{s.n, dev.c, s.h, s.w};
  measure(state, s.size() * sizeof(TCpu), dst.size() * sizeof(TDev), [&] {
    TensorView<TDev> S;
    if constexpr (std::is_same_v<TCpu, TDev>) {
      S = TensorView<TDev>(src.data(), cpuShape);
    } else {
      S = TensorView<TDev>(quantized.data(), cpuShape);
      qdqConvert(TensorView<TCpu>(src.data(), cpuShape), qdq_params{}, S, 0);
    }
    TensorView<TDev> T(padded.data(), padShape);
    // With channels already a multiple of 8 the padded view simply aliases the source and
    // padTensor is skipped.
    if (dev.c != s.c) {
      padTensor(S, cpuShape, {0, 0, 0, 0}, {0, dev.c - s.c, 0, 0}, padShape, T);
    } else {
      T = S;
    }
    // The destination is a flat one-axis view over all dev.size() elements; the layout comes
    // entirely from K and perm.
    reshapeAndTranspose(T, K, perm, TensorView<TDev>(dst.data(), {dst.size()}));
  });
}

void GenericPlanFp32ToBf16Hcwnc8(benchmark::State& state, Nchw s) {
  genericPlanToHcwnc8<float, bf16_t>(state, s);
}
void GenericPlanInt8ToHcwnc8(benchmark::State& state, Nchw s) {
  genericPlanToHcwnc8<int8_t, int8_t>(state, s);
}

// Shape operations as the generic read-back plan
// uses them: the blocked layout permuted back to batch-major order, and the
// channel depad with dequantization.
void TransposeInt8FromHcwnc8(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<int8_t>(dev.size());
  Buffer<int8_t> dst(dev.size());
  // The blocked order is H, C/8, W, N, 8.
  const Shape blocked{s.h, dev.c / 8, s.w, s.n, 8};
  measure(state, src.size(), dst.size(), [&] {
    // Output axis i takes input axis perm[i], so {3,1,4,0,2} gives N, C/8, 8, H, W: batch-major
    // order with the channels still padded.
    transposeTensor(TensorView<int8_t>(src.data(), blocked), {3, 1, 4, 0, 2},
                    TensorView<int8_t>(dst.data(), {s.n, dev.c / 8, 8, s.h, s.w}));
  });
}

// A four-axis permutation outside the blocked layouts (NCHW to NHWC), as
// transformation lists and the NHWC plans use it.
void TransposeInt8NchwToNhwc(benchmark::State& state, Nchw s) {
  auto src = filled<int8_t>(s.size());
  Buffer<int8_t> dst(s.size());
  measure(state, src.size(), dst.size(), [&] {
    // {0,2,3,1} takes N, H, W, C from the NCHW input.
    transposeTensor(TensorView<int8_t>(src.data(), {s.n, s.c, s.h, s.w}), {0, 2, 3, 1},
                    TensorView<int8_t>(dst.data(), {s.n, s.h, s.w, s.c}));
  });
}

void DepadChannelsInt8ToFp32(benchmark::State& state, Nchw s) {
  const Extents4 dev = s.blocked(8);
  auto src = filled<int8_t>(dev.size());
  Buffer<float> dst(s.size());
  // The input keeps the padded channel count and the output the real one, so the pad channels are
  // dropped during the dequantizing copy.
  const Shape in{s.n, dev.c, s.h, s.w}, out{s.n, s.c, s.h, s.w};
  measure(state, s.size(), dst.size() * 4, [&] {
    DepadTensors(TensorView<int8_t>(src.data(), in), TensorView<float>(dst.data(), out), in, out,
                 0.05f, 3);
  });
}

// Entry-point dispatch and planning on a small tensor: description lookup,
// route choice and the conversion itself.
std::string jsonList(std::initializer_list<size_t> values) {
  std::string text = "[";
  for (const size_t v : values) {
    // A comma goes in only once the text holds more than "[": {1,16,14,14} gives "[1,16,14,14]",
    // and an empty list gives "[]".
    if (text.size() > 1) text += ',';
    text += std::to_string(v);
  }
  return text + "]";
}

void EntryPointFp32Bf16Hcwnc8(benchmark::State& state, Nchw s, bool output) {
  const Extents4 dev = s.blocked(8);
  const std::string shape = jsonList({s.n, s.c, s.h, s.w});
  const std::string hwShape = jsonList({s.h, dev.c / 8, s.w, s.n, 8});
  const std::string entry =
      "{\"name\":\"x\",\"scale_factor\":1.0,\"cpu_format\":\"NCHW\",\"cpu_dtype\":\"float\","
      "\"cpu_shape\":" +
      shape + ",\"hw_format\":\"HCWNC8\",\"hw_dtype\":\"bf16\",\"hw_shape\":" + hwShape + "}";
  // The same entry serves as both input and output, so getInput(0) and getOutput(0) describe one
  // tensor and either direction can be timed.
  const std::string text = "{\"inputs\":[" + entry + "],\"outputs\":[" + entry + "]}";
  // The description is parsed once before timing; each measured call then does only the lookup,
  // the route choice and the conversion.
  HWClusterParams params(text.data(), text.size(), false, HsiSource::Package);
  auto src = filled<float>(s.size());
  Buffer<bf16_t> dst(dev.size());
  Buffer<float> back(s.size());
  const IOParams in = params.getInput(0), out = params.getOutput(0);
  const ConversionContext ctx{};
  kernel_params_ k;
  const HostTensor cpuT{src.data(), client::FP32, {s.n, s.c, s.h, s.w}};
  const HostTensor devT{dst.data(), client::BF16, {s.h, dev.c / 8, s.w, s.n, 8}};
  const HostTensor backT{back.data(), client::FP32, {s.n, s.c, s.h, s.w}};
  // The flag picks the direction; in both directions the device side counts the padded element
  // count.
  if (output) {
    measure(state, dst.size() * 2, back.size() * 4,
            [&] { postprocessOutput(ctx, devT, backT, out, false, k); });
  } else {
    measure(state, src.size() * 4, dst.size() * 2,
            [&] { preprocessInput(ctx, cpuT, devT, in, false, k, 0); });
  }
}

std::string shapeName(const Nchw& s) {
  return std::to_string(s.n) + "x" + std::to_string(s.c) + "x" + std::to_string(s.h) + "x" +
         std::to_string(s.w);
}

// NxCxHxW shapes of the report; the last one has an odd channel count.
const Nchw kShapes[] = {{1, 64, 224, 224}, {8, 64, 56, 56}, {1, 3, 224, 224},
                        {1, 256, 14, 14},  {1, 16, 14, 14}, {1, 13, 56, 56}};

// Registers each of the 13 converters at each of the six shapes, named like
// "Fp32NchwToBf16Hcwnc8/1x64x224x224", then the two entry points at one small shape: 80 benchmarks
// in all.
int registerAll() {
  using Fn = void (*)(benchmark::State&, Nchw);
  const std::pair<const char*, Fn> converters[] = {
      {"Fp32NchwToBf16Hcwnc8", Fp32NchwToBf16Hcwnc8},
      {"Fp32NchwToBf16Hcwnc8Scalar", Fp32NchwToBf16Hcwnc8Scalar},
      {"GenericPlanFp32ToBf16Hcwnc8", GenericPlanFp32ToBf16Hcwnc8},
      {"Int8NchwToHcwnc8", Int8NchwToHcwnc8},
      {"GenericPlanInt8ToHcwnc8", GenericPlanInt8ToHcwnc8},
      {"Int8Hcwnc8ToFp32Nchw", Int8Hcwnc8ToFp32Nchw},
      {"Int8Hcwnc8ToFp32NchwDoubleScale", Int8Hcwnc8ToFp32NchwDoubleScale},
      {"Int8Hcwnc8ToNchw", Int8Hcwnc8ToNchw},
      {"Bf16Hcwnc8ToFp32Nchw", Bf16Hcwnc8ToFp32Nchw},
      {"Bf16NchwToNhwc", Bf16NchwToNhwc},
      {"TransposeInt8FromHcwnc8", TransposeInt8FromHcwnc8},
      {"TransposeInt8NchwToNhwc", TransposeInt8NchwToNhwc},
      {"DepadChannelsInt8ToFp32", DepadChannelsInt8ToFp32},
  };
  for (const auto& [name, fn] : converters) {
    for (const Nchw& s : kShapes) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + shapeName(s)).c_str(), fn, s)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // The entry points run only on a small tensor, so the cost of dispatch and planning is not
  // hidden by the conversion.
  const Nchw small{1, 16, 14, 14};
  benchmark::RegisterBenchmark(("PreprocessInput/" + shapeName(small)).c_str(),
                               EntryPointFp32Bf16Hcwnc8, small, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("PostprocessOutput/" + shapeName(small)).c_str(),
                               EntryPointFp32Bf16Hcwnc8, small, true)
      ->Unit(benchmark::kMicrosecond);
  return 0;
}

// Initializing this constant calls registerAll during static initialization, so every benchmark
// exists before the main function provided by BENCHMARK_MAIN runs them.
const int kRegistered = registerAll();

}  // namespace
}  // namespace korvanrt

// Expands to a main that parses the benchmark flags and runs everything registered above.
BENCHMARK_MAIN();
