#!/usr/bin/env bash
# 1,000 GETs of one user record against the sandbox realm: one process of the
# API client against one process of curl fetching the same URL list. Prints
# the median wall time of each over several runs and the ratio.
set -euo pipefail
build=${1:?usage: run.sh <build-dir>}
count=${COUNT:-1000}
runs=${RUNS:-5}
sandbox_exe="$build/sandbox/zelvorn-sandbox"
bench_exe="$build/bench/api/bench_api_get"
for exe in "$sandbox_exe" "$bench_exe"; do
  [ -x "$exe" ] || { echo "missing $exe (build it first)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
. "$(dirname "$0")/../sandbox.sh"
cleanup() {
  stop_sandbox
  rm -rf "$work"
}
trap cleanup EXIT
start_sandbox "$sandbox_exe" "$work"

mapfile -t auth < <("$bench_exe" token "$endpoint" admin "$password")
token=${auth[0]}
uuid=${auth[1]}
url="$endpoint/v1/iam/users/$uuid"

# curl reads the URL list from a config file (one process, one connection pool).
{
  echo 'silent'
  echo 'fail'
  echo "header = \"Authorization: Bearer $token\""
  for _ in $(seq "$count"); do
    echo "url = \"$url\""
    echo 'output = "/dev/null"'
  done
} >"$work/curl.cfg"

now() { date +%s.%N; }
time_it() {
  local start end
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.6f\n", b - a}'
}
median() { sort -g | awk '{a[NR]=$1} END{m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f\n", m}'; }

ours=()
theirs=()
for _ in $(seq "$runs"); do
  ours+=("$(time_it "$bench_exe" run "$endpoint" "$token" "$uuid" "$count")")
  theirs+=("$(time_it curl -K "$work/curl.cfg")")
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
curl_median=$(printf '%s\n' "${theirs[@]}" | median)
ratio=$(awk -v a="$ours_median" -v b="$curl_median" 'BEGIN{printf "%.4f", a / b}')
printf 'api get x%d: zelvorn api client median %.3f s, curl median %.3f s (%d runs)\n' \
  "$count" "$ours_median" "$curl_median" "$runs"
printf 'ratio (api client / curl): %.2f\n' "$ratio"
