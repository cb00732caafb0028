#!/usr/bin/env bash
# orvtool-man.sh ORVTOOL OUT VERSION - writes the manual page orvtool(1) from orvtool's own help
# texts: the program's, then every command's in the order --help lists them, so that the page
# says what the program does and never drifts from it.
set -euo pipefail
tool=$1
out=$2
version=$3
# Help without the caller's settings: --help reads none, but a prompt or a trace must not start.
help() { env -i PATH=/usr/bin:/bin HOME=/nonexistent "$tool" "$@" --help; }
# The commands a help text lists under "Subcommands:".
commands() { awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1; next } on { on = 0 }'; }
# Help text as roff: no fill, and the characters roff would take as its own escaped.
roff() { sed -e 's/\\/\\e/g' -e 's/^[.'"'"']/\\\&&/' -e 's/-/\\-/g'; }
walk() {  # walk WORD...: the help of "orvtool WORD...", then of each of its commands
  local text
  text="$(help "$@")"
  printf '.SS "orvtool %s"\n.nf\n' "$*"
  printf '%s\n' "$text" | grep -v '^Exit status:' | roff
  printf '.fi\n'
  local sub
  for sub in $(printf '%s\n' "$text" | commands); do
    walk "$@" "$sub"
  done
}
top="$(help)"
{
  printf '.TH ORVTOOL 1 "" "orvtool %s" "User Commands"\n' "$version"
  printf '.SH NAME\norvtool \\- use the orv smart\\-card tokens, and set up virtual cards\n'
  printf '.SH SYNOPSIS\n.B orvtool\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fISUBCOMMAND\\fR] [\\fIOPTIONS\\fR]\n'
  printf '.SH DESCRIPTION\n'
  printf '%s\n' "$top" | head -n 1 | roff
  printf '.SH OPTIONS\n.nf\n'
  printf '%s\n' "$top" | awk '/^Options:/ { on = 1; next } /^$/ { on = 0 } on' | roff
  printf '.fi\n.SH COMMANDS\n'
  for cmd in $(printf '%s\n' "$top" | commands); do
    walk "$cmd"
  done
  printf '.SH EXIT STATUS\n'
  printf '%s\n' "$top" | sed -n 's/^Exit status: //p' | roff
  printf '.SH ENVIRONMENT\n'
  printf '.TP\n.B ORV_CONFIG\nThe settings file (else ~/.config/orv/orv.conf, else /etc/orv/orv.conf).\n'
  printf '.TP\n.B ORV_PIN\nThe user PIN of the commands that need one, instead of a prompt.\n'
  printf '.TP\n.B ORV_TRACE_FILE\nRecords the libraries'"'"' traces there (never PINs or keys).\n'
  printf '.SH SEE ALSO\n.BR p11\\-kit (8),\n.BR pkcs11\\-tool (1),\n.BR openssl (1)\n'
} >"$out.tmp"
mv "$out.tmp" "$out"
