#!/usr/bin/env bash
# Builds Lumora and starts it with the arguments given.
# Usage: scripts/run.sh [--no-splash] [other lumora arguments...]
#        scripts/run.sh --demo    the program against simulated devices (scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--demo" ]; then
    shift
    exec scripts/demo.sh "$@"
fi
scripts/bootstrap.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=OFF \
    -DLUMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target lumora
exec build/run/bin/lumora "$@"
