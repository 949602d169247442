#!/usr/bin/env bash
# `zelvorn iam users list` of 10,000 users from the sandbox realm, as JSON and
# as a drawn table, against `curl | jq .` fetching the same URL with the same
# token. Prints the median wall times, their ratios and the peak memory of
# each run next to the size of the JSON answer; for zelvorn also the growth
# over listing an empty collection (the same start-up, libraries, login and
# call, without the data).
set -euo pipefail
build=${1:?usage: run.sh <build-dir>}
users=${USERS:-10000}
runs=${RUNS:-10}
sandbox_exe="$build/sandbox/zelvorn-sandbox"
zelvorn_exe="$build/src/main/zelvorn"
for exe in "$sandbox_exe" "$zelvorn_exe"; do
  [ -x "$exe" ] || { echo "missing $exe (build it first)" >&2; exit 1; }
done
for tool in curl jq hyperfine; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

work=$(mktemp -d)
. "$(dirname "$0")/../sandbox.sh"
cleanup() {
  stop_sandbox
  rm -rf "$work"
}
trap cleanup EXIT
start_sandbox "$sandbox_exe" "$work" --seed-users "$users"

curl -s -d grant_type=password -d username=admin -d "password=$password" -d ttl=3600 \
  "$endpoint/v1/iam/clients/default/actions/get_token/invoke" >"$work/token.json"
token=$(jq -r .access_token "$work/token.json")
refresh=$(jq -r .refresh_token "$work/token.json")
url="$endpoint/v1/iam/users/"

# Both sides read their arguments from files, so no secret shows in the process list.
printf 'silent\nheader = "Authorization: Bearer %s"\nurl = "%s"\n' "$token" "$url" >"$work/curl.cfg"
export HOME="$work/home"
mkdir -p "$HOME/.zelvorn"
cat >"$HOME/.zelvorn/zelvornctl.yaml" <<EOF
current-realm: bench
realms:
  bench:
    endpoint: $endpoint
    current-context: bench
    contexts:
      bench:
        access_token: $token
        refresh_token: $refresh
EOF
chmod 600 "$HOME/.zelvorn/zelvornctl.yaml"

answer_bytes=$(curl -K "$work/curl.cfg" | wc -c)
count=$("$zelvorn_exe" iam users list -o json | jq length)
[ "$count" -eq "$((users + 1))" ] || { echo "expected $((users + 1)) users, listed $count" >&2; exit 1; }

baseline="curl -K $work/curl.cfg | jq ."
cli_json="$zelvorn_exe iam users list -o json"
cli_table="$zelvorn_exe iam users list -o table"
hyperfine --warmup 2 --runs "$runs" --style basic --output null --export-json "$work/times.json" \
  -n "curl | jq ." "$baseline" -n "zelvorn -o json" "$cli_json" -n "zelvorn -o table" "$cli_table" >/dev/null

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
mem_baseline=$(peak_kb sh -c "$baseline")
mem_json=$(peak_kb $cli_json)
mem_table=$(peak_kb $cli_table)
mem_empty=$(peak_kb "$zelvorn_exe" iam organizations list -o json)

jq -r --argjson bytes "$answer_bytes" --argjson mb "$mem_baseline" --argjson mj "$mem_json" --argjson mt "$mem_table" --argjson me "$mem_empty" \
  --argjson users "$users" '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def r2: . * 100 | round / 100;
  [.results[] | {name: .command, median: (.times | median)}] as $r
  | ($r[0].median) as $base
  | "iam users list, \($users + 1) users, JSON answer \($bytes / 1024 | round) KiB",
    "  \("command" | .[0:18] + (" " * (18 - length)))  median     ratio   peak memory",
    ($r | to_entries[] | .value as $v | [$mb, $mj, $mt][.key] as $kb
      | "  \($v.name + (" " * (18 - ($v.name | length))))  \(($v.median * 1000 | round | tostring) + " ms")\(" " * 4)\(($v.median / $base) | r2)x     \($kb / 1024 | r2) MiB (\(($kb * 1024 / $bytes) | r2)x the answer)\(if .key > 0 then ", +\(($kb - $me) / 1024 | r2) MiB over an empty list (\((($kb - $me) * 1024 / $bytes) | r2)x)" else "" end)"),
    "  zelvorn listing an empty collection: \($me / 1024 | r2) MiB",
    "  targets: json <= 1.5x, table <= 2x the baseline; peak memory < 5x the answer"
  ' "$work/times.json"
