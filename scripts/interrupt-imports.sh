#!/usr/bin/env bash
# interrupt-imports.sh - kills certificate and key-pair imports and key generations with SIGKILL at random moments on
# a virtual token and checks what the token offers afterwards. Each trial first puts the old
# certificate or key pair in place with an import that runs to its end, then starts the import of
# the new one in a child process, kills it after a random delay (up to the time a whole import
# takes) and opens the token again:
#   cert: what 'cert export' returns must be the old or the new certificate exactly, or a
#         refusal (exit 1); anything else is a torn certificate.
#   sm2, rsa: the exchange public key that 'key export' returns must belong to the exchange
#         private key: a session key wrapped for the exported key (openssl pkeyutl) must unwrap
#         on the token and decrypt an SM4 block; a refused export means "no key pair".
#   keygen: an SM2 key generation that replaces a container's signing pair (and clears the old
#         private key from the card's files): the public key that 'key export' returns must
#         verify (openssl dgst -sm3) a signature the token makes; the old pair or the new one.
# Prints one line per operation: trials, old, new, refused, and the wrong outcomes (torn or
# mismatched). Exits 1 when any trial gave a wrong outcome.
#
# Usage: scripts/interrupt-imports.sh [BUILD_DIR] [TRIALS] [OPERATIONS]
#   BUILD_DIR  a build with bin/orvtool and its libraries (default build/normal)
#   TRIALS     trials per operation (default 40)
#   OPERATIONS any of cert sm2 rsa keygen (default all four)
# Needs openssl (3.x, with SM2, SM3 and SM4), xxd and python3 (for the random delays).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/normal}"
trials="${2:-40}"
operations="${3:-cert sm2 rsa keygen}"
tool="$build/bin/orvtool"
[ -x "$tool" ] || { echo "interrupt-imports: no $tool (build first)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ORV_CONFIG="$work/token/orv.conf" ORV_PIN=user1234 ORV_ADMIN_PIN=admin1234
orv() { "$tool" "$@"; }

orv vcard init --dir "$work/token" >/dev/null
orv app create app1 >/dev/null

# Seconds that one run of a command takes, the mean of three.
duration() {
  python3 - "$@" <<'EOF'
import subprocess, sys, time
t = []
for _ in range(3):
    start = time.monotonic()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t.append(time.monotonic() - start)
print(sum(t) / len(t))
EOF
}

# Runs a command in the background and kills it with SIGKILL after a random delay between $1
# and $2 seconds (it may finish first).
kill_during() {
  local from="$1" to="$2"
  shift 2
  python3 - "$from" "$to" "$@" <<'EOF'
import random, signal, subprocess, sys, time
child = subprocess.Popen(sys.argv[3:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(random.uniform(float(sys.argv[1]), float(sys.argv[2])))
if child.poll() is None:
    child.send_signal(signal.SIGKILL)
child.wait()
EOF
}

report() {  # operation trials old new refused wrong what-wrong-means
  printf '%-5s %3d trials: %3d old, %3d new, %3d refused, %3d %s\n' "$@"
}

failed=0

cert_trials() {
  orv container create --app app1 certs >/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/a.key" -subj /CN=old -days 30 \
    -outform DER -out "$work/old.der" 2>/dev/null
  # The new certificate is longer: more pieces, and the old one is not a prefix of it.
  openssl req -x509 -newkey rsa:4096 -nodes -keyout "$work/b.key" -days 30 -outform DER \
    -subj "/CN=new/O=$(printf 'o%.0s' $(seq 1 40))/OU=$(printf 'u%.0s' $(seq 1 40))" \
    -addext "subjectAltName=DNS:$(printf 'a%.0s' $(seq 1 60)).example" -out "$work/new.der" \
    2>/dev/null
  local import_new=("$tool" cert import --app app1 --container certs -i "$work/new.der")
  local from to old=0 new=0 refused=0 torn=0
  # The delays cover the import itself: from the time a program takes to open the token and
  # read the certificate to the time the whole import takes.
  from="$(duration "$tool" cert export --app app1 --container certs -o /dev/null)"
  to="$(duration "${import_new[@]}")"
  for _ in $(seq 1 "$trials"); do
    orv cert import --app app1 --container certs -i "$work/old.der" >/dev/null
    kill_during "$from" "$to" "${import_new[@]}"
    if orv cert export --app app1 --container certs --der -o "$work/out.der" >/dev/null 2>&1; then
      if cmp -s "$work/out.der" "$work/old.der"; then old=$((old + 1))
      elif cmp -s "$work/out.der" "$work/new.der"; then new=$((new + 1))
      else torn=$((torn + 1)); fi
    else
      refused=$((refused + 1))
    fi
  done
  report cert "$trials" "$old" "$new" "$refused" "$torn" torn
  [ "$torn" -eq 0 ] || failed=1
}

# The exchange public key the token offers, and whether it belongs to the exchange private key.
pair_state() {  # container -> prints "none", "mismatch", or the SHA-256 of the public key
  local con="$1"
  if ! orv key export --app app1 --container "$con" --exchange -o "$work/pub.pem" \
    >/dev/null 2>&1; then
    echo none
    return
  fi
  openssl rand 16 >"$work/sk"
  openssl rand 16 >"$work/block"
  openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -in "$work/sk" -out "$work/wrapped" \
    2>/dev/null
  openssl enc -sm4-ecb -nopad -K "$(xxd -p "$work/sk")" -in "$work/block" -out "$work/cipher"
  if orv decrypt --cipher sm4-ecb --no-pad --wrapped "$work/wrapped" --app app1 \
    --container "$con" -i "$work/cipher" -o "$work/plain" >/dev/null 2>&1 &&
    cmp -s "$work/plain" "$work/block"; then
    openssl pkey -pubin -in "$work/pub.pem" -outform DER | sha256sum | cut -d' ' -f1
  else
    echo mismatch
  fi
}

pair_trials() {  # sm2 | rsa
  local kind="$1" con="pair-$1"
  orv container create --app app1 "$con" >/dev/null
  if [ "$kind" = sm2 ]; then
    orv key gen --app app1 --container "$con" --type sm2 >/dev/null
    for k in old new; do
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$work/$kind-$k.pem"
    done
  else
    orv key gen --app app1 --container "$con" --type rsa2048 >/dev/null
    for k in old new; do
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$kind-$k.pem" \
        2>/dev/null
    done
  fi
  local old_id new_id
  old_id="$(openssl pkey -in "$work/$kind-old.pem" -pubout -outform DER | sha256sum | cut -d' ' -f1)"
  new_id="$(openssl pkey -in "$work/$kind-new.pem" -pubout -outform DER | sha256sum | cut -d' ' -f1)"
  orv key import --app app1 --container "$con" -i "$work/$kind-old.pem" >/dev/null
  local import_new=("$tool" key import --app app1 --container "$con" --replace
    -i "$work/$kind-new.pem")
  local from to old=0 new=0 refused=0 wrong=0 state
  from="$(duration "$tool" key export --app app1 --container "$con" --exchange -o /dev/null)"
  to="$(duration "${import_new[@]}")"
  for _ in $(seq 1 "$trials"); do
    orv key import --app app1 --container "$con" --replace -i "$work/$kind-old.pem" >/dev/null
    kill_during "$from" "$to" "${import_new[@]}"
    state="$(pair_state "$con")"
    case "$state" in
      "$old_id") old=$((old + 1)) ;;
      "$new_id") new=$((new + 1)) ;;
      none) refused=$((refused + 1)) ;;
      *) wrong=$((wrong + 1)) ;;
    esac
  done
  report "$kind" "$trials" "$old" "$new" "$refused" "$wrong" mismatched
  [ "$wrong" -eq 0 ] || failed=1
}

keygen_trials() {
  orv container create --app app1 gen >/dev/null
  orv key gen --app app1 --container gen --type sm2 >/dev/null
  echo "a message to sign" >"$work/msg"
  local generate=("$tool" key gen --app app1 --container gen --type sm2 --replace -o /dev/null)
  local to old=0 new=0 refused=0 wrong=0
  to="$(duration "${generate[@]}")"
  for _ in $(seq 1 "$trials"); do
    orv key export --app app1 --container gen -o "$work/before.pem" >/dev/null
    kill_during 0 "$to" "${generate[@]}"
    if ! orv key export --app app1 --container gen -o "$work/now.pem" >/dev/null 2>&1; then
      refused=$((refused + 1))
    elif orv sign --app app1 --container gen -i "$work/msg" -o "$work/sig" >/dev/null 2>&1 &&
      openssl dgst -sm3 -verify "$work/now.pem" -sigopt distid:1234567812345678 \
        -signature "$work/sig" "$work/msg" >/dev/null 2>&1; then
      if cmp -s "$work/now.pem" "$work/before.pem"; then old=$((old + 1)); else new=$((new + 1)); fi
    else
      wrong=$((wrong + 1))
    fi
  done
  report keygen "$trials" "$old" "$new" "$refused" "$wrong" mismatched
  [ "$wrong" -eq 0 ] || failed=1
}

for op in $operations; do
  case "$op" in
    cert) cert_trials ;;
    sm2 | rsa) pair_trials "$op" ;;
    keygen) keygen_trials ;;
    *) echo "interrupt-imports: unknown operation $op" >&2; exit 2 ;;
  esac
done
exit "$failed"
