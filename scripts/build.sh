#!/usr/bin/env bash
# build.sh [normal|sanitize] - configures and builds one configuration under build/<name>.
# ORV_JOBS sets how many jobs build at once (default: one per processor).
# The programs land in build/<name>/bin (orvtool), the libraries in build/<name>/lib.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-normal}"
"$root/scripts/bootstrap.sh"
case "$kind" in
  normal)   flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown configuration '$kind' (normal or sanitize)" >&2; exit 2 ;;
esac
# Our own builds treat warnings as errors; a plain cmake build does not.
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DORV_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$root/build/$kind" -j"${ORV_JOBS:-$(nproc)}"
