#!/bin/sh
# Builds the fuzz tree and fuzzes the Telnet engine for SECONDS (default 60);
# further arguments go to libFuzzer. New inputs are kept in build/fuzz/corpus
# and crashing ones in build/fuzz/artifacts; the committed seeds in
# fuzz/corpus/telnet are only read. Exits non-zero on any crash or finding.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
sh scripts/build.sh fuzz
mkdir -p build/fuzz/corpus build/fuzz/artifacts
exec build/fuzz/bin/telnet_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$@" build/fuzz/corpus fuzz/corpus/telnet
