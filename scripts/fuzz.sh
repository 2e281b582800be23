#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each on its corpus for a given time.
# The corpus kept in the repo (fuzz/corpus/<target>) is read, never written: inputs the run finds
# go to <build>/corpus/<target>, crashes to <build>/crashes/. Exits non-zero when a target fails.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
# LUMORA_FUZZ_BUILD_DIR chooses the build folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${LUMORA_FUZZ_BUILD_DIR:-build/fuzz}

# LUMORA_BUILD_ARGS: the linker and compiler cache test.sh chose, when it runs this.
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${LUMORA_BUILD_ARGS:-} -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMORA_BUILD_FUZZ=ON -DLUMORA_BUILD_UI=OFF -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF \
    >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(ls fuzz/corpus)
fi
cmake --build "$build" --target "${targets[@]}"

# Device answers may be as large as the client accepts (64 KiB); files and the rest are smaller.
max_len() {
    case $1 in
        tapo_answer_fuzz) echo 70000 ;;
        *) echo 16384 ;;
    esac
}

mkdir -p "$build/crashes"
status=0
for target in "${targets[@]}"; do
    found="$build/corpus/$target"
    mkdir -p "$found"
    log="$build/$target.log"
    # stdout closed: the readers print their console lines for every damaged input.
    if "$build/bin/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
        -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$target-" "$found" "fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "$target: ${runs:-?} inputs in ${seconds} s, no failure"
    else
        echo "$target: FAILED (see $log)"
        grep -m 20 -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" || tail -20 "$log"
        status=1
    fi
done
exit $status
