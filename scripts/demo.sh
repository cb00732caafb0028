#!/usr/bin/env bash
# demo.sh - the main job: builds the tools and walks through a virtual token. Uses the token
# configured for you if there is one (ORV_CONFIG, ~/.config/orv/orv.conf); otherwise it makes
# one in a temporary directory and removes it afterwards. ORV_JOBS sets the build's parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/normal/bin/orvtool"
if [ ! -x "$bin" ]; then
  echo "demo: building orvtool and the libraries into build/normal (a few minutes the first time)" >&2
fi
"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$root/build/normal" -G Ninja -DORV_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what the demonstration runs; scripts/test.sh builds the rest.
cmake --build "$root/build/normal" -j"${ORV_JOBS:-$(nproc)}" --target orvtool ORV_Reader JV_ICC_ORV >&2
echo "demo: running $bin demo" >&2
exec "$bin" demo "$@"
