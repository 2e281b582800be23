#!/usr/bin/env bash
# Builds Lumora and runs the whole test suite: the main build, then the tests marked for
# AddressSanitizer+UBSan and for ThreadSanitizer in builds of their own, and every fuzz target
# for a few seconds on its corpus (LUMORA_FUZZ_SECONDS, default 5).
# Exits non-zero on any failure. Usage: scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/bootstrap.sh

# Line tables are all a failure's backtrace needs; full debug info made the builds a third slower.
# lld links the couple of hundred test programs in a fraction of ld's time. ccache, where present,
# serves a later run in any checkout of the same tree.
build_args=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
if command -v ccache >/dev/null; then
    build_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
export LUMORA_BUILD_ARGS="${build_args[*]}"

configure() { # dir, extra cmake args
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "${build_args[@]}" "$@" >/dev/null
}

echo "== build (release with debug info)"
configure build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build/ci -j "$jobs"

status=0
run_ctest() { # dir, ctest args
    local dir=$1; shift
    scripts/with-test-session.sh ctest --test-dir "$dir" --output-on-failure --no-tests=error \
        -j "$jobs" "$@" || status=1
}

echo "== tests"
run_ctest build/ci "$@"

if [ -z "${LUMORA_SKIP_SANITIZERS:-}" ]; then
    # clang for the sanitizer builds: a second compiler's view, and it builds them in half the time.
    echo "== AddressSanitizer + UBSan (with the window, offscreen)"
    configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DLUMORA_SANITIZER=asan -DLUMORA_BUILD_BENCH=OFF
    cmake --build build/asan -j "$jobs" --target lumora_asan_tests
    run_ctest build/asan -L asan

    echo "== fuzz targets (libFuzzer, ASan+UBSan), a few seconds each on the kept corpus"
    LUMORA_FUZZ_BUILD_DIR=build/fuzz scripts/fuzz.sh "${LUMORA_FUZZ_SECONDS:-5}" || status=1

    echo "== ThreadSanitizer"
    configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DLUMORA_SANITIZER=tsan -DLUMORA_BUILD_UI=OFF -DLUMORA_BUILD_BENCH=OFF
    cmake --build build/tsan -j "$jobs" --target lumora_tsan_tests
    run_ctest build/tsan -L tsan
fi

exit $status
