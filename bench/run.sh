#!/usr/bin/env bash
# Build the benchmarks in their own build folder and run them against the
# simulator, printing every figure beside its floor. Arguments are passed to
# the Google Benchmark binaries (e.g. --benchmark_filter=Exchange).
set -euo pipefail
cd "$(dirname "$0")/.."
QK_WITH_BENCH=1 scripts/deps.sh

build=${QK_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_BUILD_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# The library first: its module objects are shared by several targets.
cmake --build "$build" --target qktoken -j "$jobs" >/dev/null
cmake --build "$build" --target bench -j "$jobs" >/dev/null
# shellcheck source=/dev/null
source "$build/bench/bench-env.sh"
results="$build/bench/results"
mkdir -p "$results"

echo "== machine =="
echo "nproc: $(nproc)"
echo "cpu:   $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "build: RelWithDebInfo (-O2 -g), $(c++ --version | head -1)"

# Other programs on this machine that talk to tokens (a test suite, say) share
# the machine-wide semaphore, and waiting for them would be charged to the
# library. A private IPC namespace gives the benchmarks a semaphore of their own.
isolate=()
if unshare --ipc true 2>/dev/null; then
  isolate=(unshare --ipc)
  echo "ipc:   private namespace (unshare --ipc)"
else
  echo "ipc:   shared with the machine (unshare --ipc not permitted): the lock may wait for others"
fi

run_bench() {   # name binary [preload]
  local name=$1 bin=$2 preload=${3:-}
  echo
  echo "== $name =="
  "${isolate[@]}" env ${preload:+LD_PRELOAD="$preload"} QKSIMD="$QKSIMD" QKSIM_RUN="$QKSIM_RUN" \
    "$QK_BENCH_DIR/$bin" --benchmark_out="$results/$name.json" --benchmark_out_format=json \
    --benchmark_counters_tabular=true "${@:4}"
}
run_bench host qk_bench_host "" "$@"
run_bench simulator qk_bench_sim "$QK_PRELOAD" "$@"
# The RSA throughput of several tokens again, each token locked on its own.
QK_BENCH_LOCK_SCOPE=token run_bench token_scope qk_bench_sim "$QK_PRELOAD" --benchmark_filter=RsaTokens

echo
echo "== ratios (library / floor; one run, floor and library interleaved) =="
jq -r '.benchmarks[] | select(.ratio != null) |
  [.name, (.floor_ns|floor), (.lib_ns|floor), .added_ns, .ratio, .ratio_mean] | @tsv' \
  "$results"/host.json "$results"/simulator.json | sed 's#/iterations:[0-9]*/real_time##' |
  awk -F'\t' 'BEGIN { printf "%-44s %12s %12s %10s %7s %7s\n", "benchmark (medians)", "floor ns/op",
                       "lib ns/op", "added ns", "ratio", "(mean)" }
              { printf "%-44s %12d %12d %10d %7.3f %7.3f\n", $1, $2, $3, $4, $5, $6 }'

echo
echo "== exchanges per second (medians) =="
jq -r '.benchmarks[] | select(.lib_exch_per_s != null) |
  [.name, .exchanges, (.floor_exch_per_s|round), (.lib_exch_per_s|round), .ratio, .poll_pauses] | @tsv' \
  "$results"/simulator.json | sed 's#/iterations:[0-9]*/real_time##' |
  awk -F'\t' 'BEGIN { printf "%-44s %9s %10s %10s %10s %11s\n", "benchmark", "exchanges", "floor /s",
                       "library /s", "time ratio", "poll pauses" }
              { printf "%-44s %9d %10d %10d %10.3f %11d\n", $1, $2, $3, $4, $5, $6 }'

echo
echo "== RSA private operations by processes at once (medians; floor: one process, libusb directly, no lock) =="
jq -r '.benchmarks[] | select(.lib_rsa_per_s != null) |
  [.name, .processes, (.floor_rsa_per_s|round), (.lib_rsa_per_s|round), .ratio, .violations] | @tsv' \
  "$results"/simulator.json | sed 's#/iterations:[0-9]*/manual_time##' |
  awk -F'\t' 'BEGIN { printf "%-44s %9s %10s %11s %10s %10s\n", "benchmark", "processes", "floor /s",
                       "library /s", "time ratio", "violations" }
              { printf "%-44s %9d %10d %11d %10.3f %10d\n", $1, $2, $3, $4, $5, $6 }'

echo
echo "== RSA private operations on N tokens at once, one process each, 2 ms per answer (medians;"
echo "   scale: operations/s over N x those of one token; floor: libusb directly, no lock) =="
jq -r '[.benchmarks[] | select(.rsa_per_s != null)] |
  (map(select(.tokens == 1)) | .[0].rsa_per_s) as $one |
  (map(select(.tokens == 1)) | .[0].floor_rsa_per_s) as $floor_one |
  .[] | [(if .token_scope == 1 then "token" else "machine" end), .tokens, (.floor_rsa_per_s|round),
         (.floor_rsa_per_s / ($floor_one * .tokens)), (.rsa_per_s|round),
         (.rsa_per_s / ($one * .tokens)), .violations] | @tsv' \
  "$results"/simulator.json "$results"/token_scope.json |
  awk -F'\t' 'BEGIN { printf "%-10s %6s %10s %12s %10s %12s %10s\n", "lock_scope", "tokens", "floor /s",
                       "floor scale", "RSA /s", "scale", "violations" }
              { printf "%-10s %6d %10d %12.3f %10d %12.3f %10d\n", $1, $2, $3, $4, $5, $6, $7 }'

echo
echo "== discovery: time per token beyond the one-second pause (medians) =="
jq -r '.benchmarks[] | select(.lib_ns_per_token != null) |
  [.name, (.floor_ns_per_token/1000), (.lib_ns_per_token/1000), .ratio, .sleep_s_per_find] | @tsv' \
  "$results"/simulator.json | sed 's#/iterations:[0-9]*/real_time##' |
  awk -F'\t' 'BEGIN { printf "%-44s %12s %12s %7s %15s\n", "benchmark", "floor us/tok", "lib us/tok",
                       "ratio", "sleep s/find" }
              { printf "%-44s %12.1f %12.1f %7.3f %15g\n", $1, $2, $3, $4, $5 }'

echo
echo "== memory: heap allocations during a full operation sequence =="
"${isolate[@]}" env LD_PRELOAD="$QK_PRELOAD" QKSIMD="$QKSIMD" QKSIM_RUN="$QKSIM_RUN" \
  "$QK_BENCH_DIR/qk_alloc_count"

echo
echo "== memory: static footprint =="
lib=$(readlink -f "$QK_LIBRARY")
echo "$(basename "$lib"): $(stat -c %s "$lib") bytes on disk; needs: $(readelf -d "$lib" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
stripped=$(mktemp)
strip -o "$stripped" "$lib" && echo "  stripped: $(stat -c %s "$stripped") bytes" && rm -f "$stripped"
size -A -d "$lib" | awk '$1 ~ /^\.(text|rodata|data|data\.rel\.ro|bss)$/ { printf "  %-14s %8d\n", $1, $2 }'
printf "  %-14s %8s %8s %8s\n" module .text .data .bss
for obj in $QK_MODULE_OBJECTS; do
  size -A -d "$obj" | awk -v m="$(basename "$obj")" '
    $1 ~ /^\.text/ { t += $2 } $1 ~ /^\.data/ { d += $2 } $1 ~ /^\.bss/ { b += $2 }
    END { printf "  %-14s %8d %8d %8d\n", m, t, d, b }'
done
echo "  largest static objects (all modules):"
nm -S -C --defined-only $QK_MODULE_OBJECTS 2>/dev/null | awk 'NF >= 4 && $3 ~ /^[bBdD]$/' |
  while read -r _ size _ name; do echo "$((16#$size)) $name"; done | sort -n | tail -5 |
  while read -r size name; do printf "    %8d  %s\n" "$size" "$name"; done
