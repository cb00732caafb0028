# Sourced by bootstrap.sh and tests/tools/apt_sources_test.sh. source_stanzas CODENAME FILE...
# prints deb822 stanzas of deb-src for the machine's own Debian package sources: the same URIs, suites,
# components and keys as its "deb" entries (deb822 .sources files and one-line .list files) whose
# suites are this release's, so that a machine behind another mirror or a proxy gets its sources
# from there.
source_stanzas() {
  local codename=$1
  shift
  awk -v codename="$codename" '
    function ours(suites,   n, i, s) {
      n = split(suites, s, /[ \t]+/)
      for (i = 1; i <= n; i++)
        if (s[i] == codename || index(s[i], codename "-") == 1) return 1
      return 0
    }
    function emit(uris, suites, comps, signed) {
      if (uris == "" || !ours(suites)) return
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
      if (signed != "") printf "Signed-By: %s\n", signed
      print ""
    }
    function flush() {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no")
        emit(f["uris"], f["suites"], f["components"], f["signed-by"])
      delete f; types = ""; enabled = ""; key = ""
    }
    FNR == 1 { if (deb822) flush(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 && /^[ \t]*$/ { flush(); next }
    deb822 && /^#/ { next }
    deb822 && /^[ \t]/ { if (key != "") f[key] = f[key] "\n" $0; next }
    deb822 {
      key = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1); sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types = value; else if (key == "enabled") enabled = value
      else f[key] = value
      next
    }
    /^[ \t]*deb[ \t]/ {
      line = $0; sub(/^[ \t]*deb[ \t]+/, "", line); signed = ""
      if (line ~ /^\[/) {
        opts = substr(line, 2, index(line, "]") - 2); line = substr(line, index(line, "]") + 1)
        n = split(opts, o, /[ \t]+/)
        for (i = 1; i <= n; i++) if (o[i] ~ /^signed-by=/) signed = substr(o[i], 11)
      }
      n = split(line, w, /[ \t]+/); j = 0
      for (i = 1; i <= n; i++) if (w[i] != "") v[++j] = w[i]
      comps = ""; for (i = 3; i <= j; i++) comps = comps (comps == "" ? "" : " ") v[i]
      emit(v[1], v[2], comps, signed)
    }
    END { if (deb822) flush() }' "$@"
}
