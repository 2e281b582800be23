#!/usr/bin/env bash
# Start-up figures of the real program: time from process start to the main window being mapped
# (lumora --no-splash) and the process's peak resident memory, as medians over several runs.
# Six configured devices: five simulated on loopback (colour bulbs, a dimmable bulb, two plugs)
# and one address where nothing listens (shown as an offline card).
#
#   bench/startup_to_window.sh [RUNS]          # default 7 runs
#   LUMORA_BUILD_DIR=build/ui bench/startup_to_window.sh
#
# Everything runs in a private network namespace (only its own loopback exists there), on a
# private Xvfb display, with a throw-away application folder and keyring.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=${1:-7}
stage=${LUMORA_BENCH_STAGE:-outer}
title="LUMORA - Smart Home Control"
user="bench@lumora.example"
password="lumora-bench" # the simulated devices' account; lives only in the private keyring

say() { printf 'bench: %s\n' "$*" >&2; }

if [ "$stage" = outer ]; then
    build=$(cd "${LUMORA_BUILD_DIR:-$root/build/ui}" && pwd)
    for tool in "$build/bin/lumora" "$build/bin/tapo-sim"; do
        [ -x "$tool" ] || { say "missing $tool (cmake --build $build --target lumora tapo-sim)"; exit 1; }
    done
    command -v xwininfo >/dev/null || { say "xwininfo missing (x11-utils)"; exit 1; }
    export LUMORA_BENCH_STAGE=netns LUMORA_BENCH_BIN="$build/bin"
    exec unshare --net "$0" "$runs"
fi

if [ "$stage" = netns ]; then
    ip link set lo up
    export LUMORA_BENCH_STAGE=session
    exec "$root/scripts/with-test-session.sh" "$0" "$runs"
fi

# --- session: private D-Bus and keyring, inside the namespace ------------------------------------
scratch=$(mktemp -d /tmp/lumora-bench.XXXXXX)
xvfb_pid="" sim_pid=""
cleanup() {
    for pid in $sim_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

printf '%s' "$password" | secret-tool store --label="Lumora Tapo account" \
    xdg:schema org.lumora.Account service lumora account "$user"

cat >"$scratch/devices.json" <<EOF
{
  "account": {"username": "$user", "password": "$password"},
  "devices": [
    {"bind": "127.0.0.11:80", "model": "L530", "nickname": "Living Room"},
    {"bind": "127.0.0.12:80", "model": "L630", "nickname": "Desk Lamp", "device_on": false},
    {"bind": "127.0.0.13:80", "model": "P110", "nickname": "Coffee Maker"},
    {"bind": "127.0.0.14:80", "model": "L510", "nickname": "Hallway"},
    {"bind": "127.0.0.15:80", "model": "P100", "nickname": "Heater", "device_on": false}
  ]
}
EOF
mkdir -p "$scratch/app"
cat >"$scratch/app/config.json" <<EOF
{
  "tapo_credentials": {"username": "$user", "password": ""},
  "device_ips": ["127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16"],
  "device_names": ["Living Room (L530)", "Desk Lamp (L630)", "Coffee Maker (P110)",
                   "Hallway (L510)", "Heater (P100)", "Balcony (L530)"]
}
EOF

"$LUMORA_BENCH_BIN/tapo-sim" --config "$scratch/devices.json" >"$scratch/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [ "$(grep -c '^listening' "$scratch/sim.log" 2>/dev/null || true)" -ge 5 ] && break
    kill -0 "$sim_pid" 2>/dev/null || { say "tapo-sim did not start:"; cat "$scratch/sim.log" >&2; exit 1; }
    sleep 0.05
done

mkfifo "$scratch/displayfd"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$scratch/displayfd" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number <"$scratch/displayfd"
export DISPLAY=":$display_number" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY XAUTHORITY

window_mapped() {
    xwininfo -root -tree 2>/dev/null | grep -qF "\"$title\"" || return 1
    xwininfo -name "$title" 2>/dev/null | grep -q 'Map State: IsViewable'
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

times=() peaks=()
for ((run = 1; run <= runs; run++)); do
    workdir="$scratch/run$run"
    mkdir -p "$workdir"
    start=$(now_ms)
    (cd "$workdir" && exec env LUMORA_APP_DIR="$scratch/app" /usr/bin/time -v -o "$workdir/time.txt" \
        "$LUMORA_BENCH_BIN/lumora" --no-splash >"$workdir/stdout.txt" 2>"$workdir/stderr.txt") &
    time_pid=$!
    shown=""
    for _ in $(seq 2000); do # 20 s at most
        if window_mapped; then shown=$(now_ms); break; fi
        kill -0 "$time_pid" 2>/dev/null || break
        sleep 0.01
    done
    if [ -z "$shown" ]; then
        say "run $run: the window never appeared"; tail -5 "$workdir/stderr.txt" >&2; exit 1
    fi
    # Let the first device loading (one second after the window) build the cards, then close.
    for _ in $(seq 100); do
        grep -q '📊' "$workdir/stdout.txt" 2>/dev/null && break
        sleep 0.05
    done
    sleep 1
    lumora_pid=$(pgrep -P "$time_pid" -x lumora || true)
    if [ -n "$lumora_pid" ]; then
        kill -INT "$lumora_pid" 2>/dev/null || true
        for _ in $(seq 60); do kill -0 "$lumora_pid" 2>/dev/null || break; sleep 0.05; done
        kill -TERM "$lumora_pid" 2>/dev/null || true
    fi
    wait "$time_pid" || true
    peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$workdir/time.txt")
    loaded=$(grep -m1 '📊' "$workdir/stdout.txt" || echo "devices not loaded")
    printf 'run %d: window after %d ms, peak RSS %d KiB (%s)\n' "$run" $((shown - start)) "$peak" "$loaded"
    times+=($((shown - start)))
    peaks+=("$peak")
done

printf 'median time to window: %s ms (%d runs)\n' "$(printf '%s\n' "${times[@]}" | median)" "$runs"
printf 'median peak RSS: %s KiB\n' "$(printf '%s\n' "${peaks[@]}" | median)"
