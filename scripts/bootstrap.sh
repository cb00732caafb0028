#!/usr/bin/env bash
# Installs the Debian packages the build needs, when some are missing.
set -euo pipefail

# bootstrap.sh [windows|pam|p11test]: with "windows", the cross toolchain, wine and what building
# the dependencies from Debian's source packages takes (scripts/build-windows.sh), instead; with
# "pam", pam_pkcs11 and pamtester (scripts/test-pam.sh); with "p11test", what building OpenSC's
# p11test from its Debian source package takes (scripts/test-p11test.sh).
kind="${1:-}"
windows=0
[ "$kind" = windows ] && windows=1

packages=(build-essential cmake ninja-build pkg-config git
          libssl-dev libsqlite3-dev libtomlplusplus-dev libcli11-dev libpcsclite-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang-format libp11-kit-dev)

windows_packages=(build-essential cmake ninja-build dpkg-dev tcl perl
                  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686
                  libtomlplusplus-dev libcli11-dev googletest wine wine32:i386 clang-format
                  libp11-kit-dev llvm clang lld zip unzip openssl)
pam_packages=(libpam-pkcs11 pamtester openssl)
# Only what p11test's part of OpenSC's tree takes (its configure leaves the rest out), and the
# programs that set up and check its token.
p11test_packages=(build-essential dpkg-dev autoconf automake libtool pkg-config libssl-dev
                  libpcsclite-dev libcmocka-dev opensc openssl)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
update=0
# source_stanzas CODENAME FILE...: deb-src stanzas from the machine's own package sources.
. "$(dirname "${BASH_SOURCE[0]}")/apt-sources.sh"
# deb_src SOURCE-PACKAGE: deb-src lines for apt-get source (from the machine's own sources, see
# source_stanzas), and the lists fetched if SOURCE-PACKAGE is not known yet.
deb_src() {
  local own=/etc/apt/sources.list.d/orv-deb-src.sources f files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$own" ] && files+=("$f")
  done
  if ! grep -qs "^Types:.*deb-src\|^deb-src" "${files[@]}"; then
    . /etc/os-release
    local stanzas
    stanzas="$(source_stanzas "$VERSION_CODENAME" "${files[@]}")"
    if [ -z "$stanzas" ]; then
      echo "bootstrap: no package source of ${VERSION_CODENAME} to take deb-src lines from" >&2
      exit 1
    fi
    if [ "$stanzas" != "$(cat "$own" 2>/dev/null)" ]; then
      printf '%s\n' "$stanzas" | $sudo tee "$own" >/dev/null
      update=1
    fi
  fi
  # apt-cache showsrc finds nothing until the source lists are fetched.
  apt-cache showsrc "$1" 2>/dev/null | grep '^Version:' >/dev/null || update=1
}
if [ "$windows" = 1 ]; then
  packages=("${windows_packages[@]}")
  # wine32 is an i386 package; apt-get source needs deb-src lines.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  deb_src sqlite3
elif [ "$kind" = pam ]; then
  packages=("${pam_packages[@]}")
elif [ "$kind" = p11test ]; then
  packages=("${p11test_packages[@]}")
  deb_src opensc
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ "$update" = 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
echo "bootstrap: installing ${missing[*]}" >&2
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
