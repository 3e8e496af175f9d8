#!/bin/sh
# Runs the host-name probe from a folder whose path is far longer than 260 characters (hosts get
# installed in deep folders) and checks that it still knows its own name.
# Usage: deep-host-test.sh <probe executable> [<emulator and its arguments>...]
set -eu
probe=$1
shift
ext=
case "$probe" in *.exe) ext=.exe ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/lyreon-deep-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
folder=$work
for level in 1 2 3 4 5 6; do
    folder=$folder/a-rather-long-folder-name-for-level-$level-of-the-host-install
done
mkdir -p "$folder"
cp "$probe" "$folder/DeepHost$ext"
[ ${#folder} -gt 300 ] || { echo "folder path too short: ${#folder}" >&2; exit 1; }

name=$("$@" "$folder/DeepHost$ext" | tr -d '\r')
if [ "$name" != "DeepHost" ]; then
    echo "host name from a ${#folder}-character folder: '$name', expected 'DeepHost'" >&2
    exit 1
fi
echo "host name read from a ${#folder}-character folder: $name"
