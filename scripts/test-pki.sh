#!/bin/sh
# Makes the throw-away PKI of the signature tests and the signed test files, inside the build
# tree. Nothing it makes is ever committed or shipped to users: every key is new on each run.
#
# Usage: test-pki.sh <out dir> <payload> cms|authenticode [<name>=<file>...]
#   cms           signs copies of <payload> with detached CMS files "<file>.p7s" (POSIX check)
#   authenticode  signs copies of the PE file <payload> with osslsigncode (Windows check)
#   <name>=<file> further libraries, each signed like the "pinned" case as signed/<name><ext>
#
# <out dir> receives:
#   anchors.pem        the trusted test root, for VELMORA_TRUST_ANCHORS
#   trust-root.reg     registry file that makes a wine prefix trust that root
#   signed/<case><ext> the test files, one per case (see the table at the end)
#   signer.p12, signer.pass  (authenticode) the pinned leaf with its chain and key, and a random
#                      password for it: the signer of a test build's packages when no real
#                      certificate is configured
set -eu
out=$1
payload=$2
mode=$3
shift 3

case "$mode" in
cms) ext=.so ;;
authenticode) ext=.dll ;;
*)
    echo "usage: $0 <out dir> <payload> cms|authenticode [<name>=<file>...]" >&2
    exit 2
    ;;
esac

# The three pinned serials as openssl writes them, most significant byte first. The plug-in keeps
# them least significant byte first.
pinned_1=57D206BB18F52C9063A71E4D
pinned_2=3A4BF821C75A940DE26C3F81
pinned_3=6C952ED0738F1A46BD0752E9
unpinned=1122334455667788990A0B0C
long_serial=0102030405060708090A0B0C0D0E0F10

rm -rf "$out"
mkdir -p "$out/signed"
work=$out/work
mkdir -p "$work"

# One configuration for both test CAs; the CA's folder comes from the environment.
cat >"$work/openssl.cnf" <<'EOF'
[ ca_any ]
dir = ${ENV::CA_DIR}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha1
policy = policy_any
unique_subject = no
email_in_dn = no
copy_extensions = none

[ policy_any ]
commonName = supplied

[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = unused

[ root_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ code_signing ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ server_only ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

# Every certificate but the expired one is valid from a day back for ten years. Wine checks a
# file's certificates as of the file's last-write time, and an installed file gets its time from
# the installer's cabinet, which keeps file times to two seconds, rounded down: a .clap signed
# within two seconds of its certificate was installed with a time before the certificate's
# start, and the signature read as made by an expired certificate (0x800B0101).
start=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)
end=$(date -u -d '3650 days' +%Y%m%d%H%M%SZ)

make_ca() { # <name> <common name>
    dir=$work/$1
    export CA_DIR="$dir"
    mkdir -p "$dir/issued"
    : >"$dir/index.txt"
    echo 01 >"$dir/serial"
    openssl req -config "$work/openssl.cnf" -new -newkey rsa:2048 -nodes -subj "/CN=$2" \
        -keyout "$dir/ca.key" -out "$dir/ca.csr" 2>/dev/null
    openssl ca -batch -config "$work/openssl.cnf" -name ca_any -selfsign -md sha256 -notext \
        -extensions root_ca -startdate "$start" -enddate "$end" -in "$dir/ca.csr" \
        -out "$dir/ca.pem" 2>/dev/null
}

# Leaves are signed by their CA with SHA-1: wine checks the chain of such a leaf only.
issue_leaf() { # <name> <ca> <serial> <extensions> [<start> <end>]
    name=$1
    export CA_DIR="$work/$2"
    echo "$3" >"$CA_DIR/serial"
    openssl req -config "$work/openssl.cnf" -new -newkey rsa:2048 -nodes \
        -subj "/CN=Velmora Test Signer $name" -keyout "$work/$name.key" \
        -out "$work/$name.csr" 2>/dev/null
    if [ $# -ge 6 ]; then
        dates="-startdate $5 -enddate $6"
    else
        dates="-startdate $start -enddate $end"
    fi
    # shellcheck disable=SC2086
    openssl ca -batch -config "$work/openssl.cnf" -name ca_any -notext -extensions "$4" \
        $dates -in "$work/$name.csr" -out "$work/$name.pem" 2>/dev/null
}

make_ca root "Velmora Test Root"
make_ca other "Velmora Untrusted Test Root"
issue_leaf pinned root "$pinned_1" code_signing
issue_leaf unpinned root "$unpinned" code_signing
issue_leaf long root "$long_serial" code_signing
issue_leaf expired root "$pinned_2" code_signing 20200101000000Z 20210101000000Z
issue_leaf server root "$pinned_3" server_only
issue_leaf foreign other "$pinned_1" code_signing
cp "$work/root/ca.pem" "$out/anchors.pem"
if [ "$mode" = authenticode ]; then
    openssl rand -hex 24 >"$out/signer.pass"
    openssl pkcs12 -export -name "Velmora Test Signer" -in "$work/pinned.pem" \
        -inkey "$work/pinned.key" -certfile "$work/root/ca.pem" \
        -passout "file:$out/signer.pass" -out "$out/signer.p12"
fi

# Changes one byte of a file in place, at the given offset.
flip_byte() { # <file> <offset>
    printf 'Z' | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

sign() { # <case> <leaf> <extra certificate or ""> [<file to sign, default the payload>]
    target=$out/signed/$1$ext
    input=${4:-$payload}
    if [ "$mode" = cms ]; then
        cp "$input" "$target"
        # shellcheck disable=SC2046
        openssl cms -sign -binary -md sha256 -outform DER -in "$target" -out "$target.p7s" \
            -signer "$work/$2.pem" -inkey "$work/$2.key" $([ -n "$3" ] && echo "-certfile $3")
    else
        # shellcheck disable=SC2046
        osslsigncode sign -certs "$work/$2.pem" -key "$work/$2.key" -h sha256 \
            $([ -n "$3" ] && echo "-ac $3") -in "$input" -out "$target" >/dev/null
    fi
}

# case                     signer    certificates added beside the signer's
sign pinned                pinned    "$work/root/ca.pem"
sign unpinned              unpinned  "$work/root/ca.pem"
sign long-serial           long      "$work/root/ca.pem"
sign expired               expired   "$work/root/ca.pem"
sign foreign-root          foreign   "$work/other/ca.pem"
sign tampered              pinned    "$work/root/ca.pem"
for extra in "$@"; do
    sign "${extra%%=*}"    pinned    "$work/root/ca.pem" "${extra#*=}"
done
cp "$payload" "$out/signed/unsigned$ext"
if [ "$mode" = cms ]; then
    sign server-usage      server    ""
    sign foreign-leaf-only foreign   ""
    sign bad-signature     pinned    ""
    # The last byte of the CMS file is the last byte of the signature value.
    size=$(wc -c <"$out/signed/bad-signature$ext.p7s")
    flip_byte "$out/signed/bad-signature$ext.p7s" $((size - 1))
    cp "$payload" "$out/signed/garbage$ext"
    printf 'not a signature' >"$out/signed/garbage$ext.p7s"
    # Any byte of the file is covered by the digest.
    flip_byte "$out/signed/tampered$ext" 100
else
    # A byte of the DOS stub: covered by the file's digest, harmless to the loader.
    flip_byte "$out/signed/tampered$ext" 80
    # The last byte of the signature value: the last byte of the PKCS#7 blob in the certificate
    # table (the security data directory of the PE32+ header), which holds no time stamp.
    sign bad-signature pinned "$work/root/ca.pem"
    bad=$out/signed/bad-signature$ext
    le32_at() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
    pe=$(le32_at "$bad" 60)
    table=$(le32_at "$bad" $((pe + 24 + 112 + 4 * 8)))
    # WIN_CERTIFICATE header (8 bytes), then the blob: 30 82 <two length bytes> <content>.
    length=$(od -An -tu1 -j $((table + 10)) -N2 "$bad" | awk '{ print $1 * 256 + $2 }')
    flip_byte "$bad" $((table + 8 + 4 + length - 1))
fi

# The registry entry through which Windows trusts a root: a serialized certificate with its
# SHA-1 hash (property 3) and its DER encoding (property 32).
openssl x509 -in "$work/root/ca.pem" -outform DER -out "$work/root.der"
thumbprint=$(openssl dgst -sha1 -r "$work/root.der" | cut -c1-40 | tr 'a-f' 'A-F')
le32() { printf '%02x,%02x,%02x,%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 24 & 255)); }
der_size=$(wc -c <"$work/root.der")
{
    printf '03,00,00,00,01,00,00,00,14,00,00,00,'
    printf '%s' "$thumbprint" | sed 's/../&,/g'
    printf '20,00,00,00,01,00,00,00,%s,' "$(le32 "$der_size")"
    od -An -v -tx1 "$work/root.der" | tr -s ' \n' ',,' | sed 's/^,//; s/,$//'
} >"$work/blob.hex"
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\r\n' \
        "$thumbprint"
    # Lines of 25 bytes, continued with a backslash as registry exports write them.
    printf '"Blob"=hex:'
    tr ',' '\n' <"$work/blob.hex" | sed '/^$/d' | awk '
        { bytes[NR] = $0 }
        END {
            for (i = 1; i <= NR; i++) {
                printf "%s", bytes[i]
                if (i < NR) printf ","
                if (i < NR && i % 25 == 0) printf "\\\r\n  "
            }
            printf "\r\n"
        }'
} >"$out/trust-root.reg"

rm -rf "$work"
