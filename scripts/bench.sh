#!/usr/bin/env bash
# bench.sh [benchmark args...] - builds the normal configuration and runs the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" normal
shopt -s nullglob
for b in "$root"/build/normal/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
