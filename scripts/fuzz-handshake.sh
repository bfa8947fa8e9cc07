#!/bin/sh
# Builds the libFuzzer target of the handshake's blob parsers with clang in
# build/fuzz-handshake and runs it for the given number of seconds (default 60).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++-14 cmake -S fuzz -B build/fuzz-handshake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/fuzz-handshake
corpus=build/fuzz-handshake/corpus
mkdir -p "$corpus"
exec build/fuzz-handshake/handshake_blob_fuzz -max_total_time="$seconds" -timeout=10 "$corpus"
