#!/bin/bash
# The smoke host loads the module from folders named in CJK, Greek and Cyrillic: a host's path
# argument takes any folder name (on Windows the command line is read as UTF-16).
# Usage: smoke-host-any-folder.sh <clap_smoke_host> <module> [<emulator and its arguments>...]
set -euo pipefail
host=$1
module=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/lyreon-any-folder.XXXXXX")
trap 'rm -rf "$work"' EXIT
# File names are UTF-8 on this side; wine passes them on as UTF-16 only when the locale says so.
export LC_ALL=C.UTF-8
for name in "音楽 サポート" "Υποστήριξη" "Поддержка"; do
    mkdir -p "$work/$name"
    cp "$module" "$work/$name/"
    "$@" "$host" "$work/$name/$(basename "$module")" | tr -d '\r' | grep -qxF \
        "smoke host: all checks passed" || { echo "the module in '$name' failed" >&2; exit 1; }
    echo "loaded from $name"
done
