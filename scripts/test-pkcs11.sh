#!/usr/bin/env bash
# test-pkcs11.sh [BUILD_DIR] - the PKCS#11 module (BUILD_DIR/lib/orv-pkcs11.so, default
# build/normal) driven by programs no one here wrote, on a virtual token of its own:
#   - pkcs11-tool (OpenSC): slots, objects, mechanisms, key-pair generation, signatures that
#     OpenSSL verifies, reading and writing certificates and data objects, PIN changes and
#     unblocking, its own self test, fork and locking tests;
#   - p11tool (GnuTLS) lists the objects; p11-kit finds the module by a module file;
#   - NSS (Firefox's library) loads it with modutil, lists its certificates, and cmsutil signs
#     with a token key for OpenSSL to verify;
#   - ssh-keygen -D prints the token's RSA keys as orvtool exports them, and ssh-agent signs;
#   - OpenSSL's pkcs11 engine (libp11) signs by a pkcs11: URI, and makes a self-signed
#     certificate with a token key;
#   - TLS 1.3 (RSA-PSS) on loopback in a network namespace of its own (as root): openssl s_server
#     with the token's key through the engine, and a client certificate on the token that a
#     server requiring one accepts, with OpenSSL and with NSS (selfserv, tstclnt).
# Each check prints "ok - ..." or "FAIL - ..." with the program's output; the script exits 1 if
# any failed. Needs no root: missing packages are installed as root or through sudo, and are a
# failure otherwise; without root the TLS checks are skipped. Everything happens in a scratch directory of its own, removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/normal}" 2>/dev/null && pwd)" || {
  echo "test-pkcs11.sh: no build tree ${1:-$root/build/normal} (run scripts/build.sh normal)" >&2
  exit 1
}
die() { echo "test-pkcs11.sh: $*" >&2; exit 1; }

packages=(opensc gnutls-bin openssh-client libengine-pkcs11-openssl p11-kit libnss3-tools openssl
          iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "missing packages: ${missing[*]} (install them, or run as root)"
    sudo="sudo"
  fi
  echo "test-pkcs11.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

module="$build/lib/orv-pkcs11.so"
orvtool="$build/bin/orvtool"
for f in "$module" "$orvtool"; do
  [ -e "$f" ] || die "$f is not built (run scripts/build.sh normal)"
done
engine="$(dpkg -L libengine-pkcs11-openssl | grep '/engines-3/pkcs11\.so$' | head -n 1)"
[ -n "$engine" ] || die "libengine-pkcs11-openssl installs no engines-3/pkcs11.so"
spy="$(dpkg -L opensc | grep '/pkcs11-spy\.so$' | head -n 1 || true)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/orv-pkcs11.XXXXXX")"
agent_pid=""
tls_pid=""
tls_ns=""
cleanup() {
  if [ -n "$agent_pid" ]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$tls_pid" ]; then
    kill -TERM "$tls_pid" 2>/dev/null || true
    wait "$tls_pid" 2>/dev/null || true
  fi
  [ -z "$tls_ns" ] || ip netns delete "$tls_ns" 2>/dev/null || true
  [ -n "${ORV_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'echo "test-pkcs11.sh: line $LINENO: $BASH_COMMAND failed" >&2' ERR
trap 'exit 1' INT TERM
cd "$scratch"

# The programs see only this token: no settings, PINs or PKCS#11 modules of the user's.
export HOME="$scratch/home" ORV_CONFIG="$scratch/card/orv.conf"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME ORV_PIN ORV_ADMIN_PIN ORV_NEW_PIN ORV_DEVICE_KEY ORV_TRACE_FILE \
  OPENSSL_CONF OPENSSL_ENGINES PKCS11_MODULE_PATH PKCS11SPY GNUTLS_PIN SSH_AUTH_SOCK || true

user_pin=246810
admin_pin=13579111
failures=0
# run NAME COMMAND...: runs the command, its output in NAME.log; the last one's log is $log.
log=""
run() {
  log="$scratch/$1.log"
  shift
  "$@" >"$log" 2>&1
}
pass() { echo "ok - $1"; }
fail() {  # fail WHAT [FILE...]: the files (default the last log) are shown indented
  local what="$1"
  shift
  echo "FAIL - $what"
  [ $# -eq 0 ] && set -- "$log"
  local f
  for f in "$@"; do
    [ -f "$f" ] && sed 's/^/    | /' "$f"
  done
  failures=$((failures + 1))
}
p11() { pkcs11-tool --module "$module" "$@"; }
hexof() { od -An -v -tx1 | tr -d ' \n'; }
colons() { sed 's/../&:/g; s/:$//' <<<"$1"; }  # p11tool shows IDs as 63:31:...
pct() { sed 's/../%&/g'; }  # hex -> a pkcs11: URI's percent-encoded bytes
unhex() { local h; h="$(sed 's/../\\x&/g')"; printf '%b' "$h"; }

# rs2der R|S-FILE DER-FILE: an SM2 signature of two 32-byte halves as the DER OpenSSL reads.
rs2der() {
  local hex
  hex="$(hexof <"$1")"
  [ ${#hex} -eq 128 ] || return 1
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "${hex:0:64}" \
    "${hex:64:64}" >"$1.cnf"
  openssl asn1parse -genconf "$1.cnf" -noout -out "$2"
}
id_of() { printf '%s' "$1" | hexof; }  # CKA_ID of a key pair: "container#sign" or "#exch"

echo "== PKCS#11: a virtual token with two applications"
"$orvtool" vcard init --dir "$scratch/card" >/dev/null
# app2's user PIN blocks after three wrong tries.
"$orvtool" app create app1 --pin "$user_pin" --admin-pin "$admin_pin" >/dev/null
"$orvtool" app create app2 --pin "$user_pin" --admin-pin "$admin_pin" --user-retries 3 >/dev/null
serial="$("$orvtool" info | sed -n 's/^Serial number: *//p')"
for c in c1 w1 s1; do
  "$orvtool" container create "$c" --app app1 --pin "$user_pin" >/dev/null
done
# c1: an RSA-2048 signing pair with a certificate a throwaway CA issued for its key, and an
# exchange pair OpenSSL made (the token makes RSA signing pairs only).
"$orvtool" key gen --app app1 --container c1 --type rsa2048 --pin "$user_pin" -o c1.pem >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=orv-test-ca -days 30 \
  -out ca.pem 2>/dev/null
openssl req -new -key ca.key -subj /CN=orv-c1 -out c1.csr 2>/dev/null
openssl x509 -req -in c1.csr -CA ca.pem -CAkey ca.key -force_pubkey c1.pem -set_serial 0x1c1 \
  -days 30 -outform DER -out c1.der 2>/dev/null
"$orvtool" cert import --app app1 --container c1 --pin "$user_pin" -i c1.der >/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out c1x.key 2>/dev/null
openssl pkey -in c1x.key -pubout -out c1x.pem
"$orvtool" key import --app app1 --container c1 --pin "$user_pin" -i c1x.key >/dev/null
# w1: an RSA-2048 signing pair without a certificate. s1: SM2 signing and exchange pairs.
"$orvtool" key gen --app app1 --container w1 --type rsa2048 --pin "$user_pin" -o w1.pem >/dev/null
"$orvtool" key gen --app app1 --container s1 --type sm2 --pin "$user_pin" -o s1.pem >/dev/null
"$orvtool" key gen --app app1 --container s1 --type sm2 --exchange --pin "$user_pin" \
  -o s1x.pem >/dev/null
head -c 300 /dev/urandom >note1
"$orvtool" file write note1 --app app1 --pin "$user_pin" --create -i note1 >/dev/null
c1_id="$(id_of 'c1#sign')"
c1x_id="$(id_of 'c1#exch')"
w1_id="$(id_of 'w1#sign')"
s1_id="$(id_of 's1#sign')"
s1x_id="$(id_of 's1#exch')"
head -c 1000 /dev/urandom >msg
openssl dgst -sha256 -binary msg >msg.sha256

echo "== PKCS#11: pkcs11-tool"
# The slots of app1's and app2's tokens: a token's model is its application's name, its label
# and serial the card's.
slot=""
slot2=""
slot_of() {  # slot_of APPLICATION: its slot's ID in the last pkcs11-tool -L
  awk -v app="$1" '/^Slot [0-9]+ \(0x[0-9a-f]+\)/ { id = $3; gsub(/[():]/, "", id) }
                   $0 ~ "token model *: *" app " *$" { print id; exit }' "$log"
}
if run list-slots p11 -L; then
  slot="$(slot_of app1)"
  slot2="$(slot_of app2)"
fi
if [ -n "$slot" ] && [ -n "$slot2" ] &&
  grep -q "serial num *: *$serial" "$log" && grep -q "token flags *:.*login required" "$log" &&
  grep -q "PIN initialized" "$log"; then
  pass "pkcs11-tool -L: a token per application, the card's serial, login required"
else
  fail "pkcs11-tool -L: a token per application, the card's serial, login required"
  slot=1
  slot2=2
fi
tok() { p11 --slot "$((slot))" "$@"; }

if run list-mechanisms tok -M &&
  grep -q "^ *RSA-PKCS-KEY-PAIR-GEN" "$log" && grep -q "^ *RSA-PKCS[,: ]" "$log" &&
  grep -q "^ *SHA1-RSA-PKCS" "$log" && grep -q "^ *SHA256-RSA-PKCS" "$log" &&
  grep -qi "mechtype-0xcf520002" "$log" && grep -qi "mechtype-0xcf520003" "$log"; then
  pass "pkcs11-tool -M: the RSA mechanisms and the vendor SM2 ones"
else
  fail "pkcs11-tool -M: the RSA mechanisms and the vendor SM2 ones"
fi

# Without a login: the certificate and public keys, no private key; after one, the private keys.
if run list-objects tok -O &&
  grep -q "^Certificate Object" "$log" && grep -q "subject: *DN: CN *= *orv-c1" "$log" &&
  grep -q "ID: *$c1_id" "$log" && grep -q "^Public Key Object; RSA 2048 bits" "$log" &&
  grep -q "^Data object" "$log" && grep -q "label: *'\?note1" "$log" &&
  ! grep -q "^Private Key Object" "$log"; then
  pass "pkcs11-tool -O: certificate, public keys and the file, no private key before login"
else
  fail "pkcs11-tool -O: certificate, public keys and the file, no private key before login"
fi
if run list-objects-login tok --login --pin "$user_pin" -O &&
  grep -q "^Private Key Object; RSA" "$log" && grep -q "^Private Key Object; EC" "$log" &&
  grep -q "ID: *$c1x_id" "$log" && grep -q "ID: *$s1x_id" "$log"; then
  pass "pkcs11-tool --login -O: the private keys of both pairs too"
else
  fail "pkcs11-tool --login -O: the private keys of both pairs too"
fi

# The SM2 key: an EC key on the SM2 curve, its point the one orvtool exports.
s1_point="$(openssl pkey -pubin -in s1.pem -outform DER | tail -c 65 | hexof)"
if run list-sm2 tok -O --type pubkey --id "$s1_id" &&
  grep -q "EC_PARAMS: *06082a811ccf5501822d" "$log" && grep -qi "EC_POINT: *0441$s1_point" "$log"; then
  pass "pkcs11-tool: an SM2 public key is CKK_EC on the SM2 curve with the card's point"
else
  fail "pkcs11-tool: an SM2 public key is CKK_EC on the SM2 curve with the card's point"
fi

if run read-cert tok --read-object --type cert --id "$c1_id" -o c1-read.der &&
  cmp -s c1.der c1-read.der; then
  pass "pkcs11-tool --read-object --type cert: the certificate stored in the container"
else
  fail "pkcs11-tool --read-object --type cert: the certificate stored in the container"
fi
# read_pubkey ID PEM: the public key through the module, as PEM (pkcs11-tool writes DER).
read_pubkey() {
  run "read-$1" tok --read-object --type pubkey --id "$1" -o "$2.der" &&
    { openssl pkey -pubin -inform DER -in "$2.der" -out "$2" ||
      openssl rsa -RSAPublicKey_in -inform DER -in "$2.der" -pubout -out "$2"; } >>"$log" 2>&1
}
same_key() { cmp -s <(openssl pkey -pubin -in "$1" -outform DER) <(openssl pkey -pubin -in "$2" -outform DER); }
# (pkcs11-tool makes an "EC" key of an SM2 one, which OpenSSL refuses: SM2 is checked above.)
if read_pubkey "$c1_id" c1-p11.pem && same_key c1.pem c1-p11.pem; then
  pass "pkcs11-tool --read-object --type pubkey: the RSA key orvtool exports"
else
  fail "pkcs11-tool --read-object --type pubkey: the RSA key orvtool exports"
fi

echo "== PKCS#11: signatures, decryption and digests, checked with OpenSSL"
# Each RSA mechanism signs with c1's key; OpenSSL verifies with the key orvtool exported.
{ printf '3031300d060960864801650304020105000420' | unhex; cat msg.sha256; } >digestinfo
for row in "SHA256-RSA-PKCS sha256 msg" "SHA1-RSA-PKCS sha1 msg" "RSA-PKCS sha256 digestinfo"; do
  read -r mech md input <<<"$row"
  if run "sign-$mech" tok --login --pin "$user_pin" --sign -m "$mech" --id "$c1_id" -i "$input" \
    -o "sig-$mech" && openssl dgst -"$md" -verify c1.pem -signature "sig-$mech" msg >>"$log" 2>&1
  then
    pass "pkcs11-tool --sign -m $mech, verified by openssl dgst -$md -verify"
  else
    fail "pkcs11-tool --sign -m $mech, verified by openssl dgst -$md -verify"
  fi
done
# RSA-PSS: the host hashes (SHA256-RSA-PKCS-PSS) or the caller hands in the digest
# (RSA-PKCS-PSS); the salt length is the digest's, or the most that fits a 2048-bit key.
openssl dgst -sha384 -binary msg >msg.sha384
for row in "SHA256-RSA-PKCS-PSS sha256 msg 32" "RSA-PKCS-PSS sha384 msg.sha384 206"; do
  read -r mech md input salt <<<"$row"
  hash=()  # pkcs11-tool names the hash only for RSA-PKCS-PSS
  [ "$mech" != RSA-PKCS-PSS ] || hash=(--hash-algorithm "${md^^}")
  if run "sign-$mech" tok --login --pin "$user_pin" --sign -m "$mech" "${hash[@]}" \
    --mgf "MGF1-${md^^}" --salt-len "$salt" --id "$c1_id" -i "$input" -o "sig-$mech" &&
    openssl dgst -"$md" -verify c1.pem -sigopt rsa_padding_mode:pss -sigopt "rsa_pss_saltlen:$salt" \
      -signature "sig-$mech" msg >>"$log" 2>&1; then
    pass "pkcs11-tool --sign -m $mech (salt $salt), verified by openssl dgst -$md -verify as PSS"
  else
    fail "pkcs11-tool --sign -m $mech (salt $salt), verified by openssl dgst -$md -verify as PSS"
  fi
done
# SM2 with SM3 and the default identity over the message; plain SM2 over a 32-byte e.
if run sign-sm2-sm3 tok --login --pin "$user_pin" --sign -m 0xCF520003 --id "$s1_id" -i msg \
  -o sig-sm2-sm3 && rs2der sig-sm2-sm3 sig-sm2-sm3.der >>"$log" 2>&1 &&
  openssl dgst -sm3 -verify s1.pem -sigopt distid:1234567812345678 -signature sig-sm2-sm3.der \
    msg >>"$log" 2>&1; then
  pass "pkcs11-tool --sign with SM2 and SM3 (vendor 0xCF520003), verified by openssl dgst -sm3"
else
  fail "pkcs11-tool --sign with SM2 and SM3 (vendor 0xCF520003), verified by openssl dgst -sm3"
fi
if run sign-sm2 tok --login --pin "$user_pin" --sign -m 0xCF520002 --id "$s1_id" -i msg.sha256 \
  -o sig-sm2 && rs2der sig-sm2 sig-sm2.der >>"$log" 2>&1 &&
  openssl pkeyutl -verify -pubin -inkey s1.pem -in msg.sha256 -sigfile sig-sm2.der >>"$log" 2>&1
then
  pass "pkcs11-tool --sign with SM2 over e (vendor 0xCF520002), verified by openssl pkeyutl"
else
  fail "pkcs11-tool --sign with SM2 over e (vendor 0xCF520002), verified by openssl pkeyutl"
fi
# An SM2 key refuses ECDSA rather than making a signature no one can verify.
if ! run ecdsa-sm2 tok --login --pin "$user_pin" --sign -m ECDSA --id "$s1_id" -i msg.sha256 \
  -o sig-ecdsa && grep -q "CKR_MECHANISM_INVALID" "$log"; then
  pass "pkcs11-tool --sign -m ECDSA on an SM2 key: CKR_MECHANISM_INVALID"
else
  fail "pkcs11-tool --sign -m ECDSA on an SM2 key: CKR_MECHANISM_INVALID"
fi
# The card decrypts with no RSA key (its raw signing operation would make the signing key a
# decryption oracle): C_DecryptInit refuses the mechanism for the exchange key too.
head -c 100 /dev/urandom >secret
openssl pkeyutl -encrypt -pubin -inkey c1x.pem -in secret -out secret.rsa
if ! run decrypt-rsa tok --login --pin "$user_pin" --decrypt -m RSA-PKCS --id "$c1x_id" \
  -i secret.rsa -o plain.rsa && grep -q "C_DecryptInit failed: rv = CKR_MECHANISM_INVALID" "$log"
then
  pass "pkcs11-tool --decrypt -m RSA-PKCS: refused with CKR_MECHANISM_INVALID"
else
  fail "pkcs11-tool --decrypt -m RSA-PKCS: refused with CKR_MECHANISM_INVALID"
fi
if run digest-sm3 tok --hash -m 0xCF520010 -i msg -o msg.sm3 &&
  cmp -s msg.sm3 <(openssl dgst -sm3 -binary msg); then
  pass "pkcs11-tool --hash with SM3 (vendor 0xCF520010): OpenSSL's SM3"
else
  fail "pkcs11-tool --hash with SM3 (vendor 0xCF520010): OpenSSL's SM3"
fi

echo "== PKCS#11: key-pair generation"
# A key pair generated through the module lands in a new container, which orvtool sees with the
# same key, and it signs.
k2_id=""
# pkcs11-tool asks for decryption too unless told a use: the card's pairs only sign.
if run keypairgen tok --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --usage-sign \
  --label k2; then
  k2_id="$(sed -n 's/^ *ID: *\([0-9a-f]*\)$/\1/p' "$log" | head -n 1)"
fi
k2_container="$(printf '%s' "$k2_id" | unhex | sed 's/#sign$//')"
if [ -n "$k2_id" ] && read_pubkey "$k2_id" k2.pem &&
  openssl pkey -pubin -in k2.pem -noout -text 2>/dev/null | grep -q "Public-Key: (2048 bit)" &&
  run export-k2 "$orvtool" key export --app app1 --container "$k2_container" -o k2-orv.pem &&
  same_key k2.pem k2-orv.pem &&
  run sign-k2 tok --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id "$k2_id" -i msg \
    -o sig-k2 && openssl dgst -sha256 -verify k2.pem -signature sig-k2 msg >>"$log" 2>&1; then
  pass "pkcs11-tool --keypairgen --key-type rsa:2048: in container '$k2_container', and it signs"
else
  fail "pkcs11-tool --keypairgen --key-type rsa:2048: in a new container, and it signs" \
    "$scratch/keypairgen.log" "$log"
fi
# The caller's CKA_ID and label stay with the pair, seen by every later process. Destroying the
# public key never costs the private key, which still signs and then goes with its container.
if run keypairgen-id tok --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --usage-sign \
  --id 01 --label k9 &&
  run sign-id tok --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i msg -o sig-k9 &&
  read_pubkey 01 k9.pem && openssl dgst -sha256 -verify k9.pem -signature sig-k9 msg >>"$log" 2>&1 &&
  run read-k9-label tok --read-object --type pubkey --label k9 -o k9-label.der &&
  cmp -s k9.pem.der k9-label.der; then
  pass "pkcs11-tool --keypairgen --id 01 --label k9: the next process finds it by both and signs"
else
  fail "pkcs11-tool --keypairgen --id 01 --label k9: the next process finds it by both and signs"
fi
if run delete-pub tok --login --pin "$user_pin" --delete-object --type pubkey --id 01 &&
  ! run read-deleted tok --read-object --type pubkey --id 01 -o gone.der &&
  run sign-kept tok --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i msg \
    -o sig-k9b && openssl dgst -sha256 -verify k9.pem -signature sig-k9b msg >>"$log" 2>&1 &&
  run delete-priv tok --login --pin "$user_pin" --delete-object --type privkey --id 01 &&
  ! run export-k9 "$orvtool" key export --app app1 --container k9 -o k9-orv.pem; then
  pass "pkcs11-tool --delete-object --type pubkey: the private key stays and signs, then goes too"
else
  fail "pkcs11-tool --delete-object --type pubkey: the private key stays and signs, then goes too"
fi

echo "== PKCS#11: OpenSSL's pkcs11 engine"
cat >openssl.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
EOF
token_url=""
if run list-tokens p11tool --provider "$module" --list-tokens; then
  token_url="$(grep -o 'pkcs11:[^ ]*' "$log" | grep 'model=app1;' | head -n 1 || true)"
fi
[ -n "$token_url" ] || token_url="pkcs11:model=app1"
key_uri() { echo "$token_url;id=$(pct <<<"$1");type=private?pin-value=$user_pin"; }
engine() { OPENSSL_CONF="$scratch/openssl.cnf" openssl "$@"; }
if run engine-sign engine pkeyutl -engine pkcs11 -keyform engine -inkey "$(key_uri "$c1_id")" \
  -sign -in msg.sha256 -out sig-engine -pkeyopt digest:sha256 &&
  openssl dgst -sha256 -verify c1.pem -signature sig-engine msg >>"$log" 2>&1; then
  pass "openssl pkeyutl -engine pkcs11 signs by the key's pkcs11: URI, and it verifies"
else
  fail "openssl pkeyutl -engine pkcs11 signs by the key's pkcs11: URI, and it verifies"
fi
# w1's key signs its own certificate through the engine.
if run engine-req engine req -new -x509 -engine pkcs11 -keyform engine -key "$(key_uri "$w1_id")" \
  -subj /CN=orv-w1 -days 30 -sha256 -out w1.crt &&
  openssl verify -CAfile w1.crt w1.crt >>"$log" 2>&1 &&
  same_key w1.pem <(openssl x509 -in w1.crt -noout -pubkey); then
  pass "openssl req -x509 -engine pkcs11: a self-signed certificate of the token key that verifies"
else
  fail "openssl req -x509 -engine pkcs11: a self-signed certificate of the token key that verifies"
fi

echo "== PKCS#11: TLS 1.3 with token keys (RSA-PSS), on loopback in a network namespace"
# TLS 1.3 signs with RSA-PSS only: the server's key, and a client certificate's, on the token.
openssl x509 -inform DER -in c1.der -out c1.crt
tls_ok=0
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  tls_ns="orv-pkcs11-$$"
  ip netns add "$tls_ns" && ip -n "$tls_ns" link set lo up && tls_ok=1
fi
inns() { ip netns exec "$tls_ns" "$@"; }
# tls_server NAME COMMAND...: the server in the namespace, its output in NAME.log; returns once
# it listens on port 4433. (No subshell: one would run this script's traps when it ends.)
tls_server() {
  local name="$1" i
  shift
  ip netns exec "$tls_ns" timeout 60 "$@" >"$scratch/$name.log" 2>&1 &
  tls_pid=$!
  for i in $(seq 150); do
    inns ss -Hltn 'sport = :4433' | grep -q . && return 0
    sleep 0.1
  done
  return 1
}
# tls_done: the server's status once its one connection is over (stopped if it lingers).
tls_done() {
  local rc=0 i
  for i in $(seq 100); do
    kill -0 "$tls_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$tls_pid" 2>/dev/null || true
  wait "$tls_pid" || rc=$?
  tls_pid=""
  return "$rc"
}
tls13_ok() {  # the s_client -brief output of $log: TLS 1.3, the server's RSA-PSS signature
  grep -q "Protocol version: TLSv1.3" "$log" && grep -q "ignature type: RSA-PSS" "$log" &&
    grep -q "Verification: OK" "$log"
}
# s_server ends at the end of its standard input, except with -www: it then answers one request,
# the page naming the client's certificate once the handshake (its signature too) went through.
printf 'GET / HTTP/1.0\r\n\r\n' >tls-request
c1_uri="$(key_uri "$c1_id")"
if [ "$tls_ok" = 1 ]; then
  if tls_server tls-server env OPENSSL_CONF="$scratch/openssl.cnf" openssl s_server \
    -engine pkcs11 -keyform engine -key "$c1_uri" -cert c1.crt -tls1_3 \
    -accept 127.0.0.1:4433 -naccept 1 -www &&
    run tls-client inns timeout 30 openssl s_client -connect 127.0.0.1:4433 -tls1_3 \
      -CAfile ca.pem -verify_return_error -brief -ign_eof <tls-request && tls13_ok && tls_done; then
    pass "TLS 1.3: openssl s_server with the token's key (engine pkcs11), s_client completes"
  else
    fail "TLS 1.3: openssl s_server with the token's key (engine pkcs11), s_client completes" \
      "$scratch/tls-server.log" "$scratch/tls-client.log"
  fi
  [ -z "$tls_pid" ] || tls_done || true
  if tls_server tls-server-verify openssl s_server -key ca.key -cert ca.pem -tls1_3 -www \
    -accept 127.0.0.1:4433 -naccept 1 -Verify 1 -CAfile ca.pem -verify_return_error &&
    run tls-client-cert inns env OPENSSL_CONF="$scratch/openssl.cnf" timeout 30 openssl s_client \
      -connect 127.0.0.1:4433 -tls1_3 -CAfile ca.pem -engine pkcs11 -keyform engine \
      -key "$c1_uri" -cert c1.crt -brief -ign_eof <tls-request && tls13_ok && tls_done &&
    grep -q "^HTTP/1.0 200 ok" "$log" && grep -q "^Client certificate" "$log" &&
    grep -q "depth=0 CN = orv-c1" "$scratch/tls-server-verify.log" &&
    ! grep -q "verify error" "$scratch/tls-server-verify.log"; then
    pass "TLS 1.3: a client certificate on the token (engine pkcs11), s_server -Verify 1 accepts it"
  else
    fail "TLS 1.3: a client certificate on the token (engine pkcs11), s_server -Verify 1 accepts it" \
      "$scratch/tls-server-verify.log" "$scratch/tls-client-cert.log"
  fi
  [ -z "$tls_pid" ] || tls_done || true
else
  echo "skip - TLS 1.3 with token keys: needs root and ip(8) for a network namespace"
fi

echo "== PKCS#11: writing and deleting objects with pkcs11-tool"
[ -f w1.crt ] || openssl req -x509 -key ca.key -subj /CN=orv-w1 -days 30 -out w1.crt 2>/dev/null
openssl x509 -in w1.crt -outform DER -out w1.der
if run write-cert tok --login --pin "$user_pin" --write-object w1.der --type cert --id "$w1_id" \
  --label w1 &&
  run export-w1-cert "$orvtool" cert export --app app1 --container w1 --der -o w1-orv.der &&
  cmp -s w1.der w1-orv.der; then
  pass "pkcs11-tool --write-object --type cert: the certificate lands in the key's container"
else
  fail "pkcs11-tool --write-object --type cert: the certificate lands in the key's container" \
    "$scratch/write-cert.log" "$log"
fi
head -c 700 /dev/urandom >note2
if run write-data tok --login --pin "$user_pin" --write-object note2 --type data --label note2 &&
  run read-note2 "$orvtool" file read note2 --app app1 -o note2-orv && cmp -s note2 note2-orv &&
  run read-data tok --read-object --type data --label note2 -o note2-p11 && cmp -s note2 note2-p11
then
  pass "pkcs11-tool --write-object --type data: a file of the application, read back both ways"
else
  fail "pkcs11-tool --write-object --type data: a file of the application, read back both ways" \
    "$scratch/write-data.log" "$log"
fi
# A private data object: the card makes every file readable by anyone, so CKA_PRIVATE TRUE is
# refused, and no file is left behind.
head -c 50 /dev/urandom >note3
if ! run write-private tok --login --pin "$user_pin" --write-object note3 --type data \
  --label note3 --private && grep -q "CKR_ATTRIBUTE_VALUE_INVALID" "$log" &&
  run files-private "$orvtool" file list --app app1 && ! grep -q note3 "$log"; then
  pass "pkcs11-tool --write-object --type data --private: refused, no file made"
else
  fail "pkcs11-tool --write-object --type data --private: refused, no file made" \
    "$scratch/write-private.log" "$log"
fi
if run delete-data tok --login --pin "$user_pin" --delete-object --type data --label note2 &&
  run files-after "$orvtool" file list --app app1 && ! grep -q note2 "$log" && grep -q note1 "$log"
then
  pass "pkcs11-tool --delete-object --type data: the file is gone, the other stays"
else
  fail "pkcs11-tool --delete-object --type data: the file is gone, the other stays" \
    "$scratch/delete-data.log" "$log"
fi

echo "== PKCS#11: p11tool, p11-kit, NSS and ssh"
if run p11tool-list p11tool --provider "$module" --list-all "$token_url" &&
  grep -q "Type: X.509 Certificate" "$log" && grep -q "Type: Public key (RSA-2048)" "$log" &&
  grep -q "Type: Data" "$log" && grep -q "Label: note1" "$log" &&
  grep -q "ID: $(colons "$c1_id")$" "$log"; then
  pass "p11tool --provider --list-all: certificates, public keys and data objects"
else
  fail "p11tool --provider --list-all: certificates, public keys and data objects"
fi
if run p11tool-privkeys env GNUTLS_PIN="$user_pin" p11tool --provider "$module" --login \
  --list-privkeys "$token_url" && grep -q "ID: $(colons "$c1_id")$" "$log" &&
  grep -q "ID: $(colons "$c1x_id")$" "$log" && grep -q "ID: $(colons "$s1_id")$" "$log"; then
  pass "p11tool --login --list-privkeys: the RSA and SM2 private keys"
else
  fail "p11tool --login --list-privkeys: the RSA and SM2 private keys"
fi
# A module file in the user's p11-kit configuration: p11-kit's proxy and tools find the token.
# p11-kit reads no user configuration as root: then an unprivileged user runs it, with copies of
# the libraries (the build tree may be closed to it) and of the cards (settings with keys are
# used only by their owner).
p11kit() {
  if [ "$(id -u)" -ne 0 ]; then
    p11-kit "$@"
    return
  fi
  local nobody_home="$scratch/nobody"
  rm -rf "$nobody_home"
  mkdir -p "$nobody_home/.config/pkcs11/modules"
  cp -a "$scratch/card" "$nobody_home/card"
  sed -i "s|^store = .*|store = '$nobody_home/card'|" "$nobody_home/card/orv.conf"
  cp -a "$(dirname "$module")" "$nobody_home/lib"
  printf 'module: %s\n' "$nobody_home/lib/$(basename "$module")" \
    >"$nobody_home/.config/pkcs11/modules/orv.module"
  chown -R 65534:65534 "$nobody_home"
  chmod 711 "$scratch"
  HOME="$nobody_home" ORV_CONFIG="$nobody_home/card/orv.conf" \
    setpriv --reuid=65534 --regid=65534 --clear-groups p11-kit "$@"
}
mkdir -p "$HOME/.config/pkcs11/modules"
printf 'module: %s\n' "$module" >"$HOME/.config/pkcs11/modules/orv.module"
if run p11-kit p11kit list-modules && grep -q "^orv: " "$log" &&
  grep -q "model: *app1" "$log"; then
  pass "p11-kit list-modules: the module from a module file, with its tokens"
else
  fail "p11-kit list-modules: the module from a module file, with its tokens"
fi

# NSS, as Firefox and Thunderbird use it: the module in a database of its own, the token's
# certificates listed, and a CMS signature by c1's key that OpenSSL verifies.
nss="sql:$scratch/nss"
mkdir -p "$scratch/nss"
printf '%s\n' "$user_pin" >nss-pin
if run nss-init certutil -N -d "$nss" --empty-password &&
  run nss-add modutil -dbdir "$nss" -add orv -libfile "$module" -force &&
  run nss-list certutil -d "$nss" -L -h VARN -f nss-pin && grep -q "^VARN:c1 " "$log" &&
  grep -q "^VARN:w1 " "$log"; then
  pass "NSS modutil -add, certutil -L: the token's certificates"
else
  fail "NSS modutil -add, certutil -L: the token's certificates"
fi
printf 'signed by NSS through the token\n' >cms-msg
if run nss-ca certutil -A -d "$nss" -n orv-test-ca -t C,C,C -i ca.pem &&
  run nss-sign cmsutil -S -d "$nss" -N VARN:c1 -f nss-pin -T -i cms-msg -o cms.der &&
  run cms-verify openssl cms -verify -inform DER -in cms.der -content cms-msg -binary \
    -CAfile ca.pem -out /dev/null; then
  pass "NSS cmsutil -S signs with the token key; openssl cms -verify accepts it"
else
  fail "NSS cmsutil -S signs with the token key; openssl cms -verify accepts it"
fi
# TLS 1.3 through NSS: selfserv serves with c1's key, tstclnt presents c1's certificate.
if [ "$tls_ok" = 1 ]; then
  if tls_server nss-selfserv selfserv -d "$nss" -n VARN:c1 -w "$user_pin" -p 4433 \
    -V tls1.3:tls1.3 &&
    run nss-tls-client inns timeout 30 openssl s_client -connect 127.0.0.1:4433 -tls1_3 \
      -CAfile ca.pem -verify_return_error -brief <tls-request && tls13_ok; then
    pass "TLS 1.3: NSS selfserv with the token's key, openssl s_client completes"
  else
    fail "TLS 1.3: NSS selfserv with the token's key, openssl s_client completes" \
      "$scratch/nss-selfserv.log" "$scratch/nss-tls-client.log"
  fi
  [ -z "$tls_pid" ] || tls_done || true
  if tls_server nss-server-verify openssl s_server -key ca.key -cert ca.pem -tls1_3 -www \
    -accept 127.0.0.1:4433 -naccept 1 -Verify 1 -CAfile ca.pem -verify_return_error &&
    run nss-tstclnt inns timeout 30 tstclnt -h 127.0.0.1 -p 4433 -d "$nss" -n VARN:c1 \
      -w "$user_pin" -V tls1.3:tls1.3 -o <tls-request && tls_done &&
    grep -q "^HTTP/1.0 200 ok" "$log" && grep -q "^Client certificate" "$log" &&
    grep -q "depth=0 CN = orv-c1" "$scratch/nss-server-verify.log" &&
    ! grep -q "verify error" "$scratch/nss-server-verify.log"; then
    pass "TLS 1.3: NSS tstclnt with a client certificate on the token, s_server -Verify 1 accepts it"
  else
    fail "TLS 1.3: NSS tstclnt with a client certificate on the token, s_server -Verify 1 accepts it" \
      "$scratch/nss-server-verify.log" "$scratch/nss-tstclnt.log"
  fi
  [ -z "$tls_pid" ] || tls_done || true
fi

ssh_ok=1
run ssh-keygen ssh-keygen -D "$module" || ssh_ok=0
for c in c1 w1; do
  want="$(ssh-keygen -i -m PKCS8 -f "$c.pem" 2>>"$log" | awk '{ print $2 }' || true)"
  [ -n "$want" ] && awk '{ print $2 }' "$scratch/ssh-keygen.log" | grep -qxF "$want" || ssh_ok=0
done
if [ "$ssh_ok" = 1 ]; then
  pass "ssh-keygen -D prints the RSA keys orvtool key export gives, in OpenSSH form"
else
  fail "ssh-keygen -D prints the RSA keys orvtool key export gives, in OpenSSH form"
fi

# OpenSSH 9.2 takes an SM2 key for an ECDSA key of an unknown curve ("ssh-unknown"), and its
# agent stops at one: with ORV_PKCS11_HIDE_SM2=1 the module shows ssh the RSA keys only.
c1_ssh="$(ssh-keygen -i -m PKCS8 -f c1.pem 2>/dev/null | awk '{ print $2 }' || true)"
if run ssh-keygen-hide env ORV_PKCS11_HIDE_SM2=1 ssh-keygen -D "$module" &&
  awk '{ print $2 }' "$log" | grep -qxF "$c1_ssh" && ! grep -q "ssh-unknown" "$log"; then
  pass "ssh-keygen -D with ORV_PKCS11_HIDE_SM2=1: the RSA keys and no SM2 one"
else
  fail "ssh-keygen -D with ORV_PKCS11_HIDE_SM2=1: the RSA keys and no SM2 one"
fi
# ssh signs with a token key through its agent (ssh-pkcs11-helper loads the module), and
# ssh-keygen verifies.
printf '#!/bin/sh\necho %s\n' "$user_pin" >askpass  # the PIN, as ssh-add asks for it
chmod 700 askpass
ORV_PKCS11_HIDE_SM2=1 ssh-agent -D -a "$scratch/agent.sock" -P "$module" >agent.log 2>&1 &
agent_pid=$!
for _ in $(seq 50); do [ -S "$scratch/agent.sock" ] && break; sleep 0.1; done
printf 'signed through the token\n' >ssh-msg
if run ssh-add env SSH_AUTH_SOCK="$scratch/agent.sock" SSH_ASKPASS="$scratch/askpass" \
  SSH_ASKPASS_REQUIRE=force ssh-add -s "$module" </dev/null &&
  run ssh-add-list env SSH_AUTH_SOCK="$scratch/agent.sock" ssh-add -L &&
  grep -F " $c1_ssh " "$log" >c1.pub &&
  run ssh-sign env SSH_AUTH_SOCK="$scratch/agent.sock" ssh-keygen -Y sign -f c1.pub -n file \
    ssh-msg && printf 'token %s\n' "$(cut -d' ' -f1,2 c1.pub)" >allowed_signers &&
  run ssh-verify ssh-keygen -Y verify -f allowed_signers -I token -n file -s ssh-msg.sig \
    <ssh-msg; then
  pass "ssh-agent with ssh-add -s: ssh-keygen -Y signs with the token key, and it verifies"
else
  fail "ssh-agent with ssh-add -s: ssh-keygen -Y signs with the token key, and it verifies" \
    "$log" "$scratch/agent.log"
fi
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

echo "== PKCS#11: PINs"
# A wrong PIN is refused and counted; the right one clears the count.
if ! run wrong-pin tok --login --pin 999999 -O && grep -q "CKR_PIN_INCORRECT" "$log" &&
  run slots-after-wrong tok -L && grep -q "user PIN count low" "$log"; then
  pass "pkcs11-tool --login with a wrong PIN: CKR_PIN_INCORRECT, then 'user PIN count low'"
else
  fail "pkcs11-tool --login with a wrong PIN: CKR_PIN_INCORRECT, then 'user PIN count low'" \
    "$scratch/wrong-pin.log" "$log"
fi
new_pin=112233
if run change-pin tok --login --pin "$user_pin" --change-pin --new-pin "$new_pin" &&
  run verify-new "$orvtool" pin verify --app app1 --pin "$new_pin"; then
  pass "pkcs11-tool --change-pin: the token takes the new PIN"
else
  fail "pkcs11-tool --change-pin: the token takes the new PIN" "$scratch/change-pin.log" "$log"
fi
# The administrator sets a new user PIN (C_InitPIN as SO), which unblocks it.
if run init-pin tok --login --login-type so --so-pin "$admin_pin" --init-pin --pin "$user_pin" \
  --new-pin "$user_pin" &&
  run verify-init "$orvtool" pin verify --app app1 --pin "$user_pin"; then
  pass "pkcs11-tool --login-type so --init-pin: the administrator sets the user PIN"
else
  fail "pkcs11-tool --login-type so --init-pin: the administrator sets the user PIN" \
    "$scratch/init-pin.log" "$log"
fi

# app2's user PIN: the counter flags as the wrong tries go by, CKR_PIN_LOCKED once blocked
# (the right PIN too), and the administrator unblocks it with a new one.
tok2() { p11 --slot "$((slot2))" "$@"; }
pin_ok=1
for flag in "user PIN count low" "final user PIN try" "user PIN locked"; do
  tok2 --login --pin 999999 -O >>"$scratch/pin-lock.log" 2>&1 && pin_ok=0
  tok2 -L >"$scratch/pin-flags.log" 2>&1 || pin_ok=0
  cat "$scratch/pin-flags.log" >>"$scratch/pin-lock.log"
  grep -q "token flags *:.*$flag" "$scratch/pin-flags.log" || pin_ok=0
done
if [ "$pin_ok" = 1 ] && ! run pin-locked tok2 --login --pin "$user_pin" -O &&
  grep -q "CKR_PIN_LOCKED" "$log"; then
  pass "pkcs11-tool: 'count low', 'final try', 'locked', then CKR_PIN_LOCKED for the right PIN"
else
  fail "pkcs11-tool: 'count low', 'final try', 'locked', then CKR_PIN_LOCKED for the right PIN" \
    "$scratch/pin-lock.log" "$log"
fi
if run unblock tok2 --login --login-type so --so-pin "$admin_pin" --init-pin --pin "$new_pin" \
  --new-pin "$new_pin" && run after-unblock tok2 --login --pin "$new_pin" -O &&
  run flags-after-unblock tok2 -L && ! grep -q "token flags *:.*user PIN locked" "$log"; then
  pass "pkcs11-tool --init-pin as SO unblocks a blocked user PIN"
else
  fail "pkcs11-tool --init-pin as SO unblocks a blocked user PIN" "$scratch/unblock.log" \
    "$scratch/after-unblock.log" "$log"
fi

echo "== PKCS#11: pkcs11-tool's own tests"
# The self test digests, and signs, verifies and decrypts with every RSA key. (It only warns
# when C_SignUpdate is refused for CKM_RSA_PKCS, a single-part mechanism.)
if run self-test tok --test --login --pin "$user_pin" && grep -q "^No errors" "$log"; then
  pass "pkcs11-tool --test --login"
else
  fail "pkcs11-tool --test --login"
fi
if run test-fork tok --test-fork -L; then
  pass "pkcs11-tool --test-fork: C_Initialize again in a child"
else
  fail "pkcs11-tool --test-fork: C_Initialize again in a child"
fi
if run use-locking tok --use-locking --login --pin "$user_pin" -O; then
  pass "pkcs11-tool --use-locking: C_Initialize with CKF_OS_LOCKING_OK"
else
  fail "pkcs11-tool --use-locking: C_Initialize with CKF_OS_LOCKING_OK"
fi

if [ "$failures" -ne 0 ]; then
  echo "== PKCS#11: FAILED (see the FAIL lines)"
  # OpenSC's pkcs11-spy between a program and the module logs every call and its answer.
  [ -z "$spy" ] || echo "To see the calls: PKCS11SPY=$module pkcs11-tool --module $spy ..."
  exit 1
fi
echo "== PKCS#11: all passed"
