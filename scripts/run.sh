#!/usr/bin/env bash
# Builds Lumora and starts it with the arguments given.
# Usage: scripts/run.sh [--no-splash] [other lumora arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=OFF \
    -DLUMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target lumora
exec build/run/bin/lumora "$@"
