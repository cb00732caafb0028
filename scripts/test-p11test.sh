#!/usr/bin/env bash
# test-p11test.sh [BUILD_DIR] - OpenSC's p11test suite on the PKCS#11 module
# (BUILD_DIR/lib/orv-pkcs11.so, default build/normal), with a virtual token of its own that holds
# RSA-2048, RSA-1024 and SM2 key pairs with certificates and an SM2 exchange pair; then
# `pkcs11-tool --test --login` on the same token.
# p11test is not packaged: it is built from Debian's opensc source package, only its directory
# (it links no OpenSC library), and kept in build/opensc-p11test (ORV_P11TEST_CACHE) for the next
# run. Every case it runs must pass, and a case may be skipped only when it needs what the module
# does not offer (README.md, "What is tested"): the skips allowed are listed below.
# Packages come through scripts/bootstrap.sh p11test (as root or through sudo).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/normal}" 2>/dev/null && pwd)" || {
  echo "test-p11test.sh: no build tree ${1:-$root/build/normal} (run scripts/build.sh normal)" >&2
  exit 1
}
die() { echo "test-p11test.sh: $*" >&2; exit 1; }

module="$build/lib/orv-pkcs11.so"
orvtool="$build/bin/orvtool"
for f in "$module" "$orvtool"; do
  [ -e "$f" ] || die "$f is not built (run scripts/build.sh normal)"
done
"$root/scripts/bootstrap.sh" p11test

# The cases p11test may skip, each for something the module does not offer.
allowed_skips=(
  wait_test          # a blocking C_WaitForSlotEvent (p11test runs it only interactively)
  interface_test     # PKCS#11 3.0's C_GetInterfaceList: the module is 2.40
  ec_sign_size_test  # ECDSA: SM2 keys sign only with the SM2 mechanisms
)

# p11test, built once per version of the source package.
cache="${ORV_P11TEST_CACHE:-$root/build/opensc-p11test}"
version="$(apt-cache showsrc opensc | sed -n 's/^Version: //p' | sort -V | tail -n 1)"
[ -n "$version" ] || die "apt-cache showsrc opensc finds no source package"
p11test="$cache/opensc/src/tests/p11test/p11test"
if [ ! -x "$p11test" ] || [ "$(cat "$cache/version" 2>/dev/null)" != "$version" ]; then
  echo "== p11test: building it from opensc $version"
  start=$SECONDS
  rm -rf "$cache"
  mkdir -p "$cache"
  (
    cd "$cache"
    apt-get source -qq --download-only "opensc=$version" >build.log 2>&1 ||
      { cat build.log >&2; exit 1; }
    dpkg-source -x --no-check opensc_*.dsc opensc >>build.log 2>&1
    cd opensc
    # Only what p11test uses: OpenSSL and cmocka. (One reader back end must stay.)
    { ./bootstrap &&
      ./configure --disable-shared --disable-zlib --disable-readline --disable-openpace \
        --disable-sm --disable-man --disable-doc --disable-notify --disable-autostart-items \
        --enable-openssl --enable-cmocka &&
      make -C src/tests/p11test -j"$(nproc)"; } >>../build.log 2>&1 ||
      { tail -n 40 ../build.log >&2; exit 1; }
  ) || die "building p11test failed (the log: $cache/build.log)"
  printf '%s\n' "$version" >"$cache/version"
  echo "== p11test: built in $((SECONDS - start)) s"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/orv-p11test.XXXXXX")"
trap '[ -n "${ORV_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
trap 'echo "test-p11test.sh: line $LINENO: $BASH_COMMAND failed" >&2' ERR
cd "$scratch"
export HOME="$scratch/home" ORV_CONFIG="$scratch/card/orv.conf"
mkdir -p "$HOME"
unset ORV_PIN ORV_ADMIN_PIN ORV_TRACE_FILE PKCS11SPY OPENSSL_CONF || true

pin=246810
failures=0
pass() { echo "ok - $1"; }
fail() {  # fail WHAT FILE: the file shown indented
  echo "FAIL - $1"
  sed 's/^/    | /' "$2"
  failures=$((failures + 1))
}

echo "== p11test: a virtual token with RSA and SM2 keys and certificates"
"$orvtool" vcard init --dir "$scratch/card" >/dev/null
"$orvtool" app create app1 --pin "$pin" --admin-pin 13579111 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=orv-test-ca -days 30 \
  -out ca.pem 2>/dev/null
# issue CONTAINER PUBLIC-KEY: a certificate of the CA for the key, stored in the container.
issue() {
  openssl req -new -key ca.key -subj "/CN=orv-$1" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -force_pubkey "$2" -days 30 \
    -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -outform DER -out "$1.der" \
    2>/dev/null
  "$orvtool" cert import --app app1 --container "$1" --pin "$pin" -i "$1.der" >/dev/null
}
for c in r1 r2 s1; do
  "$orvtool" container create "$c" --app app1 --pin "$pin" >/dev/null
done
"$orvtool" key gen --app app1 --container r1 --type rsa2048 --pin "$pin" -o r1.pem >/dev/null
issue r1 r1.pem
"$orvtool" key gen --app app1 --container r2 --type rsa1024 --pin "$pin" -o r2.pem >/dev/null
issue r2 r2.pem
"$orvtool" key gen --app app1 --container s1 --type sm2 --pin "$pin" -o s1.pem >/dev/null
issue s1 s1.pem
"$orvtool" key gen --app app1 --container s1 --type sm2 --exchange --pin "$pin" -o s1x.pem \
  >/dev/null
pkcs11-tool --module "$module" -L >slots.log 2>&1 || die "pkcs11-tool -L failed"
slot="$(sed -n 's/^Slot [0-9]* (\(0x[0-9a-f]*\)).*/\1/p' slots.log | head -n 1)"
[ -n "$slot" ] || die "pkcs11-tool -L shows no slot"

echo "== p11test: OpenSC's suite"
status=0
"$p11test" -m "$module" -s "$((slot))" -p "$pin" -v -o p11test.json >p11test.log 2>&1 || status=$?
# The cases by their results, up to the summary (which lists the skipped ones again).
results="$(awk '/^\[=+\] [0-9]+ test\(s\) run\./ { exit }
               /^\[ +(OK|SKIPPED|FAILED|ERROR) +\] [a-z_]+$/ {
                 r = $0; sub(/^\[ +/, "", r); sub(/ +\].*/, "", r); print r, $NF }' p11test.log)"
count() { awk -v r="$1" '$1 == r' <<<"$results" | wc -l; }
passed="$(count OK)"
skipped="$(count SKIPPED)"
failed=$(($(count FAILED) + $(count ERROR)))
echo "p11test: $passed passed, $failed failed, $skipped skipped"
bad_skips=""
while read -r result name; do
  [ "$result" = SKIPPED ] || continue
  case " ${allowed_skips[*]} " in
    *" $name "*) ;;
    *) bad_skips="$bad_skips $name" ;;
  esac
done <<<"$results"
# The suite must have seen the keys: the RSA and SM2 pairs in its table of keys.
seen=1
for id in 72:31:23:73:69:67:6E 72:32:23:73:69:67:6E 73:31:23:73:69:67:6E 73:31:23:65:78:63:68; do
  grep -q "^\[$id\] \[" p11test.log || seen=0
done
if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ] && [ -z "$bad_skips" ] &&
  [ "$seen" = 1 ]; then
  pass "p11test: every case it runs passes, the skips are of what is not offered"
else
  [ -z "$bad_skips" ] || echo "p11test: skipped, and not for anything not offered:$bad_skips"
  fail "p11test (exit $status; the RSA and SM2 keys seen: $seen)" p11test.log
fi

if pkcs11-tool --module "$module" --slot "$((slot))" --test --login --pin "$pin" \
  >self-test.log 2>&1 && grep -q "^No errors" self-test.log; then
  pass "pkcs11-tool --test --login on the RSA and SM2 token"
else
  fail "pkcs11-tool --test --login on the RSA and SM2 token" self-test.log
fi

if [ "$failures" -ne 0 ]; then
  echo "== p11test: FAILED (see the FAIL lines)"
  exit 1
fi
echo "== p11test: all passed"
