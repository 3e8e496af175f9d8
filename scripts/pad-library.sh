#!/bin/sh
# Copies a library and pads the copy with random bytes to a given size, as an engine that carries
# its data after its code: the loader reads only what the headers name, the digest and the
# signature cover every byte.
# Usage: pad-library.sh <library> <out> <size in bytes>
set -eu
size=$(wc -c <"$1")
if [ "$size" -gt "$3" ]; then
    echo "$0: $1 is larger than $3 bytes already" >&2
    exit 1
fi
cp "$1" "$2"
head -c $(($3 - size)) /dev/urandom >>"$2"
