"""Per-inference time from Python on the 1x16x4x4 float loopback (bfloat16
channel blocks on the device), beside the same inference from C++.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_session_bench.py

Prints wall and calling-thread CPU time per call, the medians over --repeats
rounds of --calls inferences each (the machine may be shared: medians of
repeated rounds, not single runs; the CPU figures suffer less from other
load), for

  run          session.run: the caller's arrays, the session's device buffers
  checks only  what run does in Python without the runtime: checking the feeds
               and making the output arrays
  pooled run   io_binding().run: converted straight into lent device buffers
  C++ copy     BM_ForwardConverting of build/bench/session_bench (forwardErtTensor,
               same model, same conversions), when that program is there
  C++ pooled   BM_ForwardPooledConverting of it

and Python's share: run - C++ copy, pooled run - C++ pooled.
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import time

import numpy as np

import korvanrt

ROOT = pathlib.Path(__file__).resolve().parent.parent


def per_call_us(call, calls, repeats):
    """Median (wall, calling thread's CPU) microseconds per call."""
    for _ in range(min(calls, 200)):
        call()
    wall, cpu = [], []
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.thread_time()
        for _ in range(calls):
            call()
        cpu.append((time.thread_time() - start_cpu) / calls * 1e6)
        wall.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(wall), statistics.median(cpu)


def cxx_us(program, repeats):
    """Median (real, CPU) time per call of the two C++ loopback benchmarks
    (Google Benchmark's CPU time is the calling thread's, like
    time.thread_time)."""
    if not program.is_file():
        return {}
    done = subprocess.run(
        [program, "--benchmark_filter=BM_Forward(Pooled)?Converting$",
         f"--benchmark_repetitions={repeats}", "--benchmark_format=json",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True)
    found = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = (b["real_time"], b["cpu_time"])  # microseconds
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", type=pathlib.Path,
                        default=ROOT / "build/examples/loopback_bf16_hcwnc8/loopback_bf16_hcwnc8")
    parser.add_argument("--session-bench", type=pathlib.Path,
                        default=ROOT / "build/bench/session_bench")
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()

    session = korvanrt.Session(args.package, options={"num_of_trelmrt_threads": 1})
    x = (np.arange(256, dtype=np.float32) - 100).reshape(1, 16, 4, 4)
    feeds = {session.inputs[0].name: x}
    figures = {"run": per_call_us(lambda: session.run(feeds), args.calls, args.repeats)}
    # The Python side alone, without the runtime: the checks of the feeds
    # and the new output arrays (what run does before and around the call).
    figures["checks only"] = per_call_us(lambda: session._native.prepare(feeds), args.calls,
                                         args.repeats)
    with session.io_binding() as binding:
        figures["pooled run"] = per_call_us(lambda: binding.run(feeds), args.calls, args.repeats)
    cxx = cxx_us(args.session_bench, args.repeats)
    if cxx:
        figures["C++ copy"] = cxx["BM_ForwardConverting"]
        figures["C++ pooled"] = cxx["BM_ForwardPooledConverting"]
    print(f"{'':<12} {'wall':>8}    {'CPU':>8}  (us per call, median of {args.repeats})")
    for name, (wall, cpu) in figures.items():
        print(f"{name:<12} {wall:8.2f}    {cpu:8.2f}")
    if cxx:
        for python, native in (("run", "C++ copy"), ("pooled run", "C++ pooled")):
            print(f"Python share of {python}: wall {figures[python][0] - figures[native][0]:+.2f} us, "
                  f"CPU {figures[python][1] - figures[native][1]:+.2f} us")


if __name__ == "__main__":
    main()
