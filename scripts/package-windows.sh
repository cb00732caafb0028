#!/usr/bin/env bash
# package-windows.sh [build dir [output dir]] - makes orv-<version>-win32.zip and
# orv-<version>-win32-debug.zip from the Windows build (scripts/build-windows.sh, build/windows by
# default), in the output dir (the build dir unless given).
#
# The zip holds what a Windows integrator needs: the DLLs and orvtool.exe without their debug
# sections, import libraries for MinGW (lib/*.dll.a) and for Microsoft's linker (lib/*.lib,
# written from the module-definition files by llvm-dlltool), the .def files, the public headers
# and README-windows.txt. The debug archive holds each file's debug information (<file>.debug);
# each stripped file names its own through a .gnu_debuglink section, which gdb follows.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/windows}" && pwd)"
mkdir -p "${2:-$build}"
dest="$(cd "${2:-$build}" && pwd)"
host=i686-w64-mingw32
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || {
  echo "package-windows: $build is no configured build (scripts/build-windows.sh first)" >&2
  exit 1
}
name="orv-$version-win32"
work="$dest/package"
stage="$work/$name"
debug="$work/$name-debug"
rm -rf "$work"
mkdir -p "$stage/bin" "$stage/lib" "$stage/include" "$debug"

files=(JV_ICC_ORV.dll JV_ICC_MNGR.dll ORV_Reader.dll orvtool.exe)
[ -e "$build/bin/orv-pkcs11.dll" ] && files+=(orv-pkcs11.dll)
for f in "${files[@]}"; do
  [ -e "$build/bin/$f" ] || {
    echo "package-windows: $build/bin/$f is missing" >&2
    exit 1
  }
  # The debug link is added inside the debug folder, so it names the file alone.
  $host-objcopy --only-keep-debug "$build/bin/$f" "$debug/$f.debug"
  $host-objcopy --strip-debug --strip-unneeded "$build/bin/$f" "$stage/bin/$f"
  (cd "$debug" && $host-objcopy --add-gnu-debuglink="$f.debug" "$stage/bin/$f")
done

# The import libraries: the .def files name the exports undecorated at their ordinals; callers
# compiled against the headers reference the __stdcall names as name@n, so the import
# libraries are written from the decorated lists (dllname.dll.a.def, which
# cmake/OrvImportLibrary.cmake writes) with the decoration dropped from the imported name.
for lib in JV_ICC_ORV JV_ICC_MNGR; do
  implib="$(find "$build" -path "$work" -prune -o -name "lib$lib.dll.a" -print | head -n 1)"
  def="$(find "$build" -path "$work" -prune -o -name "$lib.def" -print | head -n 1)"
  [ -n "$implib" ] && [ -n "$def" ] || {
    echo "package-windows: no import library or .def of $lib in $build" >&2
    exit 1
  }
  cp "$implib" "$stage/lib/lib$lib.dll.a"
  cp "$def" "$stage/lib/$lib.def"
  llvm-dlltool -m i386 -k -d "$implib.def" -D "$lib.dll" -l "$stage/lib/$lib.lib"
done
cp "$root"/include/orv/*.h "$stage/include/"

sed "s/@VERSION@/$version/g" "$root/scripts/README-windows.txt.in" |
  sed 's/$/\r/' >"$stage/README-windows.txt"

rm -f "$dest/$name.zip" "$dest/$name-debug.zip"
(cd "$work" && zip -qr -X "$dest/$name.zip" "$name" && zip -qr -X "$dest/$name-debug.zip" "$name-debug")
rm -rf "$work"
echo "$dest/$name.zip"
