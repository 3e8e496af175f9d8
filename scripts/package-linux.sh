#!/bin/bash
# The Linux package: the linux-release tree (with debug information) configured with a signer,
# built, and turned into bravuna-lyreon_<version>_amd64.deb and its debug symbols,
# bravuna-lyreon-dbgsym_<version>_amd64.ddeb, in <tree>/cpack/. The signer signs the engine
# (a detached CMS signature) and its roots become the package's trust anchors.
# Usage: package-linux.sh <tree> <signer.p12> <password file> <jobs>
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$1
pkcs12=$(realpath "$2")
password=$(realpath "$3")
jobs=$4

cmake --preset linux-release -B "$tree" -DVELMORA_SIGNING_PKCS12="$pkcs12" \
    -DVELMORA_SIGNING_PASSWORD_FILE="$password" >/dev/null
cmake --build "$tree" -j "$jobs"
rm -rf "$tree/cpack"
(cd "$tree" && cpack -G DEB -B cpack >/dev/null)
ls "$tree"/cpack/*.deb "$tree"/cpack/*.ddeb >/dev/null
