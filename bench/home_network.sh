#!/usr/bin/env bash
# The main window on a home network: ten simulated devices answering in 300 ms (+-50 ms) and one
# that never answers, in a private network lab, the window started as after --no-splash. Builds
# home_network_bench and runs it; prints each run's figures and, over several runs, the medians.
#
#   bench/home_network.sh [RUNS]                    # default 1 run
#   LUMORA_BUILD_DIR=build/h-lab bench/home_network.sh 5
#
# Needs root (or user namespaces) for the lab. Each run gets a private D-Bus session with its own
# keyring (scripts/with-test-session.sh), a throw-away application folder and, when Xvfb is
# installed, a private X display (offscreen rendering otherwise).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${1:-1}
build=${LUMORA_BUILD_DIR:-$root/build/bench}

say() { printf 'bench: %s\n' "$*" >&2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target home_network_bench >&2
bench="$build/bin/home_network_bench"

scratch=$(mktemp -d /tmp/lumora-home-bench.XXXXXX)
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

if command -v Xvfb >/dev/null; then
    mkfifo "$scratch/displayfd"
    Xvfb -displayfd 5 -screen 0 1366x768x24 -nolisten tcp 5>"$scratch/displayfd" >/dev/null 2>&1 &
    xvfb_pid=$!
    read -r display_number <"$scratch/displayfd"
    export DISPLAY=":$display_number" QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY XAUTHORITY
else
    export QT_QPA_PLATFORM=offscreen
    say "Xvfb missing: offscreen rendering"
fi

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

status=0
for ((run = 1; run <= runs; run++)); do
    mkdir -p "$scratch/run$run"
    # The program's own console lines and log go to files; the figures come on RESULT lines.
    if ! (cd "$scratch/run$run" && "$root/scripts/with-test-session.sh" "$bench" \
        >"$scratch/run$run/out.txt" 2>"$scratch/run$run/err.txt"); then
        status=1
        say "run $run did not reach every result:"
        grep '^bench:' "$scratch/run$run/err.txt" >&2 || tail -5 "$scratch/run$run/err.txt" >&2
    fi
    grep '^RESULT ' "$scratch/run$run/out.txt" | sed 's/^RESULT //' >"$scratch/run$run/results.txt" || true
    printf 'run %d: %s\n' "$run" "$(tr '\n' ' ' <"$scratch/run$run/results.txt")"
done

if [ "$runs" -gt 1 ]; then
    for name in $(cut -d= -f1 "$scratch/run1/results.txt"); do
        values=$(cat "$scratch"/run*/results.txt | awk -F= -v n="$name" '$1 == n && $2 >= 0 {print $2}')
        never=$(cat "$scratch"/run*/results.txt | awk -F= -v n="$name" '$1 == n && $2 < 0' | wc -l)
        if [ -n "$values" ]; then
            printf 'median %s: %s ms' "$name" "$(printf '%s\n' $values | median)"
        else
            printf 'median %s: never' "$name"
        fi
        [ "$never" -gt 0 ] && printf ' (%d of %d runs never got there)' "$never" "$runs"
        printf '\n'
    done
fi
exit $status
