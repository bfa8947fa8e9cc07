#!/bin/sh
# Installs what is missing, builds the sanitizer trees with warnings as errors
# and runs every test under ASan + UBSan, then the engine's and the service's
# C++ tests under ThreadSanitizer, then each fuzz target for a while. Every
# stage runs; any failure fails the command.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh --test
sh scripts/build.sh sanitize -DKOVREL_WERROR=ON
sh scripts/build.sh tsan -DKOVREL_WERROR=ON
jobs=$(nproc)
status=0

(
    cd build/sanitize
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --output-on-failure --timeout 1200 -j "$jobs"
) || status=1

(
    cd build/tsan
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ctest --output-on-failure --timeout 1200 -j "$jobs"
) || status=1

sh scripts/fuzz.sh 45 || status=1
exit "$status"
