#!/bin/sh
# `make fuzz`: runs every fuzz target of a fuzz build, two at a time: the random hosts for a set
# number of executions each, every other target for a set time.
# Usage: run-fuzz.sh <fuzz build folder> <seconds> <executions>
set -eu
cd "$(dirname "$0")/.."
build=$1
seconds=$2
executions=$3
# Each execution of these is a whole note stream or a whole instance's life; they are held to a
# number of executions rather than a time.
counted="random_host lifecycle"
status=0
for exe in "$build"/fuzz/*_fuzz; do
    name=$(basename "$exe" _fuzz)
    case " $counted " in
    *" $name "*) echo "$exe $name $executions" ;;
    *) echo "$exe $name" ;;
    esac
done | xargs -P 2 -L 1 sh -c \
    'scripts/run-fuzz-target.sh "$1" '"$seconds"' "'"$build"'/fuzz/runs/$2" "fuzz/$2" ${3:-}' sh ||
    status=1
exit $status
