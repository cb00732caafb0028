#!/usr/bin/env bash
# test.sh [all|normal|sanitize|windows] - builds and runs the whole test suite (default: all,
# that is normal, sanitize and windows). normal also runs the PKCS#11 module under programs we
# did not write (scripts/test-pkcs11.sh, and OpenSC's p11test: scripts/test-p11test.sh), the
# OpenSSL provider under the openssl command (scripts/test-provider.sh; its TLS case as root), the PC/SC
# path end to end (scripts/test-pcsc.sh), which needs root for its private namespace, and a login
# through pam_pkcs11 (scripts/test-pam.sh), which needs root for its user, and the Debian package
# installed and removed (scripts/test-package.sh): as root (CI) they always run; otherwise this
# says so. windows builds the 32-bit Windows DLLs and the suite with
# mingw-w64 through scripts/build-windows.sh and runs it under wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kinds=("${1:-all}")
[ "${kinds[0]}" = all ] && kinds=(normal sanitize windows)
"$root/scripts/check-format.sh"
for kind in "${kinds[@]}"; do
  if [ "$kind" = windows ]; then
    # One wine server for the build (which lists the tests under wine) and the run.
    "$root/scripts/bootstrap.sh" windows
    # ORV_WINDOWS_BUILD names another build directory, as for build-windows.sh.
    win="$(realpath -m "${ORV_WINDOWS_BUILD:-$root/build/windows}")"
    export WINEPREFIX="$win/wine" WINEDEBUG=-all ORV_WINESERVER_HELD=1
    mkdir -p "$WINEPREFIX"
    # A server left from an earlier run of this prefix would refuse the new one.
    wineserver -k 2>/dev/null || true
    wineserver -p
    trap 'wineserver -k 2>/dev/null || true' EXIT
    if [ ! -f "$WINEPREFIX/.update-timestamp" ] &&
      ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1; then
      echo "test.sh: wineboot could not make the wine prefix $WINEPREFIX" >&2
      exit 1
    fi
    # The first wine program of a new server starts the prefix's services, which inherit its
    # standard output and error and keep them open while the server runs: a test started first
    # would hold ctest on its output pipe until the timeout. They start here, on /dev/null.
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    "$root/scripts/build-windows.sh"
    # The package CI keeps; windows.package makes and tests its own copy.
    "$root/scripts/package-windows.sh" "$win"
    echo "== tests: windows (under wine)"
    # A test that failed is run once more: on a busy machine a wine process has been seen to
    # crash at exit after all its checks passed. A failure that comes back still fails.
    ctest --test-dir "$win" --output-on-failure -j"${ORV_JOBS:-$(nproc)}" --timeout 600 \
      --repeat until-pass:2
    wineserver -k 2>/dev/null || true
    trap - EXIT
    continue
  fi
  "$root/scripts/build.sh" "$kind"
  echo "== tests: $kind"
  ctest --test-dir "$root/build/$kind" --output-on-failure -j"${ORV_JOBS:-$(nproc)}" --timeout 600
  if [ "$kind" = normal ]; then
    echo "== tests: the PKCS#11 module with pkcs11-tool, p11tool, p11-kit, ssh and OpenSSL"
    "$root/scripts/test-pkcs11.sh" "$root/build/normal"
    echo "== tests: the OpenSSL provider under the openssl command"
    "$root/scripts/test-provider.sh" "$root/build/normal"
    echo "== tests: the PKCS#11 module under OpenSC's p11test"
    "$root/scripts/test-p11test.sh" "$root/build/normal"
    if [ "$(id -u)" -eq 0 ]; then
      echo "== tests: PC/SC path through pcscd"
      "$root/scripts/test-pcsc.sh" "$root/build/normal"
      echo "== tests: a login with the token through pam_pkcs11"
      "$root/scripts/test-pam.sh" "$root/build/normal"
      echo "== tests: the Debian package installed, used through p11-kit, and removed"
      "$root/scripts/test-package.sh"
    else
      echo "== tests: PC/SC path NOT run: it needs root (sudo scripts/test-pcsc.sh build/normal)" >&2
      echo "== tests: pam_pkcs11 login NOT run: it needs root (sudo scripts/test-pam.sh build/normal)" >&2
      echo "== tests: the Debian package NOT installed: it needs root (sudo scripts/test-package.sh)" >&2
    fi
  fi
done
