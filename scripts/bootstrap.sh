#!/usr/bin/env bash
# Installs the Debian packages the build needs, when some are missing.
set -euo pipefail

# bootstrap.sh [windows]: with "windows", the cross toolchain, wine and what building the
# dependencies from Debian's source packages takes (scripts/build-windows.sh), instead.
if [ "${1:-}" = windows ]; then
  windows=1
else
  windows=0
fi

packages=(build-essential cmake ninja-build pkg-config git
          libssl-dev libsqlite3-dev libtomlplusplus-dev libcli11-dev libpcsclite-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang-format libp11-kit-dev)

windows_packages=(build-essential cmake ninja-build dpkg-dev tcl perl
                  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686
                  libtomlplusplus-dev libcli11-dev googletest wine wine32:i386 clang-format)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
update=0
if [ "$windows" = 1 ]; then
  packages=("${windows_packages[@]}")
  # wine32 is an i386 package; apt-get source needs deb-src lines.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  if ! grep -rqs "^Types:.*deb-src\|^deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    . /etc/os-release
    $sudo tee /etc/apt/sources.list.d/orv-deb-src.sources >/dev/null <<EOS
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${VERSION_CODENAME} ${VERSION_CODENAME}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: ${VERSION_CODENAME}-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
  fi
  # apt-cache showsrc finds nothing until the source lists are fetched.
  apt-cache showsrc sqlite3 2>/dev/null | grep '^Version:' >/dev/null || update=1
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
