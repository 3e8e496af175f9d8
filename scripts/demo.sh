#!/bin/bash
# The demo: renders the example phrase through the real plug-in and the signed reference engine
# of the demo build, draws its spectrogram and shows the plug-in's log.
# Usage: demo.sh <demo build tree>
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)

plugin="$build/src/Bravuna Lyreon.clap"
render="$build/tools/clap-render/clap-render"
score=examples/demo.score
wav="$build/lyreon-demo.wav"
png="$build/lyreon-demo.png"

# The demo installation lives in the build tree: the registry stand-in's file names the signed
# engine, and the plug-in's log goes to an application data folder of the build tree.
export VELMORA_REGISTRY_FILE="$build/registry.reg"
export XDG_DATA_HOME="$build/appdata"
mkdir -p "$XDG_DATA_HOME"
log_folder="$XDG_DATA_HOME/Velmora Sonics, Inc/Bravuna Lyreon"

echo "== Bravuna Lyreon demo: $score through $(basename "$plugin") and the reference engine"
# --force: a second run replaces the first one's result.
"$render" render "$plugin" --score "$score" --out "$wav" --force
sox -V1 "$wav" -n spectrogram -x 1200 -y 513 -z 100 -t "Bravuna Lyreon - $score" -o "$png"

echo
echo "== The result"
echo "audio:       $wav"
echo "spectrogram: $png"
sox -V1 "$wav" -n stat 2>&1 | grep -E '^(Length|Maximum amplitude|RMS +amplitude|Rough +frequency)'

echo
log=$(ls -t "$log_folder"/*.log 2>/dev/null | head -n 1 || true)
if [ -n "$log" ]; then
    echo "== The plug-in's log: $log (last lines)"
    tail -n 12 "$log"
else
    echo "== No log was written in $log_folder"
fi
