#!/usr/bin/env bash
# Installs dependencies, builds, and runs the whole test suite: once normally,
# once under AddressSanitizer and UndefinedBehaviorSanitizer, then a short run
# of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

# The kill tables need the test-only fault-injection hooks, which product builds leave out.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FAULT_INJECTION=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# Run as root (as CI is), the same suite again as an ordinary user.
[ "$(id -u)" -ne 0 ] || ./scripts/unprivileged.sh ctest --test-dir build --output-on-failure -j"$jobs"

# The sanitizer build is also the clang + libc++ build (the C++ library of macOS).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_LIBCXX=ON -DVELMORA_FAULT_INJECTION=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# ThreadSanitizer (clang against libstdc++) over the tests of the threaded
# code: indexer, rebuild, verification, patch chain, download client and the
# parallel helpers, which every one of them uses. The launcher's signal tests
# are not among them: TSan holds a signal back until the next call it
# intercepts, which those tests would wait for. A report fails the run.
tsan_tests=(cancel_test paths_test indexer_test reconstruct_test verify_test stream_patch_test http_test
  chain_test stage_test run_test staged_bundle_test)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON -DVELMORA_FAULT_INJECTION=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
tsan_suites=$(for t in "${tsan_tests[@]}"; do "$(find build-tsan/src -name "$t" -type f -perm -u+x)" --gtest_list_tests; done |
  sed -n 's/^\([^ ]*\)\.$/\1/p' | sort -u | paste -sd'|')
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R "^(${tsan_suites})\\."

./scripts/fuzz.sh 20
