#!/usr/bin/env bash
# readme_examples.sh README ORVTOOL - runs the README's "```sh runnable" blocks in the order they
# appear, in a fresh home directory (so on a fresh virtual token), with the built orvtool as
# `orvtool` and as build/normal/bin/orvtool; the build itself is skipped. Fails on the first
# command that fails, naming it.
set -euo pipefail
readme=$1
tool=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
awk '/^```sh runnable$/ { on = 1; printf "# README.md line %d\n", NR; next }
     on && /^```$/      { on = 0; next }
     on                 { print }' "$readme" |
  sed -e 's#build/normal/bin/orvtool#orvtool#g' -e 's#^scripts/build\.sh#true#' >"$work/examples.sh"
if ! grep -q '^orvtool' "$work/examples.sh"; then
  echo "readme_examples: no runnable orvtool examples in $readme" >&2
  exit 1
fi
cd "$work"
# Nothing of the caller's settings, PINs or keys reaches the examples.
env -i PATH="$(dirname "$tool"):/usr/local/bin:/usr/bin:/bin" HOME="$work" LANG=C.UTF-8 \
  TMPDIR="${TMPDIR:-/tmp}" PS4='+ ' \
  bash -x -e -u -o pipefail -c \
  'trap '\''echo "readme_examples: this README example failed: $BASH_COMMAND" >&2'\'' ERR
   . ./examples.sh' </dev/null
echo "readme_examples: all $(grep -c '^orvtool' "$work/examples.sh") orvtool examples ran"
