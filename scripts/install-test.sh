#!/bin/bash
# The Linux install rules end to end: `cmake --install` of a build into a fresh prefix, the test
# PKI's signature beside the installed engine, then clap-render plays through the installed .clap
# with the registry file the install wrote, and the plug-in's log names the installed engine.
# Usage: install-test.sh <build tree> <clap-render> <engine .p7s> <score>
set -euo pipefail
build=$(cd "$1" && pwd)
render=$2
signature=$3
score=$4
prefix=$build/install-test
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*" >&2; exit 1; }
clap="$prefix/lib/clap/Velmora Sonics/Bravuna Lyreon.clap"
engine=$prefix/lib/velmora/QuorvalEngine.so
registry=$prefix/etc/velmora/registry.reg
for file in "$clap" "$engine" "$prefix/share/velmora/Bravuna Lyreon/Product.xml" "$registry"; do
    [ -f "$file" ] || fail "not installed: $file"
done
grep -qxF "\"base_dir\"=\"$prefix/share/velmora/Bravuna Lyreon\"" "$registry" ||
    fail "base_dir is not the installed product folder"
grep -qxF "\"path_x64\"=\"$engine\"" "$registry" || fail "path_x64 is not the installed engine"

# The test build trusts only the test PKI, whose signature of the same engine bytes goes beside it.
cmp -s "$engine" "${signature%.p7s}" || fail "the installed engine is not the built one"
cp "$signature" "$engine.p7s"
export VELMORA_REGISTRY_FILE=$registry XDG_DATA_HOME=$prefix/appdata
mkdir -p "$XDG_DATA_HOME"
"$render" render "$clap" --score "$score" --out "$prefix/render.wav" --tail 0.2 >/dev/null
[ "$(stat -c %s "$prefix/render.wav")" -gt 100000 ] || fail "nothing rendered"
grep -rqF "$engine" "$XDG_DATA_HOME" || fail "the log does not name the installed engine"
rm -rf "$prefix"
