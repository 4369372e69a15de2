#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan and runs each for a short
# fixed time on its seed corpus. Any crash, leak, sanitizer report, time-out
# or out-of-memory fails the run; the reproducer is left in
# $BUILD/smoke/<target>/ (crash-*, leak-*, timeout-*, oom-*) beside the log.
#
# Environment: BUILD (default build-fuzz), JOBS (targets run at once and build
# jobs, default nproc), FUZZ_SECONDS (per target, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
start=$(date +%s)

cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVANRT_FUZZ=ON -DKORVANRT_SANITIZE=address,undefined \
  -DKORVANRT_BUILD_TESTS=OFF -DKORVANRT_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build "$BUILD" --target fuzz -j "$JOBS"
built=$(date +%s)

# The dictionary of each target's format, where one helps.
declare -A dict=(
  [hsi_description]=hsi [external_buffers]=external_buffers
  [ctrl_pkt_patch_ext]=external_buffers [ctrl_pkt_patch_text]=ctrl_pkt_patch
  [partition_info]=partition_info [custom_op_metadata]=custom_op [graph_metadata]=custom_op
  [config_file]=config [run_options]=run_options [pack_description]=pack_description
  [npy]=npy [elf_module_host]=elf [elf_module_device]=elf [elf_inflate]=elf
  [fabpak]=fabpak [program]=program [transaction]=program [ktesim_options]=ktesim_options
  [rest_request]=rest_request
)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/sanitizers/ubsan.supp

smoke=$BUILD/smoke
rm -rf "$smoke"
run_one() {
  local name=$1 out=$smoke/$1
  mkdir -p "$out/corpus"
  local args=(-max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3
              -print_final_stats=1 -artifact_prefix="$out/")
  if [[ -n ${dict[$name]:-} ]]; then args+=(-dict="fuzz/dict/${dict[$name]}.dict"); fi
  if "$BUILD/fuzz/fuzz_$name" "${args[@]}" "$out/corpus" "$BUILD/fuzz/corpus/$name" \
      >"$out/log" 2>&1; then
    echo ok >"$out/status"
  else
    echo failed >"$out/status"
  fi
}

targets=()
for binary in "$BUILD"/fuzz/fuzz_*; do targets+=("${binary##*/fuzz_}"); done
for name in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $JOBS ]]; do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
printf '%-22s %8s %10s %8s %8s\n' target status exec/s cov ft
for name in "${targets[@]}"; do
  out=$smoke/$name
  status=$(cat "$out/status" 2>/dev/null || echo failed)
  execs=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$out/log")
  final=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$out/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' <<<"$final" | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' <<<"$final" | cut -d' ' -f2)
  printf '%-22s %8s %10s %8s %8s\n' "$name" "$status" "${execs:--}" "${cov:--}" "${ft:--}"
  if [[ $status != ok ]]; then
    failed=1
    echo "  log: $out/log"
    for artifact in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* \
                    "$out"/slow-unit-*; do
      [[ -e $artifact ]] && echo "  reproducer: $artifact (run: $BUILD/fuzz/fuzz_$name $artifact)"
    done
  fi
done
end=$(date +%s)
echo "fuzz smoke: build $((built - start)) s, runs $((end - built)) s, ${#targets[@]} targets"
exit $failed
