#!/usr/bin/env bash
# test-provider.sh [BUILD_DIR] - the OpenSSL provider (BUILD_DIR/lib/orv-provider.so, default
# build/normal) under the openssl command, on a virtual token of its own: the worked examples of
# the README's provider section.
#   - storeutl lists a container's certificate and keys by an orv: URI;
#   - SM2: dgst -sign with the default signer identity and with -sigopt distid:, a signature of a
#     given e (pkeyutl), a self-signed certificate (req -x509) that openssl verify accepts, a CSR
#     that req -verify accepts, certificates issued by x509 -CAkey and ca -keyfile with the
#     token's key, decryption with the exchange key, a CMS signature (cms -sign,
#     cms -verify) when this OpenSSL can make one at all;
#   - RSA: PKCS#1 v1.5 (dgst, pkeyutl) and PSS (pkeyutl) signatures that OpenSSL verifies;
#   - TLS 1.3 on loopback in a private network namespace (as root): s_server with the token's
#     RSA key and certificate, s_client with a client certificate and key on the token;
#   - OpenSSL's own SM2 and RSA keys (files, genpkey) work as before with the provider loaded
#     first;
#   - the README's C example, built against an installed copy, signs by OSSL_STORE_open.
# Each check prints "ok - ...", "skip - ..." or "FAIL - ..." with the program's output; the
# script exits 1 if any failed. Everything happens in a scratch directory, removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/normal}" 2>/dev/null && pwd)" || {
  echo "test-provider.sh: no build tree ${1:-$root/build/normal} (run scripts/build.sh normal)" >&2
  exit 1
}
die() { echo "test-provider.sh: $*" >&2; exit 1; }
orvtool="$build/bin/orvtool"
for f in "$build/lib/orv-provider.so" "$orvtool"; do
  [ -e "$f" ] || die "$f is not built (run scripts/build.sh normal)"
done
command -v openssl >/dev/null || die "openssl is missing"
command -v cc >/dev/null || die "a C compiler (cc) is missing"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/orv-provider.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "${ORV_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cd "$scratch"
export HOME="$scratch/home" ORV_CONFIG="$scratch/card/orv.conf"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME ORV_PIN ORV_TRACE_FILE OPENSSL_CONF OPENSSL_MODULES || true

failures=0
log=""
run() {  # run NAME COMMAND...: the command's output in NAME.log, which becomes $log
  log="$scratch/$1.log"
  shift
  "$@" >"$log" 2>&1
}
pass() { echo "ok - $1"; }
skip() { echo "skip - $1"; }
fail() {
  echo "FAIL - $1"
  [ -f "$log" ] && sed 's/^/    | /' "$log"
  failures=$((failures + 1))
}
check() {  # check WHAT NAME COMMAND...: pass when the command succeeds
  local what="$1"
  shift
  if run "$@"; then pass "$what"; else fail "$what"; fi
}
prov=(-provider-path "$build/lib" -provider orv -provider default)
ossl() {  # openssl with the token's provider
  local cmd="$1"
  shift
  openssl "$cmd" "${prov[@]}" "$@"
}

echo "== provider: a virtual token with SM2 and RSA containers"
pin=246810
"$orvtool" vcard init --dir "$scratch/card" >/dev/null
"$orvtool" app create app1 --pin "$pin" --admin-pin 13579111 >/dev/null
for c in s1 r1 r2 r3; do "$orvtool" container create "$c" --app app1 --pin "$pin" >/dev/null; done
"$orvtool" key gen --app app1 --container s1 --type sm2 --pin "$pin" -o s1.pem >/dev/null
"$orvtool" key gen --app app1 --container s1 --type sm2 --exchange --pin "$pin" -o s1x.pem >/dev/null
"$orvtool" key gen --app app1 --container r1 --type rsa2048 --pin "$pin" -o r1.pem >/dev/null
"$orvtool" key gen --app app1 --container r2 --type rsa2048 --pin "$pin" -o r2.pem >/dev/null
"$orvtool" key gen --app app1 --container r3 --type rsa1024 --pin "$pin" -o r3.pem >/dev/null
serial="$("$orvtool" info | sed -n 's/^Serial number: *//p')"
sm2="orv:token=$serial;app=app1;container=s1"
head -c 3000 /dev/urandom >msg
printf '%s\n' "$pin" >pin.txt

echo "== provider: store and SM2"
if run storeutl ossl storeutl -passin "pass:$pin" "$sm2" &&
  grep -q "Public key" "$log" && grep -q "Pkey" "$log" &&
  ossl pkey -pubin -in "$sm2;type=public" -outform DER | cmp -s - <(openssl pkey -pubin -in s1.pem -outform DER); then
  pass "storeutl lists the container's keys; the public key is the one orvtool exports"
else
  fail "storeutl lists the container's keys; the public key is the one orvtool exports"
fi

printed="$("$orvtool" container info --app app1 --container s1 | sed -n 's/^  OpenSSL URI: *//p')"
if [ "$printed" = "$sm2" ] && run printed-uri ossl storeutl -passin "pass:$pin" "$printed" &&
  grep -q "Total found: 2" "$log"; then
  pass "the URI orvtool container info prints opens the container"
else
  log="$scratch/none"
  fail "the URI orvtool container info prints opens the container (printed: $printed)"
fi

check "dgst -sm3 -sign: the default identity 1234567812345678 (OpenSSL and orvtool verify)" sm2-dgst \
  sh -c 'openssl dgst "$@" -sm3 -sign "'"$sm2"'" -passin pass:'"$pin"' -out sig msg &&
         openssl dgst -sm3 -verify s1.pem -sigopt distid:1234567812345678 -signature sig msg &&
         "'"$orvtool"'" verify --pubkey s1.pem -s sig -i msg' sh "${prov[@]}"
check "dgst -sm3 -sign -sigopt distid:, the PIN from a pin-source file" sm2-distid \
  sh -c 'openssl dgst "$@" -sm3 -sign "'"$sm2"'?pin-source=file:'"$scratch"'/pin.txt" \
           -sigopt distid:alice@example.com -out sig2 msg &&
         openssl dgst -sm3 -verify s1.pem -sigopt distid:alice@example.com -signature sig2 msg &&
         ! openssl dgst -sm3 -verify s1.pem -signature sig2 msg' sh "${prov[@]}"
head -c 32 /dev/urandom >e
check "pkeyutl -sign of a given e" sm2-e \
  sh -c 'openssl pkeyutl "$@" -sign -inkey "'"$sm2"'" -passin pass:'"$pin"' -in e -out esig &&
         openssl pkeyutl -verify -pubin -inkey s1.pem -in e -sigfile esig' sh "${prov[@]}"
if run wrong-pin ossl pkeyutl -sign -inkey "$sm2" -passin pass:000000 -in e -out /dev/null; then
  fail "a wrong PIN is refused with its reason, and the PIN is not shown"
elif grep -q "PIN incorrect" "$log" && ! grep -q 000000 "$log"; then
  pass "a wrong PIN is refused with its reason, and the PIN is not shown"
else
  fail "a wrong PIN is refused with its reason, and the PIN is not shown"
fi
"$orvtool" pin verify --app app1 --pin "$pin" >/dev/null 2>&1 || true  # the retry counter back

check "req -x509: an SM2 self-signed certificate that openssl verify accepts" sm2-cert \
  sh -c 'openssl req "$@" -new -x509 -key "'"$sm2"'" -passin pass:'"$pin"' -sm3 \
           -subj /CN=orv-sm2 -days 30 -out sm2.crt &&
         openssl x509 -in sm2.crt -noout -text | grep -q "Signature Algorithm: SM2-with-SM3" &&
         openssl verify -check_ss_sig -CAfile sm2.crt sm2.crt' sh "${prov[@]}"
check "req -new: an SM2 CSR that req -verify accepts" sm2-csr \
  sh -c 'openssl req "$@" -new -key "'"$sm2"'" -passin pass:'"$pin"' -sm3 -subj /CN=orv-csr \
           -out sm2.csr &&
         openssl req -in sm2.csr -verify -noout' sh "${prov[@]}"
check "req -new -sigopt distid: a CSR with a given identity that req -verify -vfyopt accepts" sm2-csr-id \
  sh -c 'openssl req "$@" -new -key "'"$sm2"'" -passin pass:'"$pin"' -sm3 -subj /CN=orv-csr \
           -sigopt distid:alice@example.com -out sm2id.csr &&
         openssl req -in sm2id.csr -verify -vfyopt distid:alice@example.com -noout' sh "${prov[@]}"
check "x509 -req -signkey: a CSR of the token's key self-signed with it" sm2-signkey \
  sh -c 'openssl x509 "$@" -req -in sm2.csr -signkey "'"$sm2"'" -passin pass:'"$pin"' -sm3 \
           -days 30 -out ss.crt &&
         openssl verify -check_ss_sig -CAfile ss.crt ss.crt' sh "${prov[@]}"
check "dgst -verify with the token's public key by its URI (the same default identity)" sm2-verify \
  sh -c 'openssl dgst "$@" -sm3 -verify "'"$sm2"';type=public" -signature sig msg' sh "${prov[@]}"
openssl genpkey -algorithm SM2 -out file.key 2>/dev/null
openssl req -new -key file.key -sm3 -subj /CN=leaf -out leaf.csr 2>/dev/null
check "x509 -CAkey: a certificate for the exchange key, issued with the token's SM2 key" sm2-ca \
  sh -c 'openssl x509 "$@" -req -in leaf.csr -CA sm2.crt -CAkey "'"$sm2"'" -passin pass:'"$pin"' \
           -sm3 -force_pubkey s1x.pem -set_serial 7 -days 30 -out leaf.crt &&
         openssl verify -CAfile sm2.crt leaf.crt' sh "${prov[@]}"

mkdir -p ca/newcerts
: >ca/index.txt
echo 01 >ca/serial
cat >ca.cnf <<'CNF'
[ca]
default_ca = token
[token]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
default_md = sm3
default_days = 30
policy = any
[any]
commonName = supplied
CNF
check "ca -keyfile: a certificate issued by openssl ca with the token's SM2 key" sm2-ca-cmd \
  sh -c 'openssl ca "$@" -batch -config ca.cnf -cert sm2.crt -keyfile "'"$sm2"'" \
           -passin pass:'"$pin"' -in leaf.csr -out leaf2.crt &&
         openssl verify -CAfile sm2.crt leaf2.crt' sh "${prov[@]}"

head -c 100 /dev/urandom >plain
check "pkeyutl -decrypt with the exchange key of an SM2 ciphertext OpenSSL wrote" sm2-decrypt \
  sh -c 'openssl pkeyutl -encrypt -pubin -inkey s1x.pem -in plain -out ct &&
         openssl pkeyutl "$@" -decrypt -inkey "'"$sm2"';object=exch" -passin pass:'"$pin"' \
           -in ct -out back && cmp plain back' sh "${prov[@]}"

# OpenSSL before 3.2 makes no SM2 CMS signature even with a key file (CMS knows no signature
# algorithm for SM2 keys there); the token's key can do no better, so this is a skip then.
openssl req -new -x509 -key file.key -sm3 -subj /CN=file -days 3 -out file.crt 2>/dev/null
printf 'a document\n' >doc
if ! openssl cms -sign -signer file.crt -inkey file.key -md sm3 -binary -in doc -outform DER \
  -out /dev/null >/dev/null 2>&1; then
  skip "cms -sign with SM2: this OpenSSL ($(openssl version | cut -d' ' -f2)) makes no SM2 CMS signature, not even with a key file"
else
  check "cms -sign with the token's SM2 key, cms -verify accepts it" sm2-cms \
    sh -c 'openssl cms "$@" -sign -signer sm2.crt -inkey "'"$sm2"'" -passin pass:'"$pin"' -md sm3 \
             -binary -in doc -outform DER -out doc.p7s &&
           openssl cms -verify -inform DER -in doc.p7s -CAfile sm2.crt -binary -content doc \
             -out /dev/null' sh "${prov[@]}"
fi

echo "== provider: RSA"
rsa="orv:token=$serial;app=app1;container=r1"
openssl dgst -sha256 -binary msg >msg.sha256
check "dgst -sha256 -sign: PKCS#1 v1.5 with RSA-2048" rsa-pkcs1 \
  sh -c 'openssl dgst "$@" -sha256 -sign "'"$rsa"'" -passin pass:'"$pin"' -out rsig msg &&
         openssl dgst -sha256 -verify r1.pem -signature rsig msg' sh "${prov[@]}"
check "pkeyutl -sign: RSA-PSS (salt of the digest's length and the longest salt)" rsa-pss \
  sh -c 'for salt in digest max; do
           openssl pkeyutl "$@" -sign -inkey "'"$rsa"'" -passin pass:'"$pin"' -in msg.sha256 \
             -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:$salt \
             -out psig &&
           openssl pkeyutl -verify -pubin -inkey r1.pem -in msg.sha256 -sigfile psig \
             -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:$salt ||
             exit 1
         done' sh "${prov[@]}"
check "pkeyutl -sign: PKCS#1 v1.5 with RSA-1024, SHA-1" rsa1024 \
  sh -c 'openssl dgst -sha1 -binary msg >msg.sha1 &&
         openssl pkeyutl "$@" -sign -inkey "orv:container=r3" -passin pass:'"$pin"' -in msg.sha1 \
           -pkeyopt digest:sha1 -out r3sig &&
         openssl pkeyutl -verify -pubin -inkey r3.pem -in msg.sha1 -sigfile r3sig -pkeyopt digest:sha1' \
  sh "${prov[@]}"

# Certificates on the token for the TLS example: each container's key signs its own.
for c in r1 r2; do
  ossl req -new -x509 -key "orv:container=$c" -passin "pass:$pin" -sha256 -subj "/CN=$c" \
    -days 30 -outform DER -out "$c.der" 2>/dev/null
  "$orvtool" cert import --app app1 --container "$c" --pin "$pin" -i "$c.der" >/dev/null
  openssl x509 -inform DER -in "$c.der" -out "$c.crt"
done
check "storeutl -certs: the certificate stored in the container" rsa-cert \
  sh -c 'openssl storeutl "$@" -certs -out r1.pem.crt "orv:container=r1;type=cert" &&
         openssl x509 -in r1.pem.crt -noout -subject | grep -q "CN *= *r1"' sh "${prov[@]}"

echo "== provider: TLS 1.3 with keys on the token"
tls() {  # inside a private network namespace: s_server and s_client on its loopback
  ip link set lo up
  openssl s_server "${prov[@]}" -accept 127.0.0.1:4433 -naccept 1 -tls1_3 \
    -key "orv:container=r1?pin-value=$pin" -cert "orv:container=r1;type=cert" \
    -Verify 1 -CAfile r2.crt -verify_return_error -www >server.log 2>&1 &
  server_pid=$!
  local i
  for i in $(seq 50); do
    grep -q ACCEPT server.log 2>/dev/null && break
    sleep 0.1
  done
  printf 'GET / HTTP/1.0\r\n\r\n' | openssl s_client "${prov[@]}" -connect 127.0.0.1:4433 \
    -tls1_3 -key "orv:container=r2" -cert "orv:container=r2;type=cert" -pass "pass:$pin" \
    -CAfile r1.crt -verify_return_error -ign_eof >client.log 2>&1 || return 1
  wait "$server_pid" || true
  server_pid=""
  grep -q "Verify return code: 0 (ok)" client.log && grep -q "TLSv1.3" client.log &&
    grep -q "Peer signature type: RSA-PSS" client.log && grep -q "CN *= *r2" server.log
}
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  skip "TLS 1.3: needs root, unshare and ip for a private network namespace"
else
  export -f tls
  export pin
  if run tls unshare --net bash -c "prov=(${prov[*]}); server_pid=''; tls"; then
    pass "TLS 1.3: s_server -key orv:... (RSA-PSS on the card), client certificate on the token"
  else
    cat server.log client.log >>"$log" 2>/dev/null || true
    fail "TLS 1.3: s_server -key orv:... (RSA-PSS on the card), client certificate on the token"
  fi
fi

echo "== provider: OpenSSL's own keys, the provider loaded first"
check "keys of files and of genpkey sign, verify and decrypt as without the provider" own-keys \
  sh -c 'openssl genpkey "$@" -algorithm SM2 -out own.key && openssl pkey -in own.key -pubout -out own.pem &&
         openssl dgst "$@" -sm3 -sign own.key -out own.sig msg &&
         openssl dgst -sm3 -verify own.pem -signature own.sig msg &&
         openssl pkeyutl -encrypt -pubin -inkey own.pem -in plain -out own.ct &&
         openssl pkeyutl "$@" -decrypt -inkey own.key -in own.ct | cmp - plain &&
         openssl genpkey "$@" -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ownr.key &&
         openssl dgst "$@" -sha256 -sign ownr.key -out ownr.sig msg &&
         openssl dgst -sha256 -prverify ownr.key -signature ownr.sig msg' sh "${prov[@]}"

echo "== provider: the README's C example, against an installed copy"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$(find "$scratch/prefix" -name orv-provider.so | head -n 1)"
awk '/^<!-- provider-example -->/ { on = 1; next } on && /^```c/ { code = 1; next }
     code && /^```/ { exit } code { print }' "$root/README.md" >sign.c
if [ -z "$installed" ] || [ ! -s sign.c ]; then
  log="$scratch/none"
  fail "the C example: no installed orv-provider.so or no example in the README"
elif run example-build cc -Wall -Werror -o sign sign.c $(pkg-config --cflags --libs libcrypto) &&
  run example ./sign "$installed" "$sm2?pin-source=$scratch/pin.txt" msg example.sig &&
  openssl dgst -sm3 -verify s1.pem -sigopt distid:1234567812345678 -signature example.sig msg \
    >/dev/null; then
  pass "the C example loads the installed provider, signs by OSSL_STORE_open + EVP_DigestSign"
else
  fail "the C example loads the installed provider, signs by OSSL_STORE_open + EVP_DigestSign"
fi

if [ "$failures" -ne 0 ]; then
  echo "test-provider.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "test-provider.sh: all checks passed"
