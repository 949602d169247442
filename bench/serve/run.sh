#!/usr/bin/env bash
# The local repository server against nginx serving the same directory, side
# by side in one run. nginx runs as users run it: a master process and
# `worker_processes auto` (one worker per core), sendfile on.
#   - requests per second for a 4 KiB file, CLIENTS keep-alive connections,
#     measured by bench_serve's own load client and by wrk;
#   - throughput of a 1 GiB file, fetched whole with curl and repeatedly by
#     wrk over one connection, and the peak resident memory of each server
#     (nginx: master and workers together).
# Prints medians over RUNS runs and the ratios (local server / nginx).
# Targets: >= 1.0 of nginx's request rate and of its 1 GiB throughput,
# peak memory under 32 MiB.
set -euo pipefail
build=${1:?usage: run.sh <build-dir>}
runs=${RUNS:-3}
clients=${CLIENTS:-8}
seconds=${SECONDS_PER_RUN:-3}
bench_exe="$build/bench/serve/bench_serve"
[ -x "$bench_exe" ] || { echo "missing $bench_exe (build it first)" >&2; exit 1; }
nginx_exe=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_exe" ] || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
ours_pid=
nginx_pid=
# Each step on its own: under set -e, a failing kill or wait (the status of
# a killed process) must not skip the rest and leave nginx running.
cleanup() {
  if [ -n "$ours_pid" ]; then kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
# nginx's workers run as an unprivileged user: they must be able to read.
chmod 755 "$work" "$work/www"
head -c 4096 /dev/urandom >"$work/www/small.bin"
truncate -s 1G "$work/www/large.raw"

# Our server, kept alive by an open pipe on its standard input.
mkfifo "$work/hold"
"$bench_exe" serve "$work/www" <"$work/hold" >"$work/ours.out" &
ours_pid=$!
exec 9>"$work/hold"
for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(awk '/^port /{print $2; exit}' "$work/ours.out")

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
"$nginx_exe" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/small.bin" && break; sleep 0.05; done

# wrk's figures: requests per second, and the transfer rate in MiB/s.
wrk_rps() { wrk -t2 -c"$clients" -d"${seconds}s" "http://127.0.0.1:$1/small.bin" | awk '/^Requests\/sec:/{print $2}'; }
wrk_mibs() {
  wrk -t1 -c1 -d"${seconds}s" --timeout 30s "http://127.0.0.1:$1/large.raw" | awk '/^Transfer\/sec:/{
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", v)
    f = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1 / 1024 : 1 / 1048576
    printf "%.1f", v * f }'
}
# Peak resident memory in KiB of a process and its children.
tree_peak_kib() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmHWM:/{print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

median() { sort -g | awk '{a[NR]=$1} END{m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f\n", m}'; }
peak_kib() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }

fetch_mibs() { curl -sf -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/large.raw" | awk '{printf "%.1f", $1/1048576}'; }
# One untimed fetch first: whichever server reads the file first would
# otherwise pay for filling the page cache.
fetch_mibs "$ours_port" >/dev/null
fetch_mibs "$nginx_port" >/dev/null

ours_rps=(); nginx_rps=(); ours_mbs=(); nginx_mbs=()
ours_wrk_rps=(); nginx_wrk_rps=(); ours_wrk_mbs=(); nginx_wrk_mbs=()
for run in $(seq "$runs"); do
  # Alternate which server goes first, so a change of machine load touches both.
  if [ $((run % 2)) -eq 1 ]; then order="ours nginx"; else order="nginx ours"; fi
  for server in $order; do
    if [ "$server" = ours ]; then
      ours_rps+=("$("$bench_exe" load "$ours_port" /small.bin "$clients" "$seconds" | awk '{print $1}')")
      ours_wrk_rps+=("$(wrk_rps "$ours_port")")
      ours_mbs+=("$(fetch_mibs "$ours_port")")
      ours_wrk_mbs+=("$(wrk_mibs "$ours_port")")
    else
      nginx_rps+=("$("$bench_exe" load "$nginx_port" /small.bin "$clients" "$seconds" | awk '{print $1}')")
      nginx_wrk_rps+=("$(wrk_rps "$nginx_port")")
      nginx_mbs+=("$(fetch_mibs "$nginx_port")")
      nginx_wrk_mbs+=("$(wrk_mibs "$nginx_port")")
    fi
  done
done
ours_peak=$(peak_kib "$ours_pid")
nginx_peak=$(tree_peak_kib "$nginx_pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", a / b}'; }
report() {  # label, unit, target, our values, nginx values (as "a b c")
  local o n
  o=$(printf '%s\n' $4 | median)
  n=$(printf '%s\n' $5 | median)
  printf '%s: local server median %s %s, nginx median %s %s, ratio %s (target >= %s)\n' "$1" "$o" "$2" "$n" "$2" \
    "$(ratio "$o" "$n")" "$3"
}
report "4 KiB file, $clients clients, own load client" "req/s" 1.0 "${ours_rps[*]}" "${nginx_rps[*]}"
report "4 KiB file, $clients clients, wrk" "req/s" 1.0 "${ours_wrk_rps[*]}" "${nginx_wrk_rps[*]}"
report "1 GiB file, curl" "MiB/s" 1.0 "${ours_mbs[*]}" "${nginx_mbs[*]}"
report "1 GiB file, wrk" "MiB/s" 1.0 "${ours_wrk_mbs[*]}" "${nginx_wrk_mbs[*]}"
printf 'peak memory: local server %.1f MiB (target < 32), nginx %.1f MiB (%d workers; %d runs; load average %s)\n' \
  "$(awk -v k="$ours_peak" 'BEGIN{print k/1024}')" "$(awk -v k="$nginx_peak" 'BEGIN{print k/1024}')" \
  "$(pgrep -c -P "$nginx_pid" || true)" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
