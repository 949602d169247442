#!/usr/bin/env bash
# The inventory cache: `zelvorn bootstrap --download-only` fetching an element
# version with a 1 GiB image from a local nginx into a fresh cache, against
# one curl process fetching the same files (the baseline), side by side in
# one run. Prints the median wall time and throughput of each, their ratio,
# the cost of the progress display (the download run again on a pseudo-
# terminal), the peak memory of the download, and the median time of a second call that
# is served from the cache.
set -euo pipefail
build=${1:?usage: run.sh <build-dir>}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
exe="$build/src/main/zelvorn"
[ -x "$exe" ] || { echo "missing $exe (build it first)" >&2; exit 1; }
for tool in curl nginx hyperfine python3 script /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The served repository: core and ecosystem_realm 0.0.1, the image in core.
served="$work/served"
for element in core ecosystem_realm; do
  mkdir -p "$served/$element/0.0.1/manifests"
  echo "kind: $element" >"$served/$element/0.0.1/manifests/$element.yaml"
done
mkdir -p "$served/core/0.0.1/images"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$served/core/0.0.1/images/core.qcow2"
printf '{"name": "core", "version": "0.0.1", "images": ["core.qcow2"], "manifests": ["core.yaml"]}' \
  >"$served/core/0.0.1/inventory.json"
printf '{"name": "ecosystem_realm", "version": "0.0.1", "manifests": ["ecosystem_realm.yaml"]}' \
  >"$served/ecosystem_realm/0.0.1/inventory.json"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; $user_line
pid $work/nginx/nginx.pid; error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $served; } }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/core/0.0.1/inventory.json" && break; sleep 0.05; done
base="http://127.0.0.1:$port"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

fetch_with_curl() {
  local out="$work/curl-$1"
  mkdir -p "$out"
  local t0 t1
  t0=$(now)
  curl -s --fail -o "$out/inventory.json" "$base/core/0.0.1/inventory.json" \
    -o "$out/core.qcow2" "$base/core/0.0.1/images/core.qcow2" \
    -o "$out/core.yaml" "$base/core/0.0.1/manifests/core.yaml" \
    -o "$out/eco.json" "$base/ecosystem_realm/0.0.1/inventory.json" \
    -o "$out/eco.yaml" "$base/ecosystem_realm/0.0.1/manifests/ecosystem_realm.yaml"
  t1=$(now)
  curl_times+=("$(calc "$t1 - $t0")")
  # The cache makes its files durable (fsync) before it renames them into
  # place; curl does not. The same work after curl, for comparison.
  sync "$out"/*
  synced_times+=("$(calc "$(now) - $t0")")
  rm -rf "$out"
}

fetch_with_zelvorn() {
  local home="$work/home-$1"
  mkdir -p "$home"
  local t0 t1
  t0=$(now)
  HOME=$home ZELVORN_ELEMENT_REPO_URL=$base ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/ \
    /usr/bin/time -f '%M' -o "$work/peak-$1" "$exe" bootstrap -i 0.0.1 --download-only >/dev/null
  t1=$(now)
  zelvorn_times+=("$(calc "$t1 - $t0")")
  peaks+=("$(cat "$work/peak-$1")")
  # The same download on a pseudo-terminal, its progress line redrawn.
  rm -rf "$home" && mkdir -p "$home"
  t0=$(now)
  HOME=$home ZELVORN_ELEMENT_REPO_URL=$base ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/ \
    script -qfec "$exe bootstrap -i 0.0.1 --download-only" /dev/null >/dev/null
  t1=$(now)
  terminal_times+=("$(calc "$t1 - $t0")")
  # The second call, served from the cache: the process alone, timed by
  # hyperfine without a shell.
  HOME=$home ZELVORN_ELEMENT_REPO_URL=$base ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/ \
    hyperfine -N --warmup 1 --runs 10 --export-json "$work/cached.json" \
    "$exe bootstrap -i 0.0.1 --download-only" >/dev/null 2>&1
  cached_times+=("$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"] * 1000)' "$work/cached.json")")
  rm -rf "$home"
}

curl_times=() synced_times=() zelvorn_times=() terminal_times=() peaks=() cached_times=()
for run in $(seq "$runs"); do
  # Alternate which goes first: each writes 1 GiB, and the next one meets
  # the write-back of the one before.
  if [ $((run % 2)) -eq 1 ]; then
    fetch_with_curl "$run"
    fetch_with_zelvorn "$run"
  else
    fetch_with_zelvorn "$run"
    fetch_with_curl "$run"
  fi
done

curl_median=$(printf '%s\n' "${curl_times[@]}" | median)
synced_median=$(printf '%s\n' "${synced_times[@]}" | median)
zelvorn_median=$(printf '%s\n' "${zelvorn_times[@]}" | median)
peak_median=$(printf '%s\n' "${peaks[@]}" | median)
cached_median=$(printf '%s\n' "${cached_times[@]}" | median)
terminal_median=$(printf '%s\n' "${terminal_times[@]}" | median)
printf 'cache download of %d MiB (median of %d runs, alternating; load average %s)\n' "$size_mib" "$runs" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  curl (baseline)   %8.3f s  %8.1f MiB/s\n' "$curl_median" "$(calc "$size_mib / $curl_median")"
printf '  curl, then fsync %8.3f s  %8.1f MiB/s\n' "$synced_median" "$(calc "$size_mib / $synced_median")"
printf '  zelvorn           %8.3f s  %8.1f MiB/s\n' "$zelvorn_median" "$(calc "$size_mib / $zelvorn_median")"
printf '  throughput ratio zelvorn/curl: %.1f %% (target >= 90 %%); zelvorn/(curl, then fsync): %.1f %%\n' \
  "$(calc "100 * $curl_median / $zelvorn_median")" "$(calc "100 * $synced_median / $zelvorn_median")"
printf '  zelvorn on a terminal (progress redrawn) %8.3f s: %.3fx the time with output to a file (target <= 1.02)\n' \
  "$terminal_median" "$(calc "$terminal_median / $zelvorn_median")"
printf '  peak memory of the download: %.1f MiB (target < 32 MiB)\n' "$(calc "$peak_median / 1024")"
printf '  second call from the cache: %.1f ms, median of 10 per run (target < 20 ms)\n' "$cached_median"
