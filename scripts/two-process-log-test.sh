#!/bin/bash
# Two live host processes with one executable name open the plug-in's log: the second leaves the
# first one's log alone and writes "<log name>_<its process id>.log".
# Then a host that crash-loops in two processes at a time: 10 rounds of two processes killed
# (SIGKILL) with their logs open, 20 in all. Every round leaves a crash backup of the shared log
# and a per-process log; the log folder keeps the newest 5 of each.
# Last, the crash a user reports while many processes log: a host whose process was killed with
# the shared log open starts again while 8 other processes of it write their own logs. The new
# opening's crash backup stays, as do the 8 live logs.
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

# One probe that holds its log open until it is killed: its standard input stays open on
# descriptor $2 (an end of input would let it end cleanly) and it is running once it has printed
# its log's path. Sets held_pid, and held_id to the process id the probe itself printed (under
# wine the Windows one).
start_held() {
    local name=$1 input=$2
    mkfifo "$work/$name-in" "$work/$name-out"
    "${emulator[@]}" "$probe" hold <"$work/$name-in" >"$work/$name-out" &
    held_pid=$!
    eval "exec $input>\"\$work/\$name-in\""
    local path
    read -r held_id path <"$work/$name-out"
    [ -n "$path" ] || { echo "probe $name did not start" >&2; exit 1; }
}

emulator=("$@")
for round in $(seq 1 10); do
    start_held "a$round" 7
    first=$held_pid
    start_held "b$round" 8
    second=$held_pid
    kill -KILL "$first" "$second"
    wait "$first" "$second" 2>/dev/null || true
    exec 7>&- 8>&-
    rm -f "$work"/*"$round"-in "$work"/*"$round"-out
    # Crash backups carry the time in seconds: crashes a second apart get names of their own.
    sleep 1
done
read -r logs process_logs backups bytes _ < <("${emulator[@]}" "$probe" count | tr -d '\r')
echo "after 20 killed processes: $logs log, $process_logs per-process logs," \
    "$backups crash backups, $bytes bytes"
[ "$logs" = 1 ] || { echo "expected the one shared log" >&2; exit 1; }
[ "$process_logs" = 5 ] || { echo "expected the 5 newest per-process logs" >&2; exit 1; }
[ "$backups" = 5 ] || { echo "expected the 5 newest crash backups" >&2; exit 1; }

# A host of its own name for the last case: a copy of the probe.
eight=$work/log_probe_eight${probe##*/log_probe}
cp "$probe" "$eight"
probe=$eight
start_held crashed 9
crashed=$held_pid
crashed_line="probe $held_id of the log test"
read -r _ _ _ _ before < <("${emulator[@]}" "$probe" count "$crashed_line" | tr -d '\r')
live=()
for i in $(seq 1 8); do
    start_held "live$i" $((9 + i))
    live+=("$held_pid")
done
kill -KILL "$crashed"
wait "$crashed" 2>/dev/null || true
exec 9>&-
# The host starts again: it backs up the killed process's log, then bounds the folder.
"${emulator[@]}" "$probe" once >/dev/null
read -r logs process_logs backups bytes kept < <("${emulator[@]}" "$probe" count "$crashed_line" |
    tr -d '\r')
kill -KILL "${live[@]}"
wait "${live[@]}" 2>/dev/null || true
for i in $(seq 1 8); do eval "exec $((9 + i))>&-"; done
echo "with 8 live processes: $logs log, $process_logs per-process logs, $backups crash" \
    "backups, $kept of them the killed process's log"
[ "$before" = 0 ] || { echo "the killed process's log was backed up before it was killed" >&2; exit 1; }
[ "$kept" = 1 ] || { echo "the crash backup of the killed process's log was not kept" >&2; exit 1; }
[ "$process_logs" = 8 ] || { echo "expected the 8 live per-process logs" >&2; exit 1; }
