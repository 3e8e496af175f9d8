#!/bin/bash
# Makes the Windows deliverables of one version from the built binaries: signs every binary, builds
# the plug-in's and the reference engine's installers (MSI, with wixl), signs them, and zips the
# bare .clap for users who install by hand.
#
# Usage: package-windows.sh <out dir> <version> <wxs dir> <clap> <engine dll> [<file>...]
#   <file>...  further files for the plug-in's product folder, beside Product.xml
#
# The signer: VELMORA_SIGNING_PKCS12 names a PKCS#12 file with the code-signing certificate, its
# chain and its key, VELMORA_SIGNING_PASSWORD_FILE a file whose first line is its password;
# VELMORA_SIGNING_TIMESTAMP_URL, when set, is the RFC 3161 time-stamp server.
# VELMORA_PACKAGE_RESTAMP=1 (tests only) sets the binaries' numeric version to <version>, so that
# the same binaries can be packaged as an older version for the upgrade tests.
#
# <out dir> receives Bravuna-Lyreon-<version>-x64.msi, Quorval-Reference-Engine-<version>-x64.msi,
# Bravuna-Lyreon-<version>-x64-clap.zip and stage/, the signed files the installers hold.
set -euo pipefail
out=$1
version=$2
wxs=$(cd "$3" && pwd)
clap=$4
engine=$5
shift 5

pkcs12=${VELMORA_SIGNING_PKCS12:-}
password_file=${VELMORA_SIGNING_PASSWORD_FILE:-}
if [ -z "$pkcs12" ] || [ -z "$password_file" ]; then
    echo "package-windows: set VELMORA_SIGNING_PKCS12 and VELMORA_SIGNING_PASSWORD_FILE" >&2
    exit 2
fi

rm -rf "$out"
stage=$out/stage
mkdir -p "$stage"
out=$(cd "$out" && pwd)
stage=$out/stage

# Signs <file> in place; <description> is the program name shown in the signature.
sign() { # <file> <description>
    local timestamp=()
    if [ -n "${VELMORA_SIGNING_TIMESTAMP_URL:-}" ]; then
        timestamp=(-ts "$VELMORA_SIGNING_TIMESTAMP_URL")
    fi
    osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n "$2" \
        -i "https://www.velmorasonics.com" "${timestamp[@]}" -in "$1" -out "$1.signed" >/dev/null
    mv "$1.signed" "$1"
}

is_binary() { case "$1" in *.clap | *.dll | *.exe) return 0 ;; *) return 1 ;; esac; }

# Stamps (tests only) and signs a staged binary.
prepare() { # <file> <description>
    if [ "${VELMORA_PACKAGE_RESTAMP:-}" = 1 ]; then
        "$(dirname "$0")/set-file-version.sh" "$1" "$version"
    fi
    sign "$1" "$2"
}

cp "$clap" "$stage/Bravuna Lyreon.clap"
cp "$engine" "$stage/QuorvalEngine.dll"
prepare "$stage/Bravuna Lyreon.clap" "Bravuna Lyreon $version"
prepare "$stage/QuorvalEngine.dll" "Quorval Reference Engine $version"

cat >"$stage/Product.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Product name="Bravuna Lyreon" vendor="Velmora Sonics, Inc" version="$version" />
XML

# The product folder's further files: one component each, listed in two include files.
{
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<Include>'
} | tee "$stage/ProductFiles.wxi" >"$stage/ProductFileRefs.wxi"
versioned=(ClapFile)
index=0
for file in "$@"; do
    index=$((index + 1))
    name=$(basename "$file")
    cp "$file" "$stage/$name"
    if is_binary "$name"; then
        prepare "$stage/$name" "Bravuna Lyreon $version"
        versioned+=("ProductFile$index")
    fi
    printf '  <Component Id="ProductFile%d" Guid="*" Win64="yes"><File Id="ProductFile%d" Name="%s" Source="%s" KeyPath="yes" /></Component>\n' \
        "$index" "$index" "$name" "$name" >>"$stage/ProductFiles.wxi"
    printf '  <ComponentRef Id="ProductFile%d" />\n' "$index" >>"$stage/ProductFileRefs.wxi"
done
echo '</Include>' | tee -a "$stage/ProductFiles.wxi" >>"$stage/ProductFileRefs.wxi"

# wixl takes no absolute Source paths: it runs in the stage folder.
build_msi() { # <wxs> <msi> <description> <file id>...
    local source=$1 msi=$2 description=$3
    shift 3
    (cd "$stage" && wixl -a x64 -I "$stage" -D Version="$version" -o "$msi" "$source")
    # wixl leaves the File table's versions empty, so Windows Installer would compare the
    # binaries by hash: give them their version.
    local queries=()
    for id in "$@"; do
        queries+=("UPDATE \`File\` SET \`Version\`='$version', \`Language\`='1033' WHERE \`File\`='$id'")
        queries+=("DELETE FROM \`MsiFileHash\` WHERE \`File_\`='$id'")
    done
    for query in "${queries[@]}"; do
        msibuild "$msi" -q "$query"
    done
    sign "$msi" "$description"
}

plugin_msi=$out/Bravuna-Lyreon-$version-x64.msi
engine_msi=$out/Quorval-Reference-Engine-$version-x64.msi
build_msi "$wxs/lyreon.wxs" "$plugin_msi" "Bravuna Lyreon $version" "${versioned[@]}"
build_msi "$wxs/engine.wxs" "$engine_msi" "Quorval Reference Engine $version" EngineDll

# The bare .clap, signed, for installing by hand.
(cd "$stage" && cmake -E tar cf "$out/Bravuna-Lyreon-$version-x64-clap.zip" --format=zip \
    "Bravuna Lyreon.clap")
