#!/usr/bin/env bash
# apt_sources_test.sh SCRIPTS_DIR - the deb-src stanzas bootstrap.sh writes come from the
# machine's own sources: a mirror and its key in deb822 or one-line form are kept, other
# releases' and disabled entries are left out, and no address of our own is added.
set -euo pipefail
. "$1/apt-sources.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/a.sources" <<'EOS'
Types: deb
URIs: http://mirror.example/debian http://proxy.example:3142/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# another release's sources, and a disabled entry
Types: deb
URIs: https://deb.other.example/node
Suites: nodistro
Components: main

Types: deb
Enabled: no
URIs: http://off.example/debian
Suites: bookworm
Components: main
EOS
cat >"$work/b.list" <<'EOS'
# a comment
deb [arch=amd64 signed-by=/etc/apt/keyrings/sec.gpg] http://sec.example/debian-security bookworm-security main
deb https://packages.example/apt cloud-sdk-bookworm main
EOS
got="$(source_stanzas bookworm "$work/a.sources" "$work/b.list")"
want="Types: deb-src
URIs: http://mirror.example/debian http://proxy.example:3142/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://sec.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /etc/apt/keyrings/sec.gpg"
if [ "$got" != "$want" ]; then
  echo "apt_sources_test: the stanzas differ:" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
  exit 1
fi
grep -q "deb.debian.org" "$1/bootstrap.sh" && {
  echo "apt_sources_test: bootstrap.sh names a mirror of its own" >&2
  exit 1
}
echo "apt_sources_test: ok"
