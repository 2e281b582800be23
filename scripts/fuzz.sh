#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs the device-answer fuzzer for a
# fixed time. Usage: scripts/fuzz.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMORA_BUILD_FUZZ=ON -DLUMORA_BUILD_UI=OFF -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF \
    >/dev/null
cmake --build build/fuzz --target tapo_answer_fuzz
mkdir -p build/fuzz/corpus
build/fuzz/bin/tapo_answer_fuzz -max_total_time="$seconds" -max_len=70000 build/fuzz/corpus
