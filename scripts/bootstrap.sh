#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Lumora needs.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
    # toolchain
    g++ cmake ninja-build pkg-config clang libclang-rt-14-dev lld ccache
    # libraries
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6opengl6-dev
    libboost1.81-dev libssl-dev libcurl4-openssl-dev ca-certificates
    nlohmann-json3-dev libspdlog-dev libsecret-1-dev libsecret-1-0 libicu-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    dbus dbus-x11 gnome-keyring libsecret-tools
    xvfb xauth imagemagick iproute2 openssl
    # packages and end-to-end runs: CPack's .deb (dpkg-shlibdeps, file), X client library,
    # and Debian's checkers of the package, its menu entry and its AppStream metadata
    dpkg-dev file libxcb1-dev lintian desktop-file-utils appstream
    # fonts: text and colour emoji
    fonts-noto-core fonts-noto-color-emoji
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
