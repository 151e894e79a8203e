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

./scripts/fuzz.sh 20
