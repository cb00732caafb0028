#!/usr/bin/env bash
# Whole-process cost of signing: `orvtool sign` (SM2 key in a container of a fresh virtual token,
# user PIN checked, SM3 over Z and the message on the host) beside `openssl pkeyutl -sign` with an
# SM2 key of the default provider, over the same 1000-byte message. Each run is one fork + exec +
# wait, timed by bash's EPOCHREALTIME; the two commands alternate so that both see the same load.
#
#   bench/process_bench.sh [BUILD_DIR] [RUNS]       (defaults: build/normal, 21)
#   taskset -c 10 bench/process_bench.sh build/normal 31    # pinned to one core, as figures are
#
# Prints the median of each (and of `orvtool --version`, the tool's start-up alone), the ratio,
# and, when strace is installed, the syncs (fsync, fdatasync) of one `orvtool sign` process.
# ORV_BENCH_KEEP=1 keeps the token directory.
set -euo pipefail

build=${1:-build/normal}
runs=${2:-21}
orvtool=$(cd "$build/bin" && pwd)/orvtool
[[ -x $orvtool ]] || { echo "no orvtool in $build/bin (build first)" >&2; exit 2; }
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 2; }

work=$(mktemp -d)
[[ ${ORV_BENCH_KEEP:-} == 1 ]] || trap 'rm -rf "$work"' EXIT
export ORV_CONFIG=$work/tok/orv.conf
export ORV_PIN=12345678
unset ORV_TRACE_FILE

"$orvtool" vcard init --dir "$work/tok" >/dev/null
"$orvtool" app create bench --admin-pin 87654321 --pin "$ORV_PIN" >/dev/null
"$orvtool" key gen --app bench --container signer --type sm2 -o "$work/pub.pem" >/dev/null \
    2>"$work/keygen.err" || { cat "$work/keygen.err" >&2; exit 1; }
openssl genpkey -algorithm SM2 -out "$work/key.pem" 2>/dev/null
head -c 1000 /dev/urandom >"$work/msg"

tool_sign=("$orvtool" sign --app bench --container signer -i "$work/msg" -o "$work/tool.sig")
ossl_sign=(openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -digest sm3 -in "$work/msg"
    -out "$work/ossl.sig")
tool_version=("$orvtool" --version)

# Both signatures must check out, or the timing means nothing.
"${tool_sign[@]}" >/dev/null
openssl dgst -sm3 -verify "$work/pub.pem" -sigopt distid:1234567812345678 \
    -signature "$work/tool.sig" "$work/msg" >/dev/null
"${ossl_sign[@]}"
openssl pkeyutl -verify -inkey "$work/key.pem" -rawin -digest sm3 -in "$work/msg" \
    -sigfile "$work/ossl.sig" >/dev/null

# Microseconds of one run of "$@" (output discarded).
elapsed_us() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    local end=$EPOCHREALTIME
    echo $(((${end/./} - ${start/./})))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -a t_tool t_ossl t_version
for _ in 1 2 3; do  # page cache and card file warm
    elapsed_us "${tool_sign[@]}" >/dev/null
    elapsed_us "${ossl_sign[@]}" >/dev/null
done
for ((i = 0; i < runs; i++)); do
    t_tool+=("$(elapsed_us "${tool_sign[@]}")")
    t_ossl+=("$(elapsed_us "${ossl_sign[@]}")")
    t_version+=("$(elapsed_us "${tool_version[@]}")")
done

m_tool=$(printf '%s\n' "${t_tool[@]}" | median)
m_ossl=$(printf '%s\n' "${t_ossl[@]}" | median)
m_version=$(printf '%s\n' "${t_version[@]}" | median)
printf 'runs: %d (median of each)\n' "$runs"
printf 'orvtool sign:          %6d us\n' "$m_tool"
printf 'openssl pkeyutl -sign: %6d us\n' "$m_ossl"
printf 'orvtool --version:     %6d us\n' "$m_version"
awk -v a="$m_tool" -v b="$m_ossl" 'BEGIN {printf "ratio orvtool / openssl: %.2fx\n", a / b}'

if command -v strace >/dev/null; then
    syncs=$(strace -f -qq -e trace=fsync,fdatasync -o "$work/strace.txt" "${tool_sign[@]}" \
        >/dev/null 2>&1 && grep -cE '(fsync|fdatasync)\(' "$work/strace.txt" || true)
    printf 'syncs per orvtool sign: %s\n' "${syncs:-0}"
fi
[[ ${ORV_BENCH_KEEP:-} != 1 ]] || echo "token kept in $work"
