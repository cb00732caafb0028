#!/usr/bin/env bash
# test.sh [normal|sanitize|all] - builds and runs the whole test suite (default: all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kinds=("${1:-all}")
[ "${kinds[0]}" = all ] && kinds=(normal sanitize)
"$root/scripts/check-format.sh"
for kind in "${kinds[@]}"; do
  "$root/scripts/build.sh" "$kind"
  echo "== tests: $kind"
  ctest --test-dir "$root/build/$kind" --output-on-failure -j"$(nproc)" --timeout 600
done
