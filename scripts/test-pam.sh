#!/usr/bin/env bash
# test-pam.sh [BUILD_DIR] - a login with the token: pam_pkcs11 (Debian libpam-pkcs11) loads the
# PKCS#11 module (BUILD_DIR/lib/orv-pkcs11.so, default build/normal) and, driven by pamtester,
# authenticates a test user by the certificate on a virtual token and its PIN, and refuses a
# wrong PIN. A CA made here issued the certificate; pam_pkcs11 trusts that CA only
# (cert_policy = ca,signature) and maps the certificate's CN to the user.
# Needs root: it adds the user and a PAM service file (/etc/pam.d/orv-pam-test-<pid>), both
# removed at the end; pam_pkcs11's settings stay in a scratch directory (config_file=).
# Packages come through scripts/bootstrap.sh pam.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/normal}" 2>/dev/null && pwd)" || {
  echo "test-pam.sh: no build tree ${1:-$root/build/normal} (run scripts/build.sh normal)" >&2
  exit 1
}
die() { echo "test-pam.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (it adds a user and a PAM service)"

module="$build/lib/orv-pkcs11.so"
orvtool="$build/bin/orvtool"
for f in "$module" "$orvtool"; do
  [ -e "$f" ] || die "$f is not built (run scripts/build.sh normal)"
done
"$root/scripts/bootstrap.sh" pam
pam_module="$(dpkg -L libpam-pkcs11 | grep '/security/pam_pkcs11\.so$' | head -n 1)"
[ -n "$pam_module" ] || die "libpam-pkcs11 installs no pam_pkcs11.so"

user="orvpam$$"
service="orv-pam-test-$$"
getent passwd "$user" >/dev/null && die "a user $user exists already"
[ ! -e "/etc/pam.d/$service" ] || die "/etc/pam.d/$service exists already"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/orv-pam.XXXXXX")"
user_added=0
cleanup() {
  rm -f "/etc/pam.d/$service"
  [ "$user_added" = 0 ] || userdel "$user" 2>/dev/null || true
  [ -n "${ORV_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'echo "test-pam.sh: line $LINENO: $BASH_COMMAND failed" >&2' ERR
trap 'exit 1' INT TERM
cd "$scratch"
export ORV_CONFIG="$scratch/card/orv.conf"
unset ORV_PIN ORV_ADMIN_PIN ORV_TRACE_FILE PKCS11SPY || true

pin=246810
failures=0
pass() { echo "ok - $1"; }
fail() {  # fail WHAT FILE: the file shown indented
  echo "FAIL - $1"
  sed 's/^/    | /' "$2"
  failures=$((failures + 1))
}

echo "== PAM: a virtual token with the user's certificate"
"$orvtool" vcard init --dir "$scratch/card" >/dev/null
"$orvtool" app create app1 --pin "$pin" --admin-pin 13579111 >/dev/null
"$orvtool" container create login --app app1 --pin "$pin" >/dev/null
"$orvtool" key gen --app app1 --container login --type rsa2048 --pin "$pin" -o login.pem >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=orv-login-ca -days 30 \
  -out ca.pem 2>/dev/null
openssl req -new -key ca.key -subj "/CN=Login Test $$" -out login.csr 2>/dev/null
openssl x509 -req -in login.csr -CA ca.pem -CAkey ca.key -force_pubkey login.pem \
  -set_serial 0x10 -days 30 -outform DER -out login.der 2>/dev/null
"$orvtool" cert import --app app1 --container login --pin "$pin" -i login.der >/dev/null

# pam_pkcs11's settings: the module, the CA (in a directory of hash links), the CN mapper.
mkdir -p cacerts crls
cp ca.pem cacerts/
openssl rehash cacerts
printf 'Login Test %s -> %s\n' "$$" "$user" >cn_mapping
# (As README.md shows it.)
cat >pam_pkcs11.conf <<EOF
pam_pkcs11 {
  nullok = false; debug = false; card_only = true; wait_for_card = false;
  use_first_pass = false; try_first_pass = false; use_authtok = false;
  use_pkcs11_module = orv;
  pkcs11_module orv {
    module = $module;
    slot_num = 0;
    support_threads = true;
    ca_dir = $scratch/cacerts;
    crl_dir = $scratch/crls;
    cert_policy = ca,signature;
  }
  use_mappers = cn;
  mapper cn {
    module = internal; ignorecase = false;
    mapfile = file://$scratch/cn_mapping;
  }
}
EOF
useradd --no-create-home --shell /usr/sbin/nologin "$user"
user_added=1
printf 'auth required %s config_file=%s\naccount required pam_permit.so\n' "$pam_module" \
  "$scratch/pam_pkcs11.conf" >"/etc/pam.d/$service"

echo "== PAM: pamtester with pam_pkcs11"
# pamtester PIN LOG: authenticates the user, the PIN answering pam_pkcs11's prompt.
login() { printf '%s\n' "$1" | pamtester -v "$service" "$user" authenticate >"$2" 2>&1; }
if login "$pin" right-pin.log && grep -q "^Checking signature" right-pin.log &&
  grep -q "successfully authenticated" right-pin.log; then
  pass "pamtester authenticate: the user logs in with the token's certificate and PIN"
else
  fail "pamtester authenticate: the user logs in with the token's certificate and PIN" \
    right-pin.log
fi
if ! login 999999 wrong-pin.log && grep -q "Wrong smartcard PIN" wrong-pin.log; then
  pass "pamtester authenticate: a wrong PIN is refused"
else
  fail "pamtester authenticate: a wrong PIN is refused" wrong-pin.log
fi
# Another user has no certificate that maps to it.
if ! printf '%s\n' "$pin" | pamtester -v "$service" nobody authenticate >other-user.log 2>&1 &&
  grep -q "No matching certificate" other-user.log; then
  pass "pamtester authenticate: a user the certificate does not map to is refused"
else
  fail "pamtester authenticate: a user the certificate does not map to is refused" other-user.log
fi
# The same certificate from a CA pam_pkcs11 does not trust, in place of the first: refused.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -subj /CN=orv-login-ca \
  -days 30 -out other-ca.pem 2>/dev/null
openssl x509 -req -in login.csr -CA other-ca.pem -CAkey other-ca.key -force_pubkey login.pem \
  -set_serial 0x10 -days 30 -outform DER -out other.der 2>/dev/null
"$orvtool" cert import --app app1 --container login --pin "$pin" -i other.der >/dev/null
if ! login "$pin" other-ca.log && ! grep -q "^Checking signature" other-ca.log; then
  pass "pamtester authenticate: a certificate from a CA not in ca_dir is refused"
else
  fail "pamtester authenticate: a certificate from a CA not in ca_dir is refused" other-ca.log
fi

if [ "$failures" -ne 0 ]; then
  echo "== PAM: FAILED (see the FAIL lines; debug = true in pam_pkcs11.conf says more)"
  exit 1
fi
echo "== PAM: all passed"
