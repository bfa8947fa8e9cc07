#!/bin/sh
# Installs what is missing, builds the sanitizer tree and runs every test,
# then runs each fuzz target for a while; either failing fails the command.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh --test
sh scripts/build.sh sanitize
cd build/sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --output-on-failure --timeout 1200 -j "$(nproc)" || status=$?
cd ../..
sh scripts/fuzz.sh 45 || status=$?
exit "$status"
