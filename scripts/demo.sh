#!/usr/bin/env bash
# demo.sh - the main job: builds the tools and walks through a virtual token. Uses the token
# configured for you if there is one (ORV_CONFIG, ~/.config/orv/orv.conf); otherwise it makes
# one in a temporary directory and removes it afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" normal >/dev/null
bin="$root/build/normal/tools/orvtool"
export LD_LIBRARY_PATH="$root/build/normal/reader:$root/build/normal/token${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

if "$bin" demo --help >/dev/null 2>&1; then
  exec "$bin" demo "$@"
fi

# Until the token walk-through exists: personalise a virtual card and show it.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin" vcard init --dir "$work/token"
export ORV_CONFIG="$work/token/orv.conf"
"$bin" vcard info
