#!/usr/bin/env bash
# The local repository server against nginx serving the same directory, side
# by side in one run, on two shapes of machine:
#   - all: every CPU this script may run on (sched_getaffinity, as nproc
#     reports it), nginx with worker_processes equal to that count;
#   - 2: both servers, the load clients and curl pinned to two CPUs with
#     `taskset -c` (the first two this script may use, 0,1 on an unpinned
#     machine), nginx with worker_processes 2.
# On each shape:
#   - requests per second for a 4 KiB file over CLIENTS keep-alive
#     connections (each count of the list in turn), measured by
#     bench_serve's own load client and by wrk;
#   - throughput of a 1 GiB file, fetched whole with curl and repeatedly by
#     wrk over one connection, and the peak resident memory of each server
#     (nginx: master and workers together).
# Servers start afresh for each shape; the measurements alternate between
# them. Prints medians over RUNS runs and the ratios (local server / nginx).
# Targets: >= 1.0 of nginx's request rate and of its 1 GiB throughput,
# peak memory under 32 MiB. SHAPES="all 2" by default.
set -euo pipefail
build=${1:?usage: run.sh <build-dir>}
runs=${RUNS:-3}
client_counts=${CLIENTS:-8 64}
seconds=${SECONDS_PER_RUN:-3}
shapes=${SHAPES:-all 2}
bench_exe="$build/bench/serve/bench_serve"
[ -x "$bench_exe" ] || { echo "missing $bench_exe (build it first)" >&2; exit 1; }
nginx_exe=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_exe" ] || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset is not installed (util-linux)" >&2; exit 1; }

work=$(mktemp -d)
ours_pid=
nginx_pid=
# Each step on its own: under set -e, a failing kill or wait (the status of
# a killed process) must not skip the rest and leave nginx running.
stop_servers() {
  exec 9>&- 2>/dev/null || true
  if [ -n "$ours_pid" ]; then kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  ours_pid=
  nginx_pid=
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

# The files sit where a build output keeps them: the server serves the
# repository layout only.
files=$work/www/zelvorn-elements
mkdir -p "$files"
# nginx's workers run as an unprivileged user: they must be able to read.
chmod 755 "$work" "$work/www" "$files"
head -c 4096 /dev/urandom >"$files/small.bin"
truncate -s 1G "$files/large.raw"
small=/zelvorn-elements/small.bin
large=/zelvorn-elements/large.raw

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_servers PIN WORKERS: both servers under the command prefix PIN.
start_servers() {
  local pin=$1 workers=$2
  # Our server, kept alive by an open pipe on its standard input.
  rm -f "$work/hold" "$work/ours.out"
  mkfifo "$work/hold"
  $pin "$bench_exe" serve "$work/www" <"$work/hold" >"$work/ours.out" &
  ours_pid=$!
  exec 9>"$work/hold"
  for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.05; done
  ours_port=$(awk '/^port /{print $2; exit}' "$work/ours.out")

  nginx_port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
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
  $pin "$nginx_exe" -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port$small" && break; sleep 0.05; done
}

# wrk's figures: requests per second, and the transfer rate in MiB/s.
wrk_rps() { $pin wrk -t2 -c"$2" -d"${seconds}s" "http://127.0.0.1:$1$small" | awk '/^Requests\/sec:/{print $2}'; }
wrk_mibs() {
  $pin wrk -t1 -c1 -d"${seconds}s" --timeout 30s "http://127.0.0.1:$1$large" | awk '/^Transfer\/sec:/{
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", v)
    f = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1 / 1024 : 1 / 1048576
    printf "%.1f", v * f }'
}
own_rps() { $pin "$bench_exe" load "$1" "$small" "$2" "$seconds" | awk '{print $1}'; }
fetch_mibs() { $pin curl -sf -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1$large" | awk '{printf "%.1f", $1/1048576}'; }
# Peak resident memory in KiB of a process and its children.
tree_peak_kib() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmHWM:/{print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}
peak_kib() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }
median() { sort -g | awk '{a[NR]=$1} END{m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f\n", m}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", a / b}'; }
report() {  # label, unit, target, our values, nginx values (as "a b c")
  local o n
  o=$(printf '%s\n' $4 | median)
  n=$(printf '%s\n' $5 | median)
  printf '  %s: local server median %s %s, nginx median %s %s, ratio %s (target >= %s)\n' "$1" "$o" "$2" "$n" "$2" \
    "$(ratio "$o" "$n")" "$3"
}

allowed=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
for shape in $shapes; do
  case $shape in
    all) pin=""; cpus=$(nproc) ;;
    2) pinned=$(echo "$allowed" | cut -d, -f1-2); pin="taskset -c $pinned"; cpus=2 ;;
    *) echo "unknown shape $shape (all or 2)" >&2; exit 2 ;;
  esac
  start_servers "$pin" "$cpus"
  # One untimed fetch first: whichever server reads the file first would
  # otherwise pay for filling the page cache.
  fetch_mibs "$ours_port" >/dev/null
  fetch_mibs "$nginx_port" >/dev/null
  ours_mbs=(); nginx_mbs=(); ours_wrk_mbs=(); nginx_wrk_mbs=()
  for c in $client_counts; do eval "ours_rps_$c=(); nginx_rps_$c=(); ours_wrk_rps_$c=(); nginx_wrk_rps_$c=()"; done
  for run in $(seq "$runs"); do
    # Alternate which server goes first, so a change of machine load touches both.
    if [ $((run % 2)) -eq 1 ]; then order="ours nginx"; else order="nginx ours"; fi
    for server in $order; do
      if [ "$server" = ours ]; then port=$ours_port; else port=$nginx_port; fi
      for c in $client_counts; do
        eval "${server}_rps_$c+=(\"\$(own_rps $port $c)\")"
        eval "${server}_wrk_rps_$c+=(\"\$(wrk_rps $port $c)\")"
      done
      eval "${server}_mbs+=(\"\$(fetch_mibs $port)\")"
      eval "${server}_wrk_mbs+=(\"\$(wrk_mibs $port)\")"
    done
  done
  ours_peak=$(peak_kib "$ours_pid")
  nginx_peak=$(tree_peak_kib "$nginx_pid")
  nginx_workers=$(pgrep -c -P "$nginx_pid" || true)
  stop_servers
  if [ -n "$pin" ]; then where="$cpus CPUs ($pin on servers and clients)"; else where="all $cpus CPUs"; fi
  echo "shape: $where"
  for c in $client_counts; do
    eval "o=\"\${ours_rps_$c[*]}\"; n=\"\${nginx_rps_$c[*]}\""
    report "4 KiB file, $c clients, own load client" "req/s" 1.0 "$o" "$n"
    eval "o=\"\${ours_wrk_rps_$c[*]}\"; n=\"\${nginx_wrk_rps_$c[*]}\""
    report "4 KiB file, $c clients, wrk" "req/s" 1.0 "$o" "$n"
  done
  report "1 GiB file, curl" "MiB/s" 1.0 "${ours_mbs[*]}" "${nginx_mbs[*]}"
  report "1 GiB file, wrk" "MiB/s" 1.0 "${ours_wrk_mbs[*]}" "${nginx_wrk_mbs[*]}"
  printf '  peak memory: local server %.1f MiB (target < 32), nginx %.1f MiB (%d workers; %d runs; load average %s)\n' \
    "$(awk -v k="$ours_peak" 'BEGIN{print k/1024}')" "$(awk -v k="$nginx_peak" 'BEGIN{print k/1024}')" \
    "$nginx_workers" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
