#!/bin/sh
# Creates a fresh wine prefix for one test run and starts its server, or stops it again.
# Usage: wine-prefix.sh create <prefix> [<registry file>...] | stop <prefix>
# The registry files are imported into the new prefix (the test PKI's trusted root, for one).
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
# The server from wine64's own library package: the "wineserver" command on PATH comes only with
# the optional "wine" package.
wineserver=/usr/lib/wine/wineserver

case "$action" in
create)
    # Never delete a prefix while its server runs.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$prefix"
    mkdir -p "$prefix"
    # A persistent server makes every later test start fast.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    # A crashing test must fail, not wait for a debugger.
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /d "" /f </dev/null >/dev/null 2>&1
    shift 2
    for file in "$@"; do
        # Wine sees the host's / as drive Z:.
        "$wine" reg import "Z:$file" </dev/null >/dev/null 2>&1
    done
    ;;
stop)
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    ;;
*)
    echo "usage: $0 create|stop <prefix>" >&2
    exit 2
    ;;
esac
