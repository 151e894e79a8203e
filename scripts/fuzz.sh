#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds
# (default 60): scripts/fuzz.sh [seconds] [target-name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz -j"$(nproc)"
shopt -s nullglob
for f in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$f")
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  (cd build-fuzz && "./fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 \
     "../$corpus" "${seeds[@]/#/../}") 2>&1 | tail -3
done
