#!/bin/bash
# The Linux package's trust anchors: the roots (self-signed certificates) of the chain that a
# PKCS#12 signer file carries, as PEM. The plug-in's signature check reads them beside the
# system's CA store, so the package's engine is accepted wherever the package is installed. A
# signer file without its root gives an empty file: the root must then be in the system's store.
# Usage: package-anchors.sh <signer.p12> <password file> <out.pem>
set -euo pipefail
p12=$1
password=$2
out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# OpenSSL 3 reads older PKCS#12 files (RC2, 3DES) only with its legacy provider.
openssl pkcs12 -in "$p12" -passin "file:$password" -nokeys -out "$work/all.pem" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$p12" -passin "file:$password" -nokeys -out "$work/all.pem"
awk -v dir="$work" '
    /-----BEGIN CERTIFICATE-----/ { n++; keep = 1 }
    keep { print >(dir "/cert" n ".pem") }
    /-----END CERTIFICATE-----/ { keep = 0 }' "$work/all.pem"

: >"$work/anchors.pem"
for cert in "$work"/cert*.pem; do
    [ -f "$cert" ] || continue
    subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)
    issuer=$(openssl x509 -in "$cert" -noout -issuer -nameopt RFC2253)
    # A root: its own issuer, and its signature verifies with its own key.
    if [ "${subject#subject=}" = "${issuer#issuer=}" ] &&
        openssl verify -CAfile "$cert" "$cert" >/dev/null 2>&1; then
        openssl x509 -in "$cert" >>"$work/anchors.pem"
    fi
done
[ -s "$work/anchors.pem" ] ||
    echo "package-anchors: $p12 carries no root certificate: the package's anchors file is empty," \
        "and the signer's root must be in the system's CA store" >&2
mv "$work/anchors.pem" "$out"
