#!/bin/sh
# Builds the fuzz tree and runs each fuzz target (or only TARGET) for SECONDS
# (default 60); further arguments go to libFuzzer. New inputs are kept in
# build/fuzz/corpus/TARGET and crashing ones in build/fuzz/artifacts; the
# committed seeds in fuzz/corpus/TARGET are only read. Exits non-zero on any
# crash or finding.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
only=${1:-}
[ $# -gt 0 ] && shift
sh scripts/build.sh fuzz
mkdir -p build/fuzz/artifacts
for target in telnet_fuzz handshake_blob_fuzz; do
    [ -z "$only" ] || [ "$only" = "$target" ] || continue
    mkdir -p "build/fuzz/corpus/$target" "fuzz/corpus/$target"
    echo "Fuzzing $target for $seconds s"
    build/fuzz/bin/$target -max_total_time="$seconds" -max_len=16384 -timeout=10 \
        -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$@" \
        "build/fuzz/corpus/$target" "fuzz/corpus/$target"
done
