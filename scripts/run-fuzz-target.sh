#!/bin/sh
# Runs one libFuzzer target for a set time from its seed corpus and prints one line with the
# number of executions. New inputs go to <run folder>/corpus, crashes to <run folder>/.
# Usage: run-fuzz-target.sh <fuzz executable> <seconds> <run folder> <seed folder>
set -eu
exe=$1
seconds=$2
run=$3
seeds=$4
name=$(basename "$exe")
mkdir -p "$run/corpus"
log=$run/last-run.log
if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$run/" "$run/corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name: FINDING after $seconds s (input saved in $run/)"
    exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log")
echo "$name: ${runs:-?} executions in $seconds s, no findings"
