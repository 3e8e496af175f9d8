#!/bin/bash
# Sets the numeric file and product version in a Windows binary's version resource (the
# VS_FIXEDFILEINFO, which Windows Installer compares), in place. Tests only: it lets the same
# binaries be packaged as an older version for the upgrade cases.
# Usage: set-file-version.sh <file> <a.b.c.d>
set -euo pipefail
file=$1
IFS=. read -r a b c d <<<"$2"
# The structure starts with its signature 0xFEEF04BD (little-endian), then the structure version,
# then file version MS, LS and product version MS, LS.
offset=$(LC_ALL=C grep -obUaP '\xBD\x04\xEF\xFE' "$file" | head -n 1 | cut -d: -f1)
if [ -z "$offset" ]; then
    echo "set-file-version: no version resource in $file" >&2
    exit 1
fi
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
bytes="$(le16 "$b")$(le16 "$a")$(le16 "$d")$(le16 "$c")"
printf "$bytes$bytes" | dd of="$file" bs=1 seek=$((offset + 8)) conv=notrunc status=none
