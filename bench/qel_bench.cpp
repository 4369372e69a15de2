// Latency of an empty device run, how far past its simulated time a timed run
// ends, and throughput of the device copy instruction against memcpy.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qel/emulator.hpp"
#include "qel/fabpak_builder.hpp"
#include "qel/program_builder.hpp"
#include "qel/qel.hpp"

namespace {

// Builds a device image holding one kernel "DPU" with optional properties, registers it on device
// 0 and opens a context and that kernel; make_run then packs a program into a run of it.
struct bench_device {
  explicit bench_device(std::vector<std::pair<std::string, std::uint64_t>> props = {}) {
    std::array<std::uint8_t, 16> id{0xbe, 0x9c};
    qel::fabpak_builder b{qel::uuid(id)};
    b.add_kernel("DPU");
    // Properties go into the builder before build, e.g. the per-run and per-instruction overheads
    // of BM_SimulatedLatency.
    for (const auto& [k, v] : props) b.set_property(k, v);
    container = qel::fabpak(b.build());
    dev = qel::device(0);
    dev.register_fabpak(container);
    ctx = qel::hw_context(dev, container.get_uuid(), qel::hw_context::qos_type{});
    dpu = qel::kernel(ctx, "DPU");
  }

  qel::run make_run(const qel::program::builder& p, const std::vector<qel::bo>& data) {
    const auto bytes = p.instruction_buffer();
    // Held as a member so the instruction buffer stays alive while the run uses it; each call
    // replaces the previous one.
    instr = qel::bo(ctx, bytes.size(), qel::bo::flags::cacheable, dpu.group_id(1));
    instr.write(bytes.data());
    qel::run r(dpu);
    r.set_arg_at_index(0, std::uint64_t{2});
    r.set_arg_at_index(1, instr);
    // Instruction length in 4-byte words, e.g. a 64-byte buffer passes 16.
    r.set_arg_at_index(2, std::uint64_t{instr.size() / 4});
    // Data buffer i becomes argument 3+i, which operand::argument(3+i) in the program names: for
    // {src, dst}, dst is argument 4.
    for (std::size_t i = 0; i < data.size(); ++i)
      r.set_arg_at_index(static_cast<int>(3 + i), data[i].address() + 0x80000000ull);
    return r;
  }

  qel::fabpak container;
  qel::device dev;
  qel::hw_context ctx;
  qel::kernel dpu;
  qel::bo instr;
};

void BM_EmptyRun(benchmark::State& state) {
  bench_device d;
  auto r = d.make_run(qel::program::builder{}, {});
  for (auto _ : state) {
    r.start();
    // A failed run marks the benchmark skipped but the loop keeps going.
    if (r.wait() != qel::command_state::completed) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_EmptyRun)->UseRealTime();

void BM_EmptyRunList(benchmark::State& state) {
  bench_device d;
  auto r = d.make_run(qel::program::builder{}, {});
  qel::runlist list(d.ctx);
  list.add(r);
  for (auto _ : state) {
    list.execute();
    list.wait();
  }
}
BENCHMARK(BM_EmptyRunList)->UseRealTime();

// A run simulated to take 9 ms (2 ms per run, 1 ms per instruction, a 5 ms
// delay): overshoot_us is the mean time past that.
void BM_SimulatedLatency(benchmark::State& state) {
  // 9 ms = 2 ms for the run + 2 instructions (delay, fill) at 1 ms each + the 5 ms delay.
  bench_device d({{"run_overhead_ns", 2'000'000}, {"op_overhead_ns", 1'000'000}});
  // 8 bytes, enough for the one-byte fill at argument 3.
  qel::ext::bo out(d.dev, 8);
  qel::program::builder p;
  p.delay(std::chrono::milliseconds(5)).fill(qel::program::operand::argument(3), 1, 1);
  auto r = d.make_run(p, {out});
  constexpr auto simulated = std::chrono::milliseconds(9);
  std::chrono::steady_clock::duration over{};
  for (auto _ : state) {
    const auto s = std::chrono::steady_clock::now();
    r.start();
    if (r.wait() != qel::command_state::completed) state.SkipWithError("run failed");
    // Wall time minus the 9 ms; a run ending early subtracts from the sum.
    over += std::chrono::steady_clock::now() - s - simulated;
  }
  state.counters["overshoot_us"] = std::chrono::duration<double, std::micro>(over).count() /
                                   static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimulatedLatency)->UseRealTime();

void BM_CopyOp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  bench_device d;
  qel::ext::bo src(d.dev, bytes), dst(d.dev, bytes);
  std::memset(src.map(), 1, bytes);
  std::memset(dst.map(), 0, bytes);
  qel::program::builder p;
  p.copy(qel::program::operand::argument(4), qel::program::operand::argument(3), bytes);
  auto r = d.make_run(p, {src, dst});

  // memcpy of the same buffers, for the ratio.
  const int reps = 20;
  // Timed before the benchmark loop, so it is outside the reported time; the mean over 20 copies.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    std::memcpy(dst.map(), src.map(), bytes);
    benchmark::ClobberMemory();
  }
  const double memcpy_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;

  double device_s = 0;
  for (auto _ : state) {
    const auto s = std::chrono::steady_clock::now();
    r.start();
    // The wait result is not checked, so a failed run still counts.
    r.wait();
    device_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // Above 1 means the device copy is faster, e.g. memcpy 0.5 ms against 1 ms per run gives 0.5.
  state.counters["memcpy_ratio"] = memcpy_s / (device_s / static_cast<double>(state.iterations()));
}
// 1 MiB and 16 MiB copies.
BENCHMARK(BM_CopyOp)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
