#!/usr/bin/env bash
# Build everything and run the whole test suite: once in a normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer; then the fuzz
# harnesses for a bounded number of runs (clang, libFuzzer), the thread test
# under ThreadSanitizer, and last, alone, the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# What runs differently here than in CI, which runs this as root.
notes() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "note: not root: the tests that hand a settings file to another owner are skipped (chown needs root),"
    echo "      and so is the package test (it installs into this machine)"
  fi
  if ! unshare --ipc true 2>/dev/null; then
    echo "note: no IPC namespace can be made here (unshare --ipc needs root): the tests that take or damage"
    echo "      the machine-wide semaphore (key 210) run one at a time, and one that needs it absent may be skipped"
  fi
}
notes

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE=ON
echo "== fuzzers (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) =="
# Only the harnesses are built here: their tree instruments the library's
# module objects for the fuzzer.
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=ON -DQK_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz --target fuzzers -j "$jobs"
ctest --test-dir build-fuzz/fuzz --output-on-failure -j 2
echo "== ThreadSanitizer: threads sharing one token, locks, transactions, the module's threads =="
tsan_targets=(reliability_threads_test reliability_threads_token_scope_test reliability_transaction_test
  reliability_lock_scope_test reliability_dead_holder_test reliability_dead_holder_token_scope_test
  qk_programs_test pkcs11_module_test pkcs11_slots_test)
tsan_tests='^(ReliabilityThreads|ReliabilityTransaction|ReliabilityLockScope|ReliabilityDeadHolder|ProgramsDiscovery)\.'
tsan_tests+='|^Pkcs11Module\.ThreadsSignInParallel$'
tsan_tests+='|^Pkcs11Slots\.(TokenInfoDoesNotWait|BlockingWait|FinalizeWakes|ForkedChild|EventsWithoutBlocking)'
cmake -S . -B build-tsan -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_TSAN=ON >/dev/null
cmake --build build-tsan --target "${tsan_targets[@]}" -j "$jobs"
ctest --test-dir build-tsan -R "$tsan_tests" --output-on-failure -j "$jobs" --timeout 600
echo "== Debian packages: build, lintian, install, run, purge =="
tests/package/debian-packages.sh
notes
