#!/usr/bin/env bash
# The benchmark: builds in Release and runs bench/velmora_bench, which makes a
# synthetic application tree (about 20,000 files, 500 MB), archives it with GNU
# tar and prints each measurement beside its baseline and bound.
#   scripts/bench.sh [--files N] [--megabytes M] [--repeat R] [--keep]
# The corpus goes under $VELMORA_BENCH_DIR (else $TMPDIR, else /tmp) and is
# removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build build-bench --target velmora_bench -j"$(nproc)" >/dev/null
exec build-bench/bench/velmora_bench "$@"
