#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (the real
# Secret Service) and a throw-away home, so tests never touch the user's own keyring.
# Usage: scripts/with-test-session.sh CMD [ARGS...]
set -euo pipefail

if [ "${LUMORA_IN_TEST_SESSION:-}" != "1" ]; then
    scratch=$(mktemp -d /tmp/lumora-session.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/runtime"
    chmod 700 "$scratch/runtime"
    export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
    export XDG_RUNTIME_DIR="$scratch/runtime" LUMORA_IN_TEST_SESSION=1
    # LUMORA_TEST_BUS_CONFIG: another bus configuration (tests of a keyring that is gone).
    exec dbus-run-session ${LUMORA_TEST_BUS_CONFIG:+--config-file="$LUMORA_TEST_BUS_CONFIG"} \
        -- "$0" "$@"
fi

# Inside the session: start the keyring daemon with a fixed password, which creates and unlocks the login keyring.
printf 'lumora-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
"$@"
