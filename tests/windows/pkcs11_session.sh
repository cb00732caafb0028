#!/bin/sh
# pkcs11_client.exe loads orv-pkcs11.dll under wine over a virtual token that orvtool.exe
# personalised (an application, a container, an RSA signing key); OpenSSL checks the signature
# with the public key orvtool exported.
#   pkcs11_session.sh <wine-run> <program dir> <work dir> <openssl>
set -eu
run="$1" bin="$2" work="$3" openssl="$4"
rm -rf "$work"
mkdir -p "$work"
win() { printf 'Z:%s' "$1"; }
tool() { "$run" "$bin/orvtool.exe" "$@"; }
tool vcard init --dir "$(win "$work/token")" >/dev/null
export ORV_CONFIG="$(win "$work/token/orv.conf")"
tool app create app1 --admin-pin 12345678 --pin 87654321 >/dev/null
tool container create --app app1 c1 --pin 87654321 >/dev/null
tool key gen --app app1 --container c1 --type rsa2048 -o "$(win "$work/pub.pem")" \
  --pin 87654321 >/dev/null
printf 'a message signed through PKCS#11 on Windows' >"$work/data"
"$run" "$bin/pkcs11_client.exe" 87654321 "$(win "$work/data")" "$(win "$work/sig")"
"$openssl" dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data"
printf 'another message' >"$work/other"
if "$openssl" dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/other" \
  >/dev/null 2>&1; then
  echo "pkcs11_session: the signature verifies over other data too" >&2
  exit 1
fi
