#!/bin/bash
# The Linux package: the linux-release tree (with debug information) configured with a signer,
# built, and turned into bravuna-lyreon_<version>_amd64.deb and its debug symbols,
# bravuna-lyreon-dbgsym_<version>_amd64.ddeb, in <tree>/cpack/. The signer signs the engine
# (a detached CMS signature) and its roots become the package's trust anchors.
# Usage: package-linux.sh <tree> <signer.p12> <password file> <jobs>
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=$PWD/scripts
tree=$1
pkcs12=$(realpath "$2")
password=$(realpath "$3")
jobs=$4

cmake --preset linux-release -B "$tree" -DVELMORA_SIGNING_PKCS12="$pkcs12" \
    -DVELMORA_SIGNING_PASSWORD_FILE="$password" >/dev/null
cmake --build "$tree" -j "$jobs"
rm -rf "$tree/cpack"
(cd "$tree" && cpack -G DEB -B cpack >/dev/null)

# What CPack 3.25 leaves wrong, put right with dpkg-deb: the package's engine, which CPack
# stripped after it was signed, is signed again as it is shipped; the package gets no postinst and
# postrm that run ldconfig (the engine's folder, /usr/lib/velmora, is private: ldconfig does not
# read it); the debug package gets its md5sums with the paths inside the package (CPack writes its
# staging folder's) and its documentation folder as a link to the package's, as Debian's own
# -dbgsym packages have it.
repack() { # <package file> <fix> : unpacks, runs <fix> in the unpacked root, packs again
    local root=$tree/cpack/repack
    rm -rf "$root"
    dpkg-deb -R "$1" "$root"
    (cd "$root" && "$2")
    find "$root" -path "$root/DEBIAN" -prune -o -type f -printf '%P\0' | sort -z |
        (cd "$root" && xargs -0 md5sum) >"$root/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zxz -b "$root" "$1" >/dev/null
    rm -rf "$root"
}
main_package() {
    local engine=usr/lib/velmora/QuorvalEngine.so
    "$scripts/sign-detached.sh" "$engine" "$engine.p7s" "$pkcs12" "$password"
    rm -f DEBIAN/postinst DEBIAN/postrm
}
debug_package() {
    mkdir -p usr/share/doc
    ln -s bravuna-lyreon usr/share/doc/bravuna-lyreon-dbgsym
}
repack "$(ls "$tree"/cpack/bravuna-lyreon_*.deb)" main_package
repack "$(ls "$tree"/cpack/bravuna-lyreon-dbgsym_*.ddeb)" debug_package
