#!/usr/bin/env bash
# Demo: the real lumora against eight simulated Tapo devices that answer in 80-300 ms as over
# Wi-Fi (one never answers, one bulb has the newer TPAP sign-in), with a throw-away application
# folder and a throw-away keyring, so your own config.json and keyring entry are never touched.
#
#   scripts/run.sh --demo                    # builds, then runs this on your display
#   scripts/demo.sh --screenshots docs       # the same on a private Xvfb; writes docs/demo-*.png
#
# When a network namespace can be made (root, or unprivileged user namespaces), the devices and
# the program get a private 192.168.0.0/24 of their own: the startup screen's discovery and the
# device manager's scan reach only simulated devices. Otherwise the devices listen on loopback
# addresses and lumora starts with --no-splash, so nothing scans your real network.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stage=${LUMORA_DEMO_STAGE:-outer}

demo_user="demo@lumora.example"
demo_password="lumora-demo" # the simulated devices' account; lives only in the demo's keyring
# Each answer of a device takes 80-300 ms, as bulbs and plugs over Wi-Fi do (milliseconds, or
# [min, max]); LUMORA_DEMO_LATENCY_MS=0 shows loopback speed.
latency_ms=${LUMORA_DEMO_LATENCY_MS:-"[80, 300]"}

# address model nickname fault state brightness [transport]  (state: on|off; "_" in a name is
# a space; transport klap unless named)
DEVICES=(
    "11 L530 Salon_Lambası - on 85"
    "21 L530 Yatak_Odası - on 40"
    "31 L630 Koridor_Spot - on 100"
    "41 L510 Çalışma_Masası - on 70"
    "51 P110 Kahve_Makinesi - off 100"
    "61 P100 Vantilatör never_answer on 100"
    "71 L510 Okuma_Lambası - off 55"
    "81 L530 Mutfak_Lambası - on 60 tpap"
)

say() { printf 'demo: %s\n' "$*" >&2; }

device_address() { # last octet
    if [ "$LUMORA_DEMO_NETNS" = 1 ]; then echo "192.168.0.$1"; else echo "127.0.0.$1"; fi
}

# --- outer: build, display, namespace --------------------------------------------------------
outer() {
    local shots=""
    while [ $# -gt 0 ]; do
        case "$1" in
        --screenshots) shots=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
        --demo) shift ;;
        *) say "unknown argument: $1"; exit 2 ;;
        esac
    done
    local root
    root=$(cd "$here/.." && pwd)
    "$root/scripts/bootstrap.sh"
    # LUMORA_BUILD_DIR: an existing build folder to use instead of build/run.
    local build=${LUMORA_BUILD_DIR:-$root/build/run}
    if [ -z "${LUMORA_BUILD_DIR:-}" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF >/dev/null
    fi
    cmake --build "$build" -j "$(nproc)" --target lumora tapo-sim

    scratch=$(mktemp -d /tmp/lumora-demo.XXXXXX)
    xvfb_pid=""
    trap 'outer_cleanup' EXIT
    trap 'exit 130' INT TERM

    if [ -n "$shots" ]; then
        local fifo="$scratch/displayfd"
        mkfifo "$fifo"
        Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$fifo" >/dev/null 2>&1 &
        xvfb_pid=$!
        local number
        read -r number <"$fifo"
        export DISPLAY=":$number"
        unset WAYLAND_DISPLAY XAUTHORITY
        export QT_QPA_PLATFORM=xcb
        say "Xvfb on $DISPLAY, screenshots to $shots"
    else
        if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
            say "no display (DISPLAY or WAYLAND_DISPLAY) - run it in a desktop session"
            exit 1
        fi
        # The private session below has its own HOME and runtime folder: keep the display's
        # addresses absolute.
        if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
            export WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY"
        fi
        if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
            export XAUTHORITY="$HOME/.Xauthority"
        fi
    fi

    local ns=()
    # LUMORA_DEMO_LOOPBACK=1 shows the loopback mode even where a namespace could be made.
    if [ "${LUMORA_DEMO_LOOPBACK:-}" = 1 ]; then
        :
    elif unshare --net true 2>/dev/null; then
        ns=(unshare --net)
    elif unshare --user --map-root-user --net true 2>/dev/null; then
        ns=(unshare --user --map-root-user --net)
    fi
    if [ ${#ns[@]} -gt 0 ]; then
        export LUMORA_DEMO_NETNS=1
        say "private network 192.168.0.0/24 in a namespace of its own"
    else
        export LUMORA_DEMO_NETNS=0
        [ "${LUMORA_DEMO_LOOPBACK:-}" = 1 ] || say "cannot create a network namespace here" \
            "(needs root or unprivileged user namespaces)"
        say "devices on loopback, starting with --no-splash; no scan of your network is" \
            "started - leave the device manager's scan alone in this mode"
    fi
    export LUMORA_DEMO_STAGE=network LUMORA_DEMO_SCRATCH="$scratch" LUMORA_DEMO_SHOTS="$shots"
    export LUMORA_DEMO_BIN="$build/bin"
    "${ns[@]}" "$here/demo.sh"
}

outer_cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}

# --- network: inside the namespace, give it the lab's addresses -------------------------------
network() {
    if [ "$LUMORA_DEMO_NETNS" = 1 ]; then
        local ip
        ip=$(command -v ip || echo /usr/sbin/ip)
        "$ip" link set lo up
        # A link that drops what it is sent: an unassigned address stays silent, as on a LAN.
        "$ip" link add lumora0 type dummy 2>/dev/null || "$ip" link add lumora0 type ifb 2>/dev/null ||
            "$ip" link add lumora0 type veth peer name lumora1
        "$ip" addr add 192.168.0.2/24 dev lumora0
        for d in "${DEVICES[@]}"; do
            read -r octet _ <<<"$d"
            "$ip" addr add "192.168.0.$octet/24" dev lumora0
        done
        "$ip" link set lumora0 up
        "$ip" route add default via 192.168.0.1 dev lumora0
    fi
    # A private D-Bus session with a keyring of its own, in a throw-away home.
    local s=$LUMORA_DEMO_SCRATCH
    mkdir -p "$s/home" "$s/data" "$s/config" "$s/runtime" "$s/app" "$s/run"
    chmod 700 "$s/runtime"
    export HOME="$s/home" XDG_DATA_HOME="$s/data" XDG_CONFIG_HOME="$s/config"
    export XDG_RUNTIME_DIR="$s/runtime" LUMORA_DEMO_STAGE=session
    exec dbus-run-session -- "$here/demo.sh"
}

# --- session: keyring, devices, lumora ---------------------------------------------------------
write_files() {
    local s=$LUMORA_DEMO_SCRATCH sim="" ips="" names="" sep=""
    for d in "${DEVICES[@]}"; do
        read -r octet model nick fault state level transport <<<"$d"
        nick=${nick//_/ }
        local addr extra=""
        addr=$(device_address "$octet")
        [ -n "$transport" ] && extra+=", \"transport\": \"$transport\""
        [ "$fault" != "-" ] && extra+=", \"fault\": \"$fault\""
        if [ "$state" = on ]; then extra+=", \"device_on\": true"; else extra+=", \"device_on\": false"; fi
        [[ $model == L* ]] && extra+=", \"brightness\": $level"
        extra+=", \"latency_ms\": $latency_ms"
        sim+="$sep    {\"bind\": \"$addr:80\", \"model\": \"$model\", \"nickname\": \"$nick\"$extra}"
        ips+="$sep    \"$addr\""
        names+="$sep    \"$nick ($model)\""
        sep=$',\n'
    done
    cat >"$s/devices.json" <<EOF
{
  "account": {"username": "$demo_user", "password": "$demo_password"},
  "devices": [
$sim
  ]
}
EOF
    cat >"$s/app/config.json" <<EOF
{
  "tapo_credentials": {
    "username": "$demo_user",
    "password": ""
  },
  "device_ips": [
$ips
  ],
  "device_names": [
$names
  ],
  "user_preferences": {
    "last_brightness": 80
  }
}
EOF
    chmod 600 "$s/devices.json"
}

wait_for() { # file text seconds
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$lumora_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

session() {
    local s=$LUMORA_DEMO_SCRATCH
    sim_pid="" lumora_pid=""
    trap 'session_cleanup' EXIT
    trap 'exit 130' INT TERM

    # The keyring daemon ends with this private D-Bus session.
    printf 'lumora-demo-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
    printf '%s' "$demo_password" | secret-tool store --label="Lumora Tapo account" \
        xdg:schema org.lumora.Account service lumora account "$demo_user"

    write_files
    local allow=()
    [ "$LUMORA_DEMO_NETNS" = 1 ] && allow=(--allow-any-address)
    "$LUMORA_DEMO_BIN/tapo-sim" --config "$s/devices.json" "${allow[@]}" >"$s/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 50); do
        [ "$(grep -c '^listening' "$s/sim.log" 2>/dev/null || true)" -ge ${#DEVICES[@]} ] && break
        if ! kill -0 "$sim_pid" 2>/dev/null; then
            say "the device simulator did not start:"; cat "$s/sim.log" >&2
            [ "$LUMORA_DEMO_NETNS" = 0 ] && say "(on loopback it needs port 80: run as root)"
            exit 1
        fi
        sleep 0.1
    done
    say "${#DEVICES[@]} simulated devices are up, answering in $latency_ms ms" \
        "(Vantilatör never answers, Kahve Makinesi is off, Mutfak Lambası signs in with TPAP)"

    local args=()
    [ "$LUMORA_DEMO_NETNS" = 0 ] && args=(--no-splash)
    cd "$s/run"
    LUMORA_APP_DIR="$s/app" "$LUMORA_DEMO_BIN/lumora" "${args[@]}" > >(tee "$s/run/stdout.txt") &
    lumora_pid=$!

    if [ -n "$LUMORA_DEMO_SHOTS" ]; then
        take_screenshots
        kill -INT "$lumora_pid" 2>/dev/null || true
    fi
    wait "$lumora_pid" || true
    lumora_pid=""
}

take_screenshots() {
    local s=$LUMORA_DEMO_SCRATCH d=$LUMORA_DEMO_SHOTS
    if [ "$LUMORA_DEMO_NETNS" = 1 ]; then
        wait_for "$s/run/lumora.log" "Starting discovery for" 30 && sleep 1.5
        import -window root "$d/demo-startup.png" && say "wrote $d/demo-startup.png"
    fi
    wait_for "$s/run/stdout.txt" "📊" 90 && sleep 2
    import -window root "$d/demo-main-window.png" && say "wrote $d/demo-main-window.png"
}

session_cleanup() {
    for pid in $lumora_pid $sim_pid; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}

case "$stage" in
outer) outer "$@" ;;
network) network ;;
session) session ;;
*) say "unknown stage $stage"; exit 2 ;;
esac
