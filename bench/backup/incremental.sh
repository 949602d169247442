#!/usr/bin/env bash
# Incremental runs on a real (throw-away) libvirt daemon: a running guest with
# a 4 GiB qcow2 disk holding 1 GiB of data; a full run, then five runs each
# after 5 % of the data (51 MiB, at other places each time) was rewritten
# through QEMU. Baseline: the full run of the same bench run.
#   incremental run time and space against the full run (targets 10 % and 8 %);
#   restore of the fifth run of the chain against a restore of the full run
#   (target 1.5x), both into a target directory without defining the domain;
#   peak memory of every `zelvorn backup` (target < 64 MiB).
# Needs root and the packages of the libvirt sandbox; skips otherwise.
#   DATA_MIB (default 1024) and RUNS (restores, default 3) tune the run.
set -euo pipefail
build=$(cd "${1:?usage: incremental.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
exe="$build/src/main/zelvorn" bench="$build/bench/backup/bench_backup"
runs=${RUNS:-3} data_mib=${DATA_MIB:-1024}
sandbox="$here/tests/support/libvirt_sandbox.sh"
if [ "$(id -u)" != 0 ] || ! command -v virsh >/dev/null || ! command -v qemu-system-x86_64 >/dev/null; then
  echo "incremental backups: skipped (needs root and libvirt; see tests/support/libvirt_sandbox.sh)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-incremental.XXXXXX")
export LVSB_ROOT="$work/sandbox"
mkdir -p "$LVSB_ROOT/bin" "$work/backups" "$work/images"
cleanup() { "$sandbox" down >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
"$sandbox" up >/dev/null
# The program's own `sudo virsh …` lines enter the sandbox through this sudo.
cat >"$LVSB_ROOT/bin/sudo" <<SH
#!/bin/sh
exec nsenter -m -n -t "\$(cat '$LVSB_ROOT/holder.pid')" --wd="\$PWD" /usr/bin/sudo "\$@"
SH
chmod +x "$LVSB_ROOT/bin/sudo"
export PATH="$LVSB_ROOT/bin:$PATH" HOME="$work/home" ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases
mkdir -p "$HOME"
v() { "$sandbox" run virsh -q "$@"; }

disk="$work/images/bench-vda.qcow2"
qemu-img create -q -f qcow2 "$disk" 4G
qemu-io -f qcow2 -c "write -P 0x5a 0 ${data_mib}M" "$disk" >/dev/null
cat >"$work/bench.xml" <<XML
<domain type='qemu'><name>bench-inc</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>
<os><type arch='x86_64'>hvm</type></os><devices>
<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='$disk'/><target dev='vda' bus='virtio'/></disk>
</devices></domain>
XML
v define "$work/bench.xml" >/dev/null
v start bench-inc >/dev/null

# One backup run, timed; prints "seconds peak_kib".
backup_run() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$exe" backup --oneshot --incremental --full-every 7 -n bench-inc \
    -d "$work/backups" -s 0 >"$work/backup.log" 2>&1 || { cat "$work/backup.log" >&2; exit 1; }
  cat "$work/time"
}
newest() { ls "$work/backups" | grep -E '^[0-9]{4}(-[0-9]{2}){5}$' | sort | tail -1; }
run_size() { du -sb "$work/backups/$1" | cut -f1; }

step=$((data_mib * 1024 * 1024 / 20 / 65536 * 65536))  # 5 % of the data, in whole clusters
read -r full_s full_kib < <(backup_run)
full_run=$(newest)
full_bytes=$(run_size "$full_run")
inc_s=() inc_kib=() inc_bytes=()
for i in 1 2 3 4 5; do
  sleep 1  # runs are named by the second they start in
  v qemu-monitor-command bench-inc --hmp \
    "qemu-io -d /machine/peripheral/virtio-disk0/virtio-backend \"write -P 0x$((60 + i)) $((i * step)) $step\"" >/dev/null
  read -r s kib < <(backup_run)
  inc_s+=("$s"); inc_kib+=("$kib"); inc_bytes+=("$(run_size "$(newest)")")
done
fifth=$(newest)
grep -q '"mode": "incremental"' "$work/backups/$fifth/bench-inc/chain.json" ||
  { echo "the fifth run is not incremental" >&2; exit 1; }

cat >"$work/spec.json" <<JSON
[
  {"name": "restore full run", "argv": ["$bench", "restore-run", "$work/backups/$full_run", "$work/restored-full"]},
  {"name": "restore fifth run", "argv": ["$bench", "restore-run", "$work/backups/$fifth", "$work/restored-fifth"]}
]
JSON
python3 "$here/bench/measure.py" "$runs" "$work/spec.json" >"$work/result.json"
qemu-img compare -U "$disk" "$work/restored-fifth/bench-vda.qcow2" >/dev/null ||
  { echo "the restored fifth run differs from the disk" >&2; exit 1; }

python3 - "$work/result.json" "$data_mib" "$full_s" "$full_kib" "$full_bytes" "${inc_s[*]}" "${inc_kib[*]}" \
  "${inc_bytes[*]}" <<'PY'
import json, os, statistics, sys
res = json.load(open(sys.argv[1]))
load = res.pop("load")
mib = int(sys.argv[2])
full_s, full_kib, full_bytes = float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
inc_s = [float(x) for x in sys.argv[6].split()]
inc_kib = [int(x) for x in sys.argv[7].split()]
inc_bytes = [int(x) for x in sys.argv[8].split()]
print(f"incremental backups: 4 GiB qcow2 disk holding {mib} MiB, 5 % rewritten before each of 5 incremental runs; "
      f"{os.cpu_count()} cores, load average {load[0]:.1f} before the restores, {load[1]:.1f} after")
print(f"full run (baseline): {full_s:.2f}s, {full_bytes / 2**20:.1f} MiB, peak RSS {full_kib / 1024:.1f} MiB")
for i, (s, b, k) in enumerate(zip(inc_s, inc_bytes, inc_kib), 1):
    print(f"incremental run {i}: {s:.2f}s ({s / full_s:.3f}x), {b / 2**20:.1f} MiB ({b / full_bytes:.3f}x), "
          f"peak RSS {k / 1024:.1f} MiB")
t = statistics.median(inc_s) / full_s
sp = statistics.median(inc_bytes) / full_bytes
peak = max([full_kib] + inc_kib)
print(f"incremental run vs full run: time {t:.3f}x (target <= 0.10), space {sp:.3f}x (target <= 0.08): "
      f"{'met' if t <= 0.10 and sp <= 0.08 else 'NOT met'}")
rf, r5 = res["restore full run"], res["restore fifth run"]
ratio = r5["median"] / rf["median"]
print(f"restore of the fifth run {r5['median']:.2f}s vs the full run {rf['median']:.2f}s (baseline): {ratio:.2f}x "
      f"(target <= 1.50: {'met' if ratio <= 1.5 else 'NOT met'}); peak RSS {r5['peak_kib'] / 1024:.1f} MiB "
      f"(full run: {rf['peak_kib'] / 1024:.1f} MiB)")
print(f"peak memory of the backup runs: {peak / 1024:.1f} MiB (target < 64 MiB: {'met' if peak < 65536 else 'NOT met'})")
PY
