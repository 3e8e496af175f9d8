#!/bin/sh
# `make fuzz`: runs every fuzz target of a fuzz build for a set time, two at a time.
# Usage: run-fuzz.sh <fuzz build folder> <seconds>
set -eu
cd "$(dirname "$0")/.."
build=$1
seconds=$2
status=0
for exe in "$build"/fuzz/*_fuzz; do
    name=$(basename "$exe" _fuzz)
    echo "$exe $name"
done | xargs -P 2 -L 1 sh -c \
    'scripts/run-fuzz-target.sh "$1" '"$seconds"' "'"$build"'/fuzz/runs/$2" "fuzz/$2"' sh ||
    status=1
exit $status
