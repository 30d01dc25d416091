#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, when they are missing.
# Sourced by run.sh and test.sh.

OSM_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libssl-dev qt6-base-dev qt6-base-dev-tools libgl-dev
                    libxcb1-dev breeze-icon-theme libqt6svg6)
OSM_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev libtinyxml2-dev zlib1g-dev liblzma-dev libzstd-dev 7zip zstd gzip
                   libxml2-utils clang libclang-rt-14-dev python3 openssl procps libqt6test6
                   xvfb openbox xdotool x11-utils)

osm_ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
            echo "Missing packages and no root rights: ${missing[*]}" >&2
            return 1
        fi
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
