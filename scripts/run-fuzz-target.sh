#!/bin/sh
# Runs one libFuzzer target from its seed corpus, for a set time or (when a count is given) for a
# set number of executions, and prints one line with the executions and the seconds they took.
# New inputs go to <run folder>/corpus, crashes to <run folder>/.
# A file <seed folder>.options holds further libFuzzer flags for the target.
# Usage: run-fuzz-target.sh <fuzz executable> <seconds> <run folder> <seed folder> [executions]
set -eu
exe=$1
seconds=$2
run=$3
seeds=$4
executions=${5:-}
name=$(basename "$exe")
mkdir -p "$run/corpus"
log=$run/last-run.log
if [ -n "$executions" ]; then
    limit="-runs=$executions"
else
    limit="-max_total_time=$seconds"
fi
options=
if [ -f "$seeds.options" ]; then
    options=$(cat "$seeds.options")
fi
start=$(date +%s)
# $options is split into flags on purpose.
# shellcheck disable=SC2086
if ! "$exe" "$limit" $options -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$run/" "$run/corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name: FINDING after $(($(date +%s) - start)) s (input saved in $run/)"
    exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log")
echo "$name: ${runs:-?} executions in $(($(date +%s) - start)) s, no findings"
