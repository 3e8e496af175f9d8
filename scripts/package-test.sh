#!/bin/bash
# Runs one case of the installer tests in a wine prefix of its own, made fresh for it, with its own
# Xvfb display and the test PKI's root trusted. Every wine step has a time limit, so a hang fails
# the case instead of stalling the run. The prefix is removed when the case passes and kept for a
# look when it fails; the msiexec logs are in the build tree either way.
#
# Usage: package-test.sh <prefix> <display> <installer_tests.exe> <trust-root.reg> <gtest filter>
set -uo pipefail
prefix=$1
export DISPLAY=$2
program=$3
trust=$4
filter=$5
scripts=$(cd "$(dirname "$0")" && pwd)

stop() { timeout 120 "$scripts/wine-prefix.sh" stop "$prefix" || true; }
trap stop EXIT

started=$(date +%s)
if ! timeout 300 "$scripts/wine-prefix.sh" create "$prefix" "$trust"; then
    echo "package test: making the prefix failed or took more than 5 minutes" >&2
    exit 1
fi
echo "package test: fresh prefix in $(($(date +%s) - started)) s"

env WINEPREFIX="$prefix" TMPDIR="$prefix-tmp" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" \
    timeout -k 10 600 /usr/lib/wine/wine64 "$program" --gtest_filter="$filter"
status=$?
[ "$status" -eq 124 ] && echo "package test: the case took more than 10 minutes" >&2
stop
trap - EXIT
# The wizard's pictures, as PNG files beside the BMP files the test wrote.
shopt -s nullglob
for picture in "$(dirname "$prefix")"/screenshots/*.bmp; do
    convert "$picture" "${picture%.bmp}.png" && rm -f "$picture"
done
[ "$status" -eq 0 ] && rm -rf "$prefix"
exit "$status"
