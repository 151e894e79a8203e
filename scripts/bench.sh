#!/usr/bin/env bash
# The benchmark: builds in Release and runs
#  - bench/velmora_bench, which makes a synthetic application tree (about 20,000
#    files, 500 MB; the real application's size is --files 9200 --megabytes 308),
#    archives it with GNU tar and prints each measurement (indexing and
#    extraction, reconstruction, verification, the whole install, the update's
#    patch road and full-archive road, peak memory, and validation, verification and install
#    at two depths of paths) beside its baseline and its bound or aim;
#  - the launcher's start-up overhead against starting the main process directly
#    and through one bare spawn and wait, pinned to one processor.
#   scripts/bench.sh [--files N] [--megabytes M] [--repeat R] [--keep]
# Exit status 1: a row over its bound (a missed aim does not count); 2: a
# refused option or a step that failed.
# The corpus goes under $VELMORA_BENCH_DIR (else $TMPDIR, else /tmp) and is
# removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=ON -DVELMORA_FAULT_INJECTION=OFF >/dev/null
cmake --build build-bench --target velmora_bench launcher_bench -j"$(nproc)" >/dev/null
status=0
build-bench/bench/velmora_bench "$@" || status=$?
[ "$status" -ne 2 ] || exit 2   # a refused option or a failed step: nothing was measured to the end
echo
# One processor for all three, so that scheduling across processors adds nothing.
taskset -c "$(( $(nproc) - 1 ))" build-bench/tests/launcher_fixtures/launcher_bench 300 || status=$?
exit $status
