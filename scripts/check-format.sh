#!/usr/bin/env bash
# Fails when a C or C++ source differs from what .clang-format makes of it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/bootstrap.sh"
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ ${#files[@]} -eq 0 ] && exit 0
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/orv-format.$$; then
  grep -o '^[^:]*:[0-9]*' /tmp/orv-format.$$ | sort -u | head -20 >&2
  rm -f /tmp/orv-format.$$
  echo "format: run 'clang-format -i' on the files above" >&2
  exit 1
fi
rm -f /tmp/orv-format.$$
