#!/bin/bash
# Two live host processes with one executable name open the plug-in's log: the second leaves the
# first one's log alone and writes "<log name>_<its process id>.log".
# Usage: two-process-log-test.sh <log probe executable> [<emulator and its arguments>...]
set -euo pipefail
probe=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/lyreon-two-logs.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Natively the log goes below a fresh data folder; under wine into the prefix's roaming folder.
mkdir -p "$work/data"
export XDG_DATA_HOME=$work/data

mkfifo "$work/to-first" "$work/from-first"
"$@" "$probe" hold <"$work/to-first" >"$work/from-first" &
first=$!
exec 3>"$work/to-first" 4<"$work/from-first"
read -r first_pid first_path <&4
first_path=${first_path%$'\r'}

read -r second_pid second_path < <("$@" "$probe" once | tr -d '\r')

echo go >&3
read -r verdict <&4
verdict=${verdict%$'\r'}
wait "$first"

expected=${first_path%.log}_$second_pid.log
echo "first:  $first_pid $first_path ($verdict)"
echo "second: $second_pid $second_path"
[ "$verdict" = intact ] || { echo "the first process's log was truncated" >&2; exit 1; }
[ "$second_path" = "$expected" ] || { echo "second log should be $expected" >&2; exit 1; }
