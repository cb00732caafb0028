#!/usr/bin/env bash
# test-pcsc.sh [BUILD_DIR] - the PC/SC path end to end, on the built tree (default build/normal;
# build it first with scripts/build.sh normal).
#
# In a private network and mount namespace (nothing listens outside it), with a tmpfs as pcscd's
# run directory: pcscd in the foreground with only vsmartcard's vpcd reader, a virtual card behind
# it (orvtool vcard serve), and then
#   - PC/SC programs no one here wrote see the reader and the card's ATR and select the token
#     application (pcsc_scan, opensc-tool);
#   - the end-to-end token tests pass through pcscd ([reader] backend = "pcsc");
#   - a running application sees the card taken away (errors, no hang), gets it back on a new
#     connection, and recovers across a restart of pcscd;
#   - two processes write on the one card at once, and every byte lands.
# Needs root (unshare) and the packages below; as root it installs those that are missing.
# Anything missing is a failure, never a skip. Everything it starts is stopped by its PID on
# every exit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/normal}" 2>/dev/null && pwd)" || {
  echo "test-pcsc.sh: no build tree ${1:-$root/build/normal} (run scripts/build.sh normal)" >&2
  exit 1
}
fail() { echo "test-pcsc.sh: FAILED: $*" >&2; exit 1; }

packages=(pcscd vsmartcard-vpcd pcsc-tools opensc iproute2 util-linux)
orvtool="$build/bin/orvtool"
e2e="$build/tests/token/token_e2e_tests"
probe="$build/tests/token/token_session_probe"

if [ "${ORV_PCSC_INSIDE:-}" != 1 ]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    [ "$(id -u)" -eq 0 ] || fail "missing packages: ${missing[*]} (install them, or run as root)"
    echo "test-pcsc.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  [ "$(id -u)" -eq 0 ] || fail "needs root for its private namespace (unshare --net --mount)"
  command -v unshare >/dev/null || fail "unshare is missing (util-linux)"
  for f in "$orvtool" "$e2e" "$probe"; do
    [ -x "$f" ] || fail "$f is not built (run scripts/build.sh normal)"
  done
  # Its own PID namespace too: when the script ends, however it ends, nothing it started lives on.
  ORV_PCSC_INSIDE=1 exec unshare --net --mount --pid --mount-proc --fork --kill-child "$0" "$build"
fi

# --- inside the namespace ---
port=35963  # vpcd's first reader
reader="Virtual PCD 00 00"
# pcscd's run directory and a scratch directory are tmpfs mounts of the namespace's own: its
# sockets, the cards and the tests' temporary directories go with it, even when the script is
# killed before its cleanup. /tmp itself stays visible: the build tree may live there.
mkdir -p /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
scratch="$(mktemp -d "${TMPDIR:-/tmp}/orv-pcsc-scratch.XXXXXX")"
mount -t tmpfs -o mode=1777 tmpfs "$scratch"
export TMPDIR="$scratch"
work="$(mktemp -d "$scratch/orv-pcsc.XXXXXX")"
pcscd_pid=""
server_pid=""
probe_pid=""

stop() {  # stop PID: TERM, then wait for it
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  stop "$probe_pid"
  stop "$server_pid"
  stop "$pcscd_pid"
  if [ $rc -ne 0 ]; then
    echo "--- pcscd log (last lines)" >&2; tail -n 30 "$work/pcscd.log" >&2 || true
    echo "--- card server log" >&2; cat "$work/serve.log" >&2 || true
  fi
  rm -rf "$work"
  umount "$scratch" 2>/dev/null || true
  rmdir "$scratch" 2>/dev/null || true
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip link set lo up

# pcscd reads only our reader list: vpcd's first two readers, nothing else of the machine's.
vpcd_lib="$(dpkg -L vsmartcard-vpcd | grep '/libifdvpcd\.so$' | head -n 1)"
[ -n "$vpcd_lib" ] || fail "vsmartcard-vpcd installs no libifdvpcd.so"
mkdir -p "$work/readers"
cat >"$work/readers/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $vpcd_lib
CHANNELID    0x8C7B
EOF

start_pcscd() {
  pcscd --foreground --config "$work/readers" >>"$work/pcscd.log" 2>&1 &
  pcscd_pid=$!
}
start_server() {
  "$orvtool" vcard serve --dir "$work/card" --port "$port" >>"$work/serve.log" 2>&1 &
  server_pid=$!
}
stop_server() {  # SIGTERM must end it cleanly, between two commands
  kill -TERM "$server_pid"
  wait "$server_pid" || { server_pid=""; fail "the card server did not stop cleanly"; }
  server_pid=""
}
# card_is present|absent: waits until opensc-tool shows the reader with (or without) a card.
card_is() {
  local want=Yes
  [ "$1" = absent ] && want=No
  for _ in $(seq 200); do
    if opensc-tool -l 2>/dev/null | grep -qE "^0 +$want +.*$reader"; then return 0; fi
    sleep 0.1
  done
  fail "pcscd does not show the card $1"
}

echo "== PC/SC: pcscd, vpcd and a virtual card in a private namespace"
"$orvtool" vcard init --dir "$work/card" >/dev/null
sed -i "s/^backend = 'virtual'$/backend = 'pcsc'/" "$work/card/orv.conf"
grep -q "^backend = 'pcsc'$" "$work/card/orv.conf" || fail "cannot switch the settings to pcsc"
export ORV_CONFIG="$work/card/orv.conf"
start_pcscd
start_server
card_is present

echo "== PC/SC: programs we did not write see the reader and talk to the card"
scan="$(timeout 20 pcsc_scan -n -t 1 2>&1 || true)"
grep -q "$reader" <<<"$scan" || fail "pcsc_scan does not list $reader: $scan"
grep -q "ATR: 3B 8F 80 01 51 50 4F 52 56" <<<"$scan" || fail "pcsc_scan shows no card ATR: $scan"
listing="$(opensc-tool -l -a 2>&1)"
grep -qi "3b:8f:80:01:51:50:4f:52:56" <<<"$listing" || fail "opensc-tool -a shows no ATR: $listing"
select="$(opensc-tool -r 0 -s '00 A4 04 00 06 A0 00 00 00 30 01' 2>&1)"
grep -q "SW1=0x90, SW2=0x00" <<<"$select" || fail "opensc-tool's SELECT got no 90 00: $select"

echo "== PC/SC: the end-to-end token tests through pcscd"
# The reader holds one card: each test serves its own, one test process at a time.
stop_server
card_is absent
ORV_TEST_VPCD_PORT=$port ctest --test-dir "$build" -L token-e2e -j1 --output-on-failure \
  --timeout 120 || fail "end-to-end token tests through pcscd"
start_server
card_is present

echo "== PC/SC: a running application while the card and pcscd come and go"
coproc PROBE { "$probe"; }
probe_pid=$PROBE_PID
ask() {  # ask COMMAND EXPECTED: one line to the probe, its answer within 60 s
  local answer
  echo "$1" >&"${PROBE[1]}"
  IFS= read -r -t 60 answer <&"${PROBE[0]}" || fail "the application hangs on '$1'"
  case "$answer" in
    "$1 $2"*) ;;
    *) fail "'$1' answered '$answer', expected '$1 $2'" ;;
  esac
}
ask open ok
ask info ok
stop_server  # the card is taken away mid-session
# orvtool names the cause (no card any more), whether or not pcscd has noticed yet.
if "$orvtool" info >/dev/null 2>"$work/gone.log" ||
  grep -q "refused or the operation failed" "$work/gone.log" ||
  ! grep -q "card" "$work/gone.log"; then
  cat "$work/gone.log" >&2
  fail "orvtool info does not say that the card went away"
fi
ask random error
card_is absent
ask info error
start_server
card_is present
ask random error  # the old connection stays lost: its session went with the card
ask close ok
ask open ok
ask info ok
stop "$pcscd_pid"; pcscd_pid=""   # pcscd restarts under the running application
ask random error
start_pcscd
card_is present
ask close ok
ask open ok
ask random ok
echo quit >&"${PROBE[1]}"
wait "$probe_pid" || fail "the application did not end cleanly"
probe_pid=""

echo "== PC/SC: two processes on the one card at once"
user_pin=246810
admin_pin=13579111
"$orvtool" app create app1 --pin "$user_pin" --admin-pin "$admin_pin" >/dev/null
contents() { head -c $((200 + $1 * 50)) /dev/zero | tr '\0' "$(printf "\\$(printf '%03o' $((65 + $1 * 3 + $2)))")"; }
writer() {  # writer FILE_NUMBER: creates its file, then rewrites it round after round
  local f=$1 round
  contents "$f" 0 | "$orvtool" file write "f$f" --app app1 --pin "$user_pin" --create >/dev/null
  for round in 1 2 3 4 5; do
    contents "$f" "$round" | "$orvtool" file write "f$f" --app app1 --pin "$user_pin" >/dev/null
  done
}
writer 1 & w1=$!
writer 2 & w2=$!
wait "$w1" || fail "the first writer did not finish"
wait "$w2" || fail "the second writer did not finish"
for f in 1 2; do
  "$orvtool" file read "f$f" --app app1 | cmp -s - <(contents "$f" 5) ||
    fail "file f$f does not hold its writer's last contents"
done

stop_server
echo "== PC/SC: all passed"
