#!/usr/bin/env bash
# test-package.sh - builds the Debian package (cpack -G DEB, prefix /usr) under build/package,
# installs it on this machine and checks what a user meets: orvtool on the PATH, its manual page,
# the token in p11-kit's module list and behind p11-kit's proxy for pkcs11-tool, the OpenSSL
# provider where OpenSSL looks (when built); then removes it and checks that nothing stays.
# Needs root (or sudo) for dpkg; part of scripts/test.sh for the normal build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/package"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ -n "$sudo" ] && ! sudo -n true 2>/dev/null; then
  echo "test-package: NOT run: dpkg needs root (sudo scripts/test-package.sh)" >&2
  exit 0
fi
"$root/scripts/bootstrap.sh"
missing=()
for p in dpkg-dev p11-kit opensc man-db; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DORV_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${ORV_JOBS:-$(nproc)}" >/dev/null
rm -f "$build"/orv_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb="$(ls "$build"/orv_*.deb)"
echo "== package: $(basename "$deb")"

work="$(mktemp -d)"
failed=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1" >&2; [ -n "${2:-}" ] && [ -f "$2" ] && sed 's/^/     /' "$2" >&2; failed=1; }
cleanup() {
  $sudo dpkg --purge orv >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Another orv package or files at the same places would hide what this one brings.
if dpkg -s orv >/dev/null 2>&1; then $sudo dpkg --purge orv >/dev/null; fi
$sudo dpkg -i "$deb" >install.log 2>&1 || { cat install.log >&2; exit 1; }
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
libdir="/usr/lib/$multiarch"
for f in /usr/bin/orvtool "$libdir/libJV_ICC_ORV.so.0" "$libdir/libJV_ICC_MNGR.so.0" \
  "$libdir/libORV_Reader.so.0" "$libdir/orv-pkcs11.so" /usr/include/orv/skf.h \
  "$libdir/pkgconfig/orv.pc" "$libdir/cmake/orv/orvConfig.cmake" \
  /usr/share/p11-kit/modules/orv.module /usr/share/man/man1/orvtool.1; do
  if dpkg -S "$f" >/dev/null 2>&1; then pass "the package holds $f"; else fail "the package holds $f"; fi
done

# A user on a virtual token of their own.
export HOME="$work/home" ORV_CONFIG="$work/token/orv.conf"
mkdir -p "$HOME"
if /usr/bin/orvtool --version >version.log 2>&1 && grep -q "^orvtool " version.log; then
  pass "orvtool --version: $(cat version.log)"
else
  fail "orvtool --version" version.log
fi
if man -l /usr/share/man/man1/orvtool.1 >man.log 2>&1 && grep -q "orvtool key gen" man.log; then
  pass "man -l orvtool.1 shows the commands"
else
  fail "man -l orvtool.1 shows the commands" man.log
fi
/usr/bin/orvtool vcard init --dir "$work/token" >/dev/null
# A slot is a reader's application.
/usr/bin/orvtool app create app1 --pin 246810 --admin-pin 13579111 >/dev/null
if p11-kit list-modules >modules.log 2>&1 && grep -q "orv-pkcs11" modules.log &&
  grep -q "ORV Virtual Reader 0\|VARN" modules.log; then
  pass "p11-kit list-modules shows the module and its token"
else
  fail "p11-kit list-modules shows the module and its token" modules.log
fi
proxy="$libdir/p11-kit-proxy.so"
if pkcs11-tool --module "$proxy" -L >slots.log 2>&1 && grep -q "ORV Virtual Reader 0" slots.log; then
  pass "pkcs11-tool --module p11-kit-proxy.so -L lists the token's slot"
else
  fail "pkcs11-tool --module p11-kit-proxy.so -L lists the token's slot" slots.log
fi
# The OpenSSL provider, when this build has one: found by its name alone.
modules="$(openssl version -m | sed -n 's/^MODULESDIR: "\(.*\)"$/\1/p')"
if [ -n "$(find "$build/lib" -name orv-provider.so -print -quit)" ]; then
  if openssl list -providers -provider orv >provider.log 2>&1 && grep -qi "orv" provider.log; then
    pass "openssl -provider orv loads the provider from $modules"
  else
    fail "openssl -provider orv loads the provider from $modules" provider.log
  fi
fi

# Removed, it leaves none of its files behind.
$sudo dpkg --purge orv >remove.log 2>&1 || fail "dpkg --purge orv" remove.log
left=()
for f in /usr/bin/orvtool "$libdir/libJV_ICC_ORV.so.0" "$libdir/orv-pkcs11.so" \
  /usr/share/p11-kit/modules/orv.module /usr/share/man/man1/orvtool.1 /usr/include/orv \
  "$modules/orv.so"; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
if [ ${#left[@]} -eq 0 ]; then pass "dpkg --purge removes every file"; else fail "files left: ${left[*]}"; fi
if p11-kit list-modules 2>/dev/null | grep -q "orv-pkcs11"; then
  fail "p11-kit forgets the module once it is removed"
else
  pass "p11-kit forgets the module once it is removed"
fi
[ "$failed" = 0 ] && echo "== package: all passed"
exit "$failed"
