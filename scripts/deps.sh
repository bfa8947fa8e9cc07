#!/bin/sh
# Installs the Debian packages that building, running and testing need,
# touching apt only when something is missing.
set -eu

packages="g++ cmake ninja-build pkg-config
libasio-dev libssl-dev libboost-program-options-dev libboost-filesystem-dev
libboost-system-dev libboost-dev libpugixml-dev
libfmt-dev libcli11-dev"

if [ "${1:-}" = "--test" ]; then
    packages="$packages libgtest-dev libgmock-dev libbenchmark-dev
python3 python3-pytest python3-serial python3-cryptography
socat util-linux iproute2 openssl clang-14 libclang-rt-14-dev"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi
