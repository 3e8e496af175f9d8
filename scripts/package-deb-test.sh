#!/bin/bash
# The Linux package as a user gets it: made as `make package` makes it (scripts/package-linux.sh,
# here with the test build's signer), checked by lintian, then unpacked with dpkg -x into a scratch
# root that a mount namespace lays over / (overlays of /usr and /etc, nothing outside the namespace
# changes), where the packaged clap-render plays the demo score through the packaged .clap, its
# engine and its trust anchors, at the package's own paths; lyreon-doctor agrees, and each tool's
# manual page names every option its --help names; docs/installing.md lists the package's files.
# Usage: package-deb-test.sh <linux-release tree> <signer.p12> <password file> <score> <work dir>
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
tree=$1
p12=$2
password=$3
score=$(realpath "$4")
work=$5

fail() { echo "package test: $*" >&2; exit 1; }

"$scripts/package-linux.sh" "$tree" "$p12" "$password" 2 >/dev/null
deb=$(ls "$tree"/cpack/bravuna-lyreon_*_amd64.deb)
ddeb=$(ls "$tree"/cpack/bravuna-lyreon-dbgsym_*_amd64.ddeb)

# lintian: no error or warning (overridden tags are shown with their reasons).
lintian --fail-on error,warning --show-overrides "$deb" "$ddeb" ||
    fail "lintian found problems in the package (above)"

rm -rf "$work"
mkdir -p "$work/root" "$work/appdata"
work=$(cd "$work" && pwd)
case "$work" in *[:,]*) fail "the work folder's path has a colon or comma: $work" ;; esac
dpkg -x "$deb" "$work/root"
root=$work/root
for file in "usr/lib/clap/Velmora Sonics/Bravuna Lyreon.clap" usr/lib/velmora/QuorvalEngine.so \
    usr/lib/velmora/QuorvalEngine.so.p7s usr/share/velmora/trust-anchors.pem \
    etc/velmora/registry.reg usr/bin/clap-render usr/bin/lyreon-doctor \
    usr/share/man/man1/clap-render.1.gz usr/share/man/man1/lyreon-doctor.1.gz; do
    [ -s "$root/$file" ] || fail "not in the package: /$file"
done

# docs/installing.md lists the package's files as they are.
docs=$(dirname "$scripts")/docs/installing.md
listed=$(awk '/<!-- package contents:/ { on = 1; next } on && /^```text/ { next }
              on && /^```/ { exit } on { print }' "$docs")
shipped=$(dpkg-deb -c "$deb" | grep -v '^d' | sed 's|^.* \./|/|')
[ -n "$listed" ] && [ "$listed" = "$shipped" ] || {
    diff <(echo "$listed") <(echo "$shipped") >&2
    fail "docs/installing.md's list of the package's files is not the package's (< docs, > package)"
}

# Every option of a tool's --help (each subcommand's too) is in its manual page, and the reverse.
options() { grep -Eo -- '--[a-z][a-z-]*' | sort -u; }
man_options() { zcat "$root/usr/share/man/man1/$1.1.gz" | sed 's/\\-/-/g' | options; }
# The packaged tools, run in place for their --help (no plug-in is loaded).
help_options() {
    if [ "$1" = clap-render ]; then
        for command in "" info render; do
            # shellcheck disable=SC2086
            "$root/usr/bin/clap-render" $command --help
        done
    else
        "$root/usr/bin/$1" --help
    fi | options
}
for tool in clap-render lyreon-doctor; do
    if ! diff <(help_options "$tool") <(man_options "$tool") >"$work/$tool.options.diff"; then
        cat "$work/$tool.options.diff" >&2
        fail "$tool's manual page and --help name different options (< --help, > manual)"
    fi
done

# At the package's paths: /usr and /etc seen through overlays with the unpacked root on top, in a
# mount namespace of this test alone. The plug-in reads /etc/velmora/registry.reg (no
# VELMORA_REGISTRY_FILE) and /usr/share/velmora/trust-anchors.pem, as on an installed machine.
export root score work
unshare --mount --map-root-user bash -euo pipefail -c '
    mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
    mount -t overlay overlay -o "lowerdir=$root/etc:/etc" /etc
    unset VELMORA_REGISTRY_FILE
    export XDG_DATA_HOME=$work/appdata
    clap=/usr/lib/clap/Velmora\ Sonics/Bravuna\ Lyreon.clap
    /usr/bin/clap-render render "$clap" --score "$score" -o "$work/demo.wav" --tail 0.5
    /usr/bin/lyreon-doctor >"$work/doctor.txt" || { cat "$work/doctor.txt"; exit 1; }
' || fail "the packaged plug-in did not play at the package's paths (above)"

# Sound: the demo's peak is well above silence.
peak=$(sox "$work/demo.wav" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
awk -v p="$peak" 'BEGIN { exit !(p > 0.05) }' || fail "the render is silent (peak $peak)"
grep -rqF /usr/lib/velmora/QuorvalEngine.so "$work/appdata" ||
    fail "the plug-in's log does not name the packaged engine"
echo "package test: the package plays at its paths (peak $peak); lintian clean"
rm -rf "$work"
