#!/bin/sh
# Builds one of the trees: release (optimised), sanitize (ASan + UBSan),
# tsan (ThreadSanitizer, optimised a little so that its tests run in time) or
# fuzz (the fuzz targets, built by clang with libFuzzer, ASan and UBSan).
# Further arguments go to cmake, e.g. -DKOVREL_WERROR=ON.
set -eu
cd "$(dirname "$0")/.."
kind=${1:?usage: build.sh release|sanitize|tsan|fuzz [cmake options]}
shift
case "$kind" in
    release) flags="-DCMAKE_BUILD_TYPE=Release -DKOVREL_TESTS=OFF" ;;
    sanitize) flags="-DCMAKE_BUILD_TYPE=Debug -DKOVREL_SANITIZE=ON -DKOVREL_BENCH=OFF" ;;
    tsan) flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_TSAN=ON -DKOVREL_BENCH=OFF" ;;
    fuzz) flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14" ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cmake -S . -B "build/$kind" -G Ninja $flags "$@"
cmake --build "build/$kind"
