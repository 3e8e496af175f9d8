#!/bin/bash
# Signs a library for the POSIX signature check: a detached CMS signature in DER beside it, made
# with the certificate, chain and key of a PKCS#12 file. Only the certificates are written out
# (they are public); the key is read straight from the PKCS#12 file.
# Usage: sign-detached.sh <library> <out .p7s> <pkcs12> <password file>
set -euo pipefail
leaf=$2.leaf.pem
chain=$2.chain.pem
trap 'rm -f "$leaf" "$chain"' EXIT
openssl pkcs12 -in "$3" -passin "file:$4" -nokeys -clcerts -out "$leaf"
openssl pkcs12 -in "$3" -passin "file:$4" -nokeys -cacerts -out "$chain"
extra=()
if grep -q 'BEGIN CERTIFICATE' "$chain"; then
    extra=(-certfile "$chain")
fi
openssl cms -sign -binary -md sha256 -outform DER -in "$1" -out "$2" -signer "$leaf" \
    "${extra[@]}" -inkey "$3" -passin "file:$4"
