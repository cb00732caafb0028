#!/usr/bin/env bash
# build.sh [normal|sanitize] - configures and builds one configuration under build/<name>.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-normal}"
"$root/scripts/bootstrap.sh"
case "$kind" in
  normal)   flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BUILD_BENCH=OFF) ;;
  *) echo "build.sh: unknown configuration '$kind' (normal or sanitize)" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$root/build/$kind" -j"$(nproc)"
