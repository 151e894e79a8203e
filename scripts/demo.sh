#!/usr/bin/env bash
# Installs dependencies, builds, and runs the end-to-end demo on a temporary HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# A product build of its own (no tests, no fault-injection hooks), beside the tests' build.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_FAULT_INJECTION=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target extractor launcher velmora_tool_open velmora_tool_xattr velmora_demo_main
VELMORA_BUILD="$PWD/build-demo" exec ./demo/run.sh
