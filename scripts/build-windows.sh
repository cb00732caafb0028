#!/usr/bin/env bash
# build-windows.sh - builds the 32-bit Windows DLLs (JV_ICC_ORV.dll, JV_ICC_MNGR.dll,
# ORV_Reader.dll), orvtool.exe and the test programs with mingw-w64 under build/windows.
#
# The dependencies come from Debian's source packages and are built for Windows once, into
# build/windows/sysroot; each is rebuilt only when its Debian version changes (the stamp files
# under build/windows/deps name the versions built). Header-only libraries (toml++, CLI11) are
# copied from Debian's headers; GoogleTest is built from /usr/src/googletest.
# The DLLs and programs land in build/windows/bin. ORV_WINDOWS_BUILD names another build
# directory (its wine prefix is <dir>/wine), so that two Windows builds can run side by side.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${ORV_WINDOWS_BUILD:-$root/build/windows}")"
deps="$out/deps"
sysroot="$out/sysroot"
toolchain="$root/cmake/toolchain-i686-w64-mingw32.cmake"
host=i686-w64-mingw32
jobs="${ORV_JOBS:-$(nproc)}"

"$root/scripts/bootstrap.sh" windows
mkdir -p "$deps" "$sysroot/include" "$sysroot/lib/cmake"

# The versions of a source package that the source lists offer, newest first. The newest is
# not always complete on the mirror (a security update's .dsc may be gone while its index
# entry stays), so the builders take the newest that apt-get source can fetch.
source_versions() {
  apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -Vru
}

# Unpacks source package $1 at version $2 under deps/src as deps/src/$1-$2/tree; false when it
# cannot be fetched.
fetch_source() {
  local name="$1" version="$2" dir="$deps/src/$1-$2"
  [ -e "$dir/.unpacked" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir/pkg"
  if ! (cd "$dir/pkg" && apt-get source -qq --only-source "$name=$version" >/dev/null 2>&1); then
    rm -rf "$dir"
    return 1
  fi
  mv "$(find "$dir/pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$dir/tree"
  rm -rf "$dir/pkg"
  touch "$dir/.unpacked"
}

# Builds source package $1 with function $2 (given the unpacked tree): the newest
# version already built, or else the newest that can be fetched.
build_from_source() {
  local name="$1" builder="$2" version
  for version in $(source_versions "$name"); do
    is_built "$name" "$version" && return 0
    if fetch_source "$name" "$version"; then
      echo "build-windows: $name $version (log: $deps/$name.log)" >&2
      if ! "$builder" "$deps/src/$name-$version/tree" >"$deps/$name.log" 2>&1; then
        tail -n 40 "$deps/$name.log" >&2
        echo "build-windows: building $name $version failed" >&2
        exit 1
      fi
      built "$name" "$version"
      return 0
    fi
    echo "build-windows: $name $version cannot be fetched, trying an older version" >&2
  done
  echo "build-windows: no version of $name can be fetched (deb-src lines?)" >&2
  exit 1
}

# True when dependency $1 was built at version $2; built() records it.
is_built() { [ -e "$deps/$1.$2.stamp" ]; }
built() { rm -f "$deps/$1".*.stamp; touch "$deps/$1.$2.stamp"; }

build_openssl() {
  local src="$1" pic="$1/debian/patches/pic.patch"
  # Debian's pic patch makes the x86 assembly reach its tables through the ELF global offset
  # table, which a COFF object cannot express: the Windows build goes without it.
  if [ -e "$pic" ] && patch -d "$src" -R -p1 -s -f --dry-run <"$pic" >/dev/null 2>&1; then
    patch -d "$src" -R -p1 -s <"$pic"
  fi
  # no-module builds the legacy provider (DES) into libcrypto instead of a module to load.
  (cd "$src" &&
    ./Configure mingw no-shared no-tests no-module --cross-compile-prefix=$host- \
      --prefix="$sysroot" >/dev/null &&
    make -s -j"$jobs" build_generated >/dev/null && make -s -j"$jobs" libcrypto.a >/dev/null)
  rm -rf "$sysroot/include/openssl"
  cp -r "$src/include/openssl" "$sysroot/include/openssl"
  cp "$src/libcrypto.a" "$sysroot/lib/libcrypto.a"
}

build_sqlite() {
  local src="$1"
  # The amalgamation is generated on the host (it needs tclsh), then compiled for Windows.
  (cd "$src" && { [ -e Makefile ] || ./configure --disable-tcl >/dev/null; } &&
    make -s -j"$jobs" sqlite3.c >/dev/null &&
    $host-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c \
      -o sqlite3.o &&
    $host-ar rcs libsqlite3.a sqlite3.o)
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$sysroot/include/"
  cp "$src/libsqlite3.a" "$sysroot/lib/"
}

build_gtest() {
  local version
  version="$(dpkg-query -W -f='${Version}' googletest)"
  is_built googletest "$version" && return 0
  echo "build-windows: GoogleTest $version" >&2
  rm -rf "$deps/googletest-build"
  {
    cmake -S /usr/src/googletest -B "$deps/googletest-build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORV_WINDOWS_SYSROOT="$sysroot" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" &&
      cmake --build "$deps/googletest-build" -j"$jobs" &&
      cmake --install "$deps/googletest-build"
  } >"$deps/googletest.log" 2>&1 || {
    tail -n 40 "$deps/googletest.log" >&2
    exit 1
  }
  built googletest "$version"
}

# toml++ header-only (Debian's package is built as a shared library) and CLI11, with the small
# package files that find_package reads.
copy_headers() {
  local version
  version="$(dpkg-query -W -f='${Version}' libtomlplusplus-dev)-$(dpkg-query -W -f='${Version}' libcli11-dev)-$(dpkg-query -W -f='${Version}' libp11-kit-dev)"
  is_built headers "$version" && return 0
  rm -rf "$sysroot/include/toml++" "$sysroot/include/CLI" "$sysroot/include/p11-kit-1"
  cp -r /usr/include/toml++ /usr/include/CLI "$sysroot/include/"
  # p11-kit's pkcs11.h for the PKCS#11 module: on Windows it packs the structures to 1 byte,
  # as Cryptoki programs there (Firefox's NSS among them) lay them out.
  mkdir -p "$sysroot/include/p11-kit-1/p11-kit"
  cp /usr/include/p11-kit-1/p11-kit/pkcs11.h "$sysroot/include/p11-kit-1/p11-kit/"
  mkdir -p "$sysroot/lib/cmake/tomlplusplus" "$sysroot/lib/cmake/CLI11"
  cat >"$sysroot/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake" <<'EOF'
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()
EOF
  cat >"$sysroot/lib/cmake/CLI11/CLI11Config.cmake" <<'EOF'
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
  built headers "$version"
}

build_from_source openssl build_openssl
build_from_source sqlite3 build_sqlite
build_gtest
copy_headers

[ "${ORV_DEPS_ONLY:-0}" = 1 ] && exit 0

# The build runs the test programs under wine to list their tests: in the build's own wine
# prefix, with one wine server kept for the whole build (each program would otherwise start and
# stop one). scripts/test.sh keeps its own for the build and the run, and says so.
export WINEPREFIX="$out/wine"
export WINEDEBUG="${WINEDEBUG:--all}"
mkdir -p "$WINEPREFIX"
if [ "${ORV_WINESERVER_HELD:-0}" != 1 ]; then
  # A server left from an earlier run of this prefix would refuse the new one.
  wineserver -k 2>/dev/null || true
  wineserver -p
  trap 'wineserver -k 2>/dev/null || true' EXIT
fi
if [ ! -f "$WINEPREFIX/.update-timestamp" ]; then
  # No Mono or Gecko: the programs are native code, and a prompt to install them would stall.
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || {
    echo "build-windows: wineboot could not make the wine prefix $WINEPREFIX" >&2
    exit 1
  }
fi
# The prefix's services start with the first wine program of a server and keep its standard
# output and error open while the server runs; a test program listed first would hold the
# listing on its output pipe until the timeout. They start here, on /dev/null.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DORV_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DORV_WERROR=ON \
  -DORV_BUILD_BENCH=OFF -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$sysroot" >/dev/null
cmake --build "$out" -j"$jobs"
