"""Per-inference time from Python on the 1x16x4x4 float loopback (bfloat16
channel blocks on the device), beside the same inference from C++.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_session_bench.py

Prints the median over --repeats rounds of --calls inferences each (the
machine may be shared: medians of repeated rounds, not single runs) for

  run          session.run: the caller's arrays, the session's device buffers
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
    for _ in range(min(calls, 200)):
        call()
    rounds = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        rounds.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(rounds)


def cxx_us(program, repeats):
    """Median real time per call of the two C++ loopback benchmarks."""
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
            found[b["run_name"]] = b["real_time"]  # microseconds (the unit of both)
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
    with session.io_binding() as binding:
        figures["pooled run"] = per_call_us(lambda: binding.run(feeds), args.calls, args.repeats)
    cxx = cxx_us(args.session_bench, args.repeats)
    if cxx:
        figures["C++ copy"] = cxx["BM_ForwardConverting"]
        figures["C++ pooled"] = cxx["BM_ForwardPooledConverting"]
    for name, value in figures.items():
        print(f"{name:<12} {value:8.2f} us/call")
    if cxx:
        print(f"Python share: run {figures['run'] - figures['C++ copy']:+.2f} us, "
              f"pooled run {figures['pooled run'] - figures['C++ pooled']:+.2f} us")


if __name__ == "__main__":
    main()
