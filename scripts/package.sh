#!/bin/bash
# make package: the deliverables of this version into <build root>/package/, with SHA256SUMS.
#   Bravuna-Lyreon-<version>-x64.msi             the plug-in's installer (signed)
#   Quorval-Reference-Engine-<version>-x64.msi   the reference engine's installer (signed)
#   Bravuna-Lyreon-Setup-<version>-x64.exe       the musicians' setup: both, in a wizard (signed)
#   Bravuna-Lyreon-<version>-x64-clap.zip        the bare, signed .clap
#   bravuna-lyreon_<version>_amd64.deb           the Linux package (cmake --install rules)
#   bravuna-lyreon-dbgsym_<version>_amd64.ddeb   its debug symbols
#
# The signer: VELMORA_SIGNING_PKCS12 and VELMORA_SIGNING_PASSWORD_FILE in the environment (see
# docs/installing.md). Without them the packages are signed with the Windows test build's throw-away CA,
# which no machine outside the tests trusts.
# Usage: package.sh <build root> <jobs>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$1
jobs=$2
out=$root/package

if [ -n "${VELMORA_SIGNING_PKCS12:-}" ]; then
    [ -n "${VELMORA_SIGNING_PASSWORD_FILE:-}" ] || {
        echo "make package: VELMORA_SIGNING_PKCS12 needs VELMORA_SIGNING_PASSWORD_FILE" >&2
        exit 2
    }
    pkcs12=$(realpath "$VELMORA_SIGNING_PKCS12")
    password=$(realpath "$VELMORA_SIGNING_PASSWORD_FILE")
    # A release tree of its own: the test tree's packages stay signed by the test CA.
    windows=$root/package-windows
    cmake --preset windows-x64 -B "$windows" -DVELMORA_BUILD_TESTS=OFF \
        -DVELMORA_SIGNING_PKCS12="$pkcs12" -DVELMORA_SIGNING_PASSWORD_FILE="$password" \
        -DVELMORA_SIGNING_TIMESTAMP_URL="${VELMORA_SIGNING_TIMESTAMP_URL:-}" >/dev/null
else
    windows=$root/windows-x64
    cmake --preset windows-x64 -B "$windows" >/dev/null
    cmake --build "$windows" -j "$jobs" --target test_pki
    pkcs12=$(realpath "$windows/test-pki/signer.p12")
    password=$(realpath "$windows/test-pki/signer.pass")
    echo "make package: no VELMORA_SIGNING_PKCS12: signing with the throw-away test CA"
fi
cmake --build "$windows" -j "$jobs" --target windows_packages

linux=$root/linux-release
scripts/package-linux.sh "$linux" "$pkcs12" "$password" "$jobs"

rm -rf "$out"
mkdir -p "$out"
cp "$windows"/package/*.msi "$windows"/package/*.exe "$windows"/package/*.zip "$linux"/cpack/*.deb "$linux"/cpack/*.ddeb "$out/"
(cd "$out" && sha256sum -- * >SHA256SUMS)
echo "make package: $out"
(cd "$out" && ls -l -- *)
