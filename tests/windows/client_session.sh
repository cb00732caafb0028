#!/bin/sh
# load_client.exe against a virtual token under wine: orvtool.exe makes the token, an
# application, a container and an RSA signing key; the client signs a file through the DLL it
# loaded, and OpenSSL checks the signature with the public key orvtool exported.
#   client_session.sh <wine-run> <program dir> <work dir> <export list> <openssl>
set -eu
run="$1" bin="$2" work="$3" list="$4" openssl="$5"
rm -rf "$work"
mkdir -p "$work"
# Windows paths of the same files (wine shows the root as Z:).
win() { printf 'Z:%s' "$1"; }
tool() { "$run" "$bin/orvtool.exe" "$@"; }
tool vcard init --dir "$(win "$work/token")" >/dev/null
export ORV_CONFIG="$(win "$work/token/orv.conf")"
tool app create app1 --admin-pin 12345678 --pin 87654321 >/dev/null
tool container create --app app1 c1 --pin 87654321 >/dev/null
tool key gen --app app1 --container c1 --type rsa2048 -o "$(win "$work/pub.pem")" \
  --pin 87654321 >/dev/null
printf 'a message for the token to sign, signed as given (PKCS#1 v1.5)' >"$work/data"
"$run" "$bin/load_client.exe" "$(win "$list")" app1 c1 87654321 "$(win "$work/data")" \
  "$(win "$work/sig")"
"$openssl" pkeyutl -verify -pubin -inkey "$work/pub.pem" -in "$work/data" -sigfile "$work/sig"
# A signature over other data must not verify: the check above is not vacuous.
printf 'another message' >"$work/other"
if "$openssl" pkeyutl -verify -pubin -inkey "$work/pub.pem" -in "$work/other" \
  -sigfile "$work/sig" >/dev/null 2>&1; then
  echo "client_session: the signature verifies over other data too" >&2
  exit 1
fi
