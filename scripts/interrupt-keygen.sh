#!/usr/bin/env bash
# interrupt-keygen.sh - kills SM2 key generations that replace a container's signing pair with
# SIGKILL at random moments on a virtual token and checks the pair the token holds afterwards:
# the public key that 'key export' returns must verify (openssl dgst -sm3) a signature that the
# token makes with the private key. The exported key is the old pair's or the new pair's; a key
# that does not verify is a mismatched pair (the public half of one pair beside the private half
# of another). A generation that replaces a pair also clears the old private key from the card's
# files, so the kills also land in that clearing.
# Prints one line: trials, old, new, mismatched. Exits 1 when any trial gave a mismatched pair.
#
# Usage: scripts/interrupt-keygen.sh [BUILD_DIR] [TRIALS]
#   BUILD_DIR  a build with bin/orvtool and its libraries (default build/normal)
#   TRIALS     trials (default 40)
# Needs openssl (3.x, with SM2 and SM3) and python3 (for the random delays).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/normal}"
trials="${2:-40}"
tool="$build/bin/orvtool"
[ -x "$tool" ] || { echo "interrupt-keygen: no $tool (build first)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ORV_CONFIG="$work/token/orv.conf" ORV_PIN=user1234 ORV_ADMIN_PIN=admin1234
orv() { "$tool" "$@"; }

orv vcard init --dir "$work/token" >/dev/null
orv app create app1 >/dev/null
generate=("$tool" key gen --app app1 --container c --type sm2 --replace -o "$work/new.pem")
orv key gen --app app1 --container c --type sm2 -o "$work/first.pem" >/dev/null 2>&1
echo "a message to sign" >"$work/msg"

# Seconds that one generation takes, the mean of three; then each trial starts one and kills it
# with SIGKILL after a random delay up to that long (it may finish first).
duration="$(python3 - "${generate[@]}" <<'EOF'
import subprocess, sys, time
t = []
for _ in range(3):
    start = time.monotonic()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t.append(time.monotonic() - start)
print(sum(t) / len(t))
EOF
)"

old=0 new=0 mismatched=0
for _ in $(seq "$trials"); do
  orv key export --app app1 --container c -o "$work/before.pem" >/dev/null
  python3 - "$duration" "${generate[@]}" <<'EOF'
import random, signal, subprocess, sys, time
child = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(random.uniform(0, float(sys.argv[1])))
if child.poll() is None:
    child.send_signal(signal.SIGKILL)
child.wait()
EOF
  if orv key export --app app1 --container c -o "$work/now.pem" >/dev/null 2>&1 &&
    orv sign --app app1 --container c -i "$work/msg" -o "$work/sig" >/dev/null 2>&1 &&
    openssl dgst -sm3 -verify "$work/now.pem" -sigopt distid:1234567812345678 \
      -signature "$work/sig" "$work/msg" >/dev/null 2>&1; then
    if cmp -s "$work/now.pem" "$work/before.pem"; then old=$((old + 1)); else new=$((new + 1)); fi
  else
    mismatched=$((mismatched + 1))
  fi
done
printf 'sm2 keygen --replace %3d trials: %3d old, %3d new, %3d mismatched\n' \
  "$trials" "$old" "$new" "$mismatched"
[ "$mismatched" -eq 0 ]
