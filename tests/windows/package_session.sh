#!/bin/sh
# The Windows package as an integrator gets it: scripts/package-windows.sh makes the zip, which
# is unpacked into a fresh wine prefix. A C program built with only the zip's headers and import
# library (MinGW's, and Microsoft's format linked by lld) checks the version resources, links,
# loads and signs on a virtual token that the zip's orvtool.exe made; OpenSSL checks the
# signature; objdump still reads the exact export tables from the stripped DLLs.
#   package_session.sh <source dir> <build dir> <work dir> <openssl> <objdump> <cmake>
set -eu
root="$1" build="$2" work="$3" openssl="$4" objdump="$5" cmake="$6"
host=i686-w64-mingw32
rm -rf "$work"
mkdir -p "$work"
zip="$("$root/scripts/package-windows.sh" "$build" "$work")"
name="$(basename "$zip" .zip)"
version="${name#orv-}"
version="${version%-win32}"

export WINEPREFIX="$work/wine" WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true' EXIT
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$work/wineboot.log" 2>&1 || {
  cat "$work/wineboot.log" >&2
  echo "package_session: wineboot could not make the fresh prefix $WINEPREFIX" >&2
  exit 1
}
unzip -q "$zip" -d "$WINEPREFIX/drive_c"
pkg="$WINEPREFIX/drive_c/$name"
bin="$pkg/bin"

# Stripped, each naming its debug file, which the debug zip holds.
unzip -l "$work/$name-debug.zip" >"$work/debug-list"
for f in JV_ICC_ORV.dll JV_ICC_MNGR.dll ORV_Reader.dll orv-pkcs11.dll orvtool.exe; do
  if "$objdump" -h "$bin/$f" | grep -q '\.debug_'; then
    echo "package_session: $f keeps debug sections" >&2
    exit 1
  fi
  "$objdump" -h "$bin/$f" | grep -q '\.gnu_debuglink' &&
    grep -q "$name-debug/$f.debug" "$work/debug-list" || {
    echo "package_session: no debug information of $f" >&2
    exit 1
  }
done
for lib in JV_ICC_ORV JV_ICC_MNGR ORV_Reader; do
  "$cmake" -DFILE="$bin/$lib.dll" -DOBJDUMP="$objdump" \
    -DALLOWED=kernel32.dll,advapi32.dll,msvcrt.dll,user32.dll,ws2_32.dll,crypt32.dll \
    -DLIST="$root/exports/$lib.txt" -DPENDING="$root/exports/pending.txt" \
    -P "$root/tests/windows/check_pe.cmake"
done
for f in skf.h mngr.h lib/JV_ICC_ORV.lib lib/libJV_ICC_ORV.dll.a lib/JV_ICC_ORV.def \
  lib/JV_ICC_MNGR.lib README-windows.txt; do
  [ -e "$pkg/$f" ] || [ -e "$pkg/include/$f" ] || {
    echo "package_session: the package lacks $f" >&2
    exit 1
  }
done

tool() { wine "$bin/orvtool.exe" "$@"; }
tool --version | tee "$work/version"
grep -q "$version" "$work/version"
# Without ORV_CONFIG, HOME or XDG_*, the cards and settings go to %APPDATA%\orv, where the
# libraries find them.
(
  unset HOME XDG_CONFIG_HOME XDG_DATA_HOME ORV_CONFIG
  tool vcard init >/dev/null
  tool list | grep -q 'ORV Virtual Reader 0'
)
ls "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/orv/orv.conf >/dev/null

tool vcard init --dir 'C:\cards' >"$work/init"
grep -qF 'set ORV_CONFIG=C:\cards\orv.conf' "$work/init"
grep -qF '$env:ORV_CONFIG="C:\cards\orv.conf"' "$work/init"
export ORV_CONFIG='C:\cards\orv.conf'
# The settings hold keys: their access list must leave them to the user. Wine keeps the list
# that vcard init gave in an extended attribute, and makes one from the Unix mode for a file
# without it: a copy of the settings with another mode stands for a file opened to Everyone.
conf="$WINEPREFIX/drive_c/cards/orv.conf"
for mode in 644:'others than its owner can read it' 606:'Everyone may write' 600:; do
  cp "$conf" "$conf.new"
  chmod "${mode%%:*}" "$conf.new"
  mv "$conf.new" "$conf"
  [ "${mode%%:*}" = 600 ] && break
  if tool vcard info >"$work/open" 2>&1 || ! grep -qF "${mode#*:}" "$work/open" ||
    ! grep -qF 'icacls' "$work/open"; then
    cat "$work/open" >&2
    echo "package_session: settings with mode ${mode%%:*} were not refused so" >&2
    exit 1
  fi
done
tool app create app1 --admin-pin 12345678 --pin 87654321 >/dev/null
tool container create --app app1 c1 --pin 87654321 >/dev/null
tool key gen --app app1 --container c1 --type rsa2048 -o 'C:\pub.pem' --pin 87654321 >/dev/null
printf 'a message signed through the import library' >"$WINEPREFIX/drive_c/data"

# MinGW's import library, then Microsoft's format (lld reads it as link.exe does).
$host-gcc-posix -std=c11 -Wall -Werror -I"$pkg/include" "$root/tests/windows/link_client.c" \
  "$pkg/lib/libJV_ICC_ORV.dll.a" -lversion -o "$bin/link_client_gnu.exe"
clients=link_client_gnu.exe
if command -v clang >/dev/null && command -v ld.lld >/dev/null; then
  # MinGW's own C start-up and runtime, with the import library under test.
  libgcc="$(dirname "$($host-gcc-posix -print-libgcc-file-name)")"
  clang --target=$host -fuse-ld=lld -L"$libgcc" -std=c11 -Wall -Werror -I"$pkg/include" \
    "$root/tests/windows/link_client.c" "$pkg/lib/JV_ICC_ORV.lib" -lversion \
    -o "$bin/link_client_msvc.exe"
  clients="$clients link_client_msvc.exe"
else
  echo "package_session: no clang and lld here: the .lib is not linked" >&2
fi
for client in $clients; do
  rm -f "$WINEPREFIX/drive_c/sig"
  wine "$bin/$client" "$version" app1 c1 87654321 'C:\data' 'C:\sig' -- \
    'C:\'"$name"'\bin\JV_ICC_ORV.dll' 'C:\'"$name"'\bin\JV_ICC_MNGR.dll' \
    'C:\'"$name"'\bin\ORV_Reader.dll' 'C:\'"$name"'\bin\orv-pkcs11.dll' \
    'C:\'"$name"'\bin\orvtool.exe'
  "$openssl" pkeyutl -verify -pubin -inkey "$WINEPREFIX/drive_c/pub.pem" \
    -in "$WINEPREFIX/drive_c/data" -sigfile "$WINEPREFIX/drive_c/sig"
done
