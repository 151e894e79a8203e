#!/usr/bin/env bash
# Installs dependencies, builds, and runs the end-to-end demo on a temporary HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target extractor launcher velmora_tool_open velmora_tool_xattr velmora_demo_main
exec ./demo/run.sh
