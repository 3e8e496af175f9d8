#!/bin/sh
# Creates a fresh wine prefix for one test run and starts its server, or stops it again.
# Usage: wine-prefix.sh create <prefix> [<registry file>...] | stop <prefix>
# The registry files are imported into the new prefix (the test PKI's trusted root, for one).
#
# Everything the run makes stays in the build tree: the prefix itself, and the server's socket
# folder in "<prefix>-tmp" (wine puts it below TMPDIR). Wine's menu and file-association builder
# is switched off, so nothing is written into the user's home. Every wine command of the run
# (this script and the test emulator in the toolchain file) uses the same settings.
#
# With DISPLAY set (the toolchain file picks a display number per build tree), the run gets its
# own Xvfb server on that display, so that the tests see real windows and message boxes.
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all TMPDIR="$prefix-tmp" \
    WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
wine=/usr/lib/wine/wine64
# The server from wine64's own library package: the "wineserver" command on PATH comes only with
# the optional "wine" package.
wineserver=/usr/lib/wine/wineserver

xvfb_pid_file="$prefix-xvfb.pid"

stop_display() {
    if [ -f "$xvfb_pid_file" ]; then
        kill "$(cat "$xvfb_pid_file")" 2>/dev/null || true
        rm -f "$xvfb_pid_file"
    fi
}

start_display() {
    [ -n "${DISPLAY:-}" ] || return 0
    number=${DISPLAY#:}
    if [ -e "/tmp/.X$number-lock" ]; then
        echo "wine prefix: display $DISPLAY is taken by another X server" >&2
        exit 1
    fi
    Xvfb "$DISPLAY" -nolisten tcp -screen 0 1280x1024x24 </dev/null >/dev/null 2>&1 &
    echo $! >"$xvfb_pid_file"
    for _ in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$number" ] && return 0
        sleep 0.1
    done
    echo "wine prefix: Xvfb did not start on $DISPLAY" >&2
    exit 1
}

stop_server() {
    if [ -d "$TMPDIR" ]; then
        "$wineserver" -k 2>/dev/null || true
        "$wineserver" -w 2>/dev/null || true
    fi
}

# Runs one wine command of the set-up; a failure says which step failed and with what code, so a
# red run explains itself. A prefix still settling after its first start gets two more tries.
step() { # <what> <command>...
    what=$1
    shift
    code=0
    for attempt in 1 2 3; do
        "$@" </dev/null >"$TMPDIR/step.log" 2>&1 && return 0
        code=$?
        sleep "$attempt"
    done
    echo "wine prefix: $what failed with exit code $code after 3 attempts:" >&2
    cat "$TMPDIR/step.log" >&2
    exit 1
}

case "$action" in
create)
    # Never delete a prefix while its server runs.
    stop_server
    stop_display
    rm -rf "$prefix" "$TMPDIR"
    mkdir -p "$prefix" "$TMPDIR"
    start_display
    # The first start runs wine's set-up programs; wait until every one of them has ended and the
    # server has gone, so no test meets a prefix that is still settling.
    step "creating the prefix (wineboot -i)" "$wine" wineboot -i
    "$wineserver" -w
    # A persistent server makes every later test start fast.
    step "starting the wine server" "$wineserver" -p
    # A crashing test must fail, not wait for a debugger.
    step "switching off the crash debugger" "$wine" reg add \
        'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d "" /f
    shift 2
    for file in "$@"; do
        # Wine sees the host's / as drive Z:.
        step "importing $file" "$wine" reg import "Z:$file"
    done
    ;;
stop)
    stop_server
    stop_display
    # The server's socket folder; the prefix stays for a look at the logs of a failed run.
    rm -rf "$TMPDIR"
    ;;
*)
    echo "usage: $0 create|stop <prefix>" >&2
    exit 2
    ;;
esac
