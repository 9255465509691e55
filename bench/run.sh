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

# One summary table: its title, the JSON results, a jq filter giving one
# tab-separated row per benchmark (a benchmark name loses Google Benchmark's
# suffixes), the printf format of a row, and the column titles. The header
# takes the row's widths.
summary() {
  local title=$1 files=$2 filter=$3 row_format=$4
  shift 4
  echo
  echo "== $title =="
  local head_format
  # shellcheck disable=SC2001
  head_format=$(sed 's/%\(-\{0,1\}[0-9]*\)\(\.[0-9]*\)\{0,1\}[dfg]/%\1s/g' <<<"$row_format")
  # shellcheck disable=SC2059
  printf "$head_format\n" "$@"
  # shellcheck disable=SC2086
  jq -r "$filter | @tsv" $files | sed 's#/iterations:[0-9]*/\(real\|manual\)_time##' |
    awk -F'\t' -v format="$row_format\n" '{ printf format, $1, $2, $3, $4, $5, $6, $7, $8 }'
}
host_json="$results/host.json"
sim_json="$results/simulator.json"

summary "ratios (library / floor; one run, floor and library interleaved)" "$host_json $sim_json" \
  '.benchmarks[] | select(.ratio != null) |
   [.name, (.floor_ns|floor), (.lib_ns|floor), .added_ns, .ratio, .ratio_mean]' \
  "%-50s %12d %12d %10d %7.3f %7.3f" "benchmark (medians)" "floor ns/op" "lib ns/op" "added ns" \
  ratio "(mean)"

summary "exchanges per second (medians)" "$sim_json" \
  '.benchmarks[] | select(.lib_exch_per_s != null) |
   [.name, .exchanges, (.floor_exch_per_s|round), (.lib_exch_per_s|round), .ratio, .poll_pauses]' \
  "%-50s %9d %10d %10d %10.3f %11d" benchmark exchanges "floor /s" "library /s" "time ratio" \
  "poll pauses"

summary "PKCS#11 client runs, real pauses, 2 ms per answer (medians; floor: the frames the flow needs
   through libusb directly; alone: the client on a bus without devices; beyond: (run - alone) / floor)" \
  "$sim_json" \
  '.benchmarks[] | select(.frames_needed != null) |
   [.name, .frames_needed, .frames_sent, .exchange_us, (.client_alone_ns/1e6), (.lib_ns/1e6), .ratio,
    .ratio_beyond_client]' \
  "%-45s %7d %5d %12.0f %9.1f %8.1f %7.2f %7.2f" benchmark needed sent "exchange us" "alone ms" \
  "run ms" ratio beyond

summary "PKCS#11 slots: a long-lived client's slot list while nothing changes, and another thread's
   C_GetTokenInfo during discoveries (medians; the slowest call against one exchange at 2 ms)" \
  "$sim_json" \
  '.benchmarks[] | select(.name | startswith("BM_Pkcs11SlotListUnchanged") or startswith("BM_Pkcs11TokenInfoDuringRescan")) |
   [.name, (.lib_ns // (.median_us*1000))/1000, (.during_max_us // 0), (.exchange_us // 0),
    (.max_over_exchange // 0), (.frames_sent // 0)]' \
  "%-55s %12.1f %14.1f %12.0f %10.3f %7d" benchmark "median us" "max during us" "exchange us" \
  "max/exch" frames

summary "RSA private operations by processes at once (medians; floor: one process, libusb directly, no lock)" \
  "$sim_json" \
  '.benchmarks[] | select(.lib_rsa_per_s != null) |
   [.name, .processes, (.floor_rsa_per_s|round), (.lib_rsa_per_s|round), .ratio, .violations]' \
  "%-50s %9d %10d %11d %10.3f %10d" benchmark processes "floor /s" "library /s" "time ratio" violations

# shellcheck disable=SC2016
summary "RSA private operations on N tokens at once, one process each, 2 ms per answer (medians;
   scale: operations/s over N x those of one token; floor: libusb directly, no lock)" \
  "$sim_json $results/token_scope.json" \
  '[.benchmarks[] | select(.rsa_per_s != null)] |
   (map(select(.tokens == 1)) | .[0].rsa_per_s) as $one |
   (map(select(.tokens == 1)) | .[0].floor_rsa_per_s) as $floor_one |
   .[] | [(if .token_scope == 1 then "token" else "machine" end), .tokens, (.floor_rsa_per_s|round),
          (.floor_rsa_per_s / ($floor_one * .tokens)), (.rsa_per_s|round),
          (.rsa_per_s / ($one * .tokens)), .violations]' \
  "%-10s %6d %10d %12.3f %10d %12.3f %10d" lock_scope tokens "floor /s" "floor scale" "RSA /s" scale \
  violations

summary "discovery: time per token beyond the one-second pause (medians)" "$sim_json" \
  '.benchmarks[] | select(.lib_ns_per_token != null) |
   [.name, (.floor_ns_per_token/1000), (.lib_ns_per_token/1000), .ratio, .sleep_s_per_find]' \
  "%-50s %12.1f %12.1f %7.3f %15g" benchmark "floor us/tok" "lib us/tok" ratio "sleep s/find"

# The cost of one exchange through the simulator itself (the floor: libusb
# directly), which every figure above carries; docs/performance.md quotes it.
echo
echo "== one exchange through the simulator (medians of BM_Exchange) =="
jq -r '.benchmarks[] | select(.name | startswith("BM_Exchange/")) |
  [(.name | sub("/iterations.*"; "") | sub("BM_Exchange/channel:"; "")), .floor_ns/1000, .lib_ns/1000] |
  @tsv' "$sim_json" |
  awk -F'\t' '{ printf "channel %s: floor %.1f us, library %.1f us\n", $1 ? "on (QK210)" : "off (QK10)", $2, $3
                lo = NR == 1 || $2 < lo ? $2 : lo; hi = NR == 1 || $2 > hi ? $2 : hi }
              END { if (NR) printf "one exchange through the simulator takes about %.0f-%.0f us\n", lo, hi
                    else print "(not measured in this run)" }'

echo
echo "== memory: heap allocations during a full operation sequence =="
"${isolate[@]}" env LD_PRELOAD="$QK_PRELOAD" QKSIMD="$QKSIMD" QKSIM_RUN="$QKSIM_RUN" \
  "$QK_BENCH_DIR/qk_alloc_count"

echo
echo "== memory: static footprint (the table of docs/performance.md, section 5) =="
# Section sizes of one object as table cells: .text, .rodata, .data (with the
# relocated data beside it) and .bss, each the sum of its subsections.
sections() {
  size -A -d "$1" | awk '
    $1 ~ /^\.text/ { t += $2 } $1 ~ /^\.rodata/ { r += $2 } $1 == ".data" { d += $2 }
    $1 ~ /^\.data\.rel/ { rel += $2 } $1 ~ /^\.bss/ { b += $2 }
    END { printf "%d | %d | %d%s | %d |\n", t, r, d, rel ? " (+" rel " `.data.rel*`)" : "", b }'
}
lib=$(readlink -f "$QK_LIBRARY")
stripped=$(mktemp)
strip -o "$stripped" "$lib"
echo "| object | .text | .rodata | .data | .bss |"
echo "|---|---:|---:|---:|---:|"
echo "| \`$(basename "$lib")\` ($(stat -c %s "$stripped") bytes stripped, $(stat -c %s "$lib") with debug" \
  "info) | $(sections "$lib")"
rm -f "$stripped"
for obj in $QK_MODULE_OBJECTS; do
  echo "| \`$(basename "$obj")\` | $(sections "$obj")"
done
echo
echo "NEEDED: $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo "largest static objects (all modules; names of one object joined by =):"
# An alias (the same file, address, size and kind) is one object.
# shellcheck disable=SC2086
nm -A -S -C --defined-only $QK_MODULE_OBJECTS 2>/dev/null |
  awk 'NF >= 4 && $3 ~ /^[bBdD]$/ {
         key = $1 " " $2 " " $3; name = $4; for (i = 5; i <= NF; ++i) name = name " " $i
         if (key in names) names[key] = names[key] " = " name; else { names[key] = name; sizes[key] = $2 } }
       END { for (k in names) printf "%s\t%s\n", sizes[k], names[k] }' |
  while IFS=$'\t' read -r size name; do echo "$((16#$size))"$'\t'"$name"; done | sort -n | tail -5 |
  while IFS=$'\t' read -r size name; do printf "  %8d  %s\n" "$size" "$name"; done

