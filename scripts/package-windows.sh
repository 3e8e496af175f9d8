#!/bin/bash
# Makes the Windows deliverables of one version from the built binaries: signs every binary, builds
# the plug-in's and the reference engine's installers (MSI, with wixl), signs them, builds the
# musicians' setup around the two (NSIS, with makensis) and signs it, and zips the bare .clap for
# users who install by hand.
#
# Usage: package-windows.sh <out dir> <version> <wxs dir> <clap> <engine dll> <actions dll>
#                           [<file>...]
#   <actions dll>  the installers' custom actions (packaging/windows/folder_actions.cpp)
#   <file>...      further files for the plug-in's product folder, beside Product.xml
#
# The signer: VELMORA_SIGNING_PKCS12 names a PKCS#12 file with the code-signing certificate, its
# chain and its key, VELMORA_SIGNING_PASSWORD_FILE a file whose first line is its password;
# VELMORA_SIGNING_TIMESTAMP_URL, when set, is the RFC 3161 time-stamp server.
# VELMORA_PACKAGE_RESTAMP=1 (tests only) sets the binaries' numeric version to <version>, so that
# the same binaries can be packaged as an older version for the upgrade tests.
#
# <out dir> receives Bravuna-Lyreon-<version>-x64.msi, Quorval-Reference-Engine-<version>-x64.msi,
# Bravuna-Lyreon-Setup-<version>-x64.exe, Bravuna-Lyreon-<version>-x64-clap.zip and stage/, the
# signed files the installers hold.
set -euo pipefail
out=$1
version=$2
wxs=$(cd "$3" && pwd)
clap=$4
engine=$5
actions=$6
shift 6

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

cp "$actions" "$stage/folder_actions.dll"
sign "$stage/folder_actions.dll" "Velmora Sonics installer actions"
cp "$wxs/lyreon.ico" "$stage/lyreon.ico"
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

# wixl, without its warning about Secure="yes", which it does not know (see build_msi).
run_wixl() {
    wixl "$@" 2> >(grep -v -e "has no property named 'Secure'" -e '^$' >&2)
}

# What wixl 0.101 drops from a source, read from its preprocessed form (one element a line): the
# Ids of the elements <element> that carry <attribute>="<value>".
declared() { # <wxs> <element> <attribute> <value>
    (cd "$stage" && run_wixl -E -a x64 -I "$stage" -D Version="$version" -D UninstallEntryGuid=0 "$1") |
        grep "<$2 " | grep "$3=\"$4\"" | sed 's/.* Id="\([^"]*\)".*/\1/'
}

# The _Validation table that wixl does not write, which Microsoft's validation (ICE) reads first:
# one row for each column of each table of <msi>, from validation.tsv, with Nullable from the
# column's own type (an upper-case type letter allows nulls).
validation_table() { # <msi>
    printf 'Table\tColumn\tNullable\tMinValue\tMaxValue\tKeyTable\tKeyColumn\tCategory\tSet\tDescription\n'
    printf 's32\ts32\ts4\tI4\tI4\tS255\tI2\tS32\tS255\tS255\n'
    printf '_Validation\tTable\tColumn\n'
    local table
    for table in $(msiinfo tables "$1" | tr -d '\r' | grep -v '^_'); do
        msiinfo export "$1" "$table" | tr -d '\r' | head -2 |
            awk -F '\t' -v OFS='\t' -v table="$table" -v schema="$wxs/validation.tsv" '
                BEGIN {
                    while ((getline line <schema) > 0) {
                        if (line ~ /^#/) continue
                        split(line, field, "\t")
                        if (field[1] == table)
                            known[field[2]] = field[3] OFS field[4] OFS field[5] OFS field[6] \
                                OFS field[7] OFS field[8]
                    }
                }
                NR == 1 { split($0, name, "\t"); next }
                {
                    for (i = 1; i <= NF; i++) {
                        if (!(name[i] in known)) {
                            print "package-windows: " table "." name[i] \
                                " is not in validation.tsv" >"/dev/stderr"
                            exit 1
                        }
                        print table, name[i], ($i ~ /^[A-Z]/ ? "Y" : "N"), known[name[i]], ""
                    }
                }'
    done
}

# wixl takes no absolute Source paths: it runs in the stage folder.
build_msi() { # <wxs> <msi> <description> <file id>...
    local source=$1 msi=$2 description=$3
    shift 3
    # The installed-programs entry's component has its key under the product code, which is new
    # in every build: so is its GUID.
    local entry_guid
    entry_guid=$(tr 'a-f' 'A-F' </proc/sys/kernel/random/uuid)
    (cd "$stage" && run_wixl -a x64 -I "$stage" -D Version="$version" \
        -D UninstallEntryGuid="$entry_guid" -o "$msi" "$source")
    local queries=()
    # wixl leaves the File table's versions empty, so Windows Installer would compare the
    # binaries by hash: give them their version.
    for id in "$@"; do
        queries+=("UPDATE \`File\` SET \`Version\`='$version', \`Language\`='1033' WHERE \`File\`='$id'")
        queries+=("DELETE FROM \`MsiFileHash\` WHERE \`File_\`='$id'")
    done
    # wixl fills SecureCustomProperties with its own upgrade properties only: the source's
    # Secure="yes" properties join them, or a managed or elevated install would drop them.
    local secure property
    secure=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F '\t' '$1 == "SecureCustomProperties" { print $2 }')
    for property in $(declared "$source" Property Secure yes); do
        [[ ";$secure;" == *";$property;"* ]] || secure=${secure:+$secure;}$property
    done
    queries+=("UPDATE \`Property\` SET \`Value\`='$secure' WHERE \`Property\`='SecureCustomProperties'")
    # wixl ignores Absent="disallow": msidbFeatureAttributesUIDisallowAbsent (16).
    local feature attributes
    for feature in $(declared "$source" Feature Absent disallow); do
        attributes=$(msiinfo export "$msi" Feature | tr -d '\r' |
            awk -F '\t' -v f="$feature" 'NR > 3 && $1 == f { print $8 }')
        queries+=("UPDATE \`Feature\` SET \`Attributes\`=$((attributes | 16)) WHERE \`Feature\`='$feature'")
    done
    for query in "${queries[@]}"; do
        msibuild "$msi" -q "$query"
    done
    validation_table "$msi" >"$stage/_Validation.idt"
    msibuild "$msi" -i "$stage/_Validation.idt"
    sign "$msi" "$description"
}

plugin_msi=$out/Bravuna-Lyreon-$version-x64.msi
engine_msi=$out/Quorval-Reference-Engine-$version-x64.msi
build_msi "$wxs/lyreon.wxs" "$plugin_msi" "Bravuna Lyreon $version" "${versioned[@]}"
build_msi "$wxs/engine.wxs" "$engine_msi" "Quorval Reference Engine $version" EngineDll

# The musicians' setup: both packages in one signed program with a wizard (packaging/windows/
# setup.nsi). The 64-bit stub and plug-ins are Debian's nsis package's amd64-unicode ones.
setup=$out/Bravuna-Lyreon-Setup-$version-x64.exe
makensis -V2 -WX -DVERSION="$version" -DENGINE_MSI="$engine_msi" -DPLUGIN_MSI="$plugin_msi" \
    -DLICENCE="$wxs/../licence.txt" -DICON="$wxs/lyreon.ico" -DOUTFILE="$setup" "$wxs/setup.nsi" >/dev/null
sign "$setup" "Bravuna Lyreon $version Setup"

# The bare .clap, signed, and the product folder's Product.xml, for installing by hand.
(cd "$stage" && cmake -E tar cf "$out/Bravuna-Lyreon-$version-x64-clap.zip" --format=zip \
    "Bravuna Lyreon.clap" Product.xml)
