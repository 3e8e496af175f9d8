#!/bin/bash
# Runs the tests of each named configuration and ends with one summary line.
# Usage: run-tests.sh <build root> <preset>...
set -uo pipefail
cd "$(dirname "$0")/.."
root=$1
shift

summary=()
failed=0
for preset in "$@"; do
    log=$root/$preset/ctest.log
    ctest --test-dir "$root/$preset" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    total=${counts##* }
    failures=${counts%% *}
    if [ "$status" -ne 0 ] || [ -z "$counts" ]; then
        failed=1
    fi
    label=$preset
    [ "$preset" = linux-tsan ] && label="$preset (ThreadSanitizer)"
    [ "$preset" = linux-fuzz ] && label="$preset (libFuzzer)"
    summary+=("$label $(( ${total:-0} - ${failures:-0} ))/${total:-0} passed")
done

if [ "$failed" -eq 0 ]; then
    echo "make test: PASSED (${summary[*]})"
else
    echo "make test: FAILED (${summary[*]})"
fi
exit "$failed"
