#!/usr/bin/env bash
# Backup formats on a 1 GiB disk image (one third random bytes, one third
# text, one third zeros), side by side, round-robin, in one run:
#   encryption: bench_backup encrypt against `openssl enc -aes-128-cfb`;
#   archive of a run directory: compress_dir against `tar czf` and
#   `tar -I pigz -cf` of the same directory, on every CPU and again on two
#   (taskset -c 0,1, pigz with two threads);
#   restore of an encrypted run's archive (into a target directory, the
#   domain's definition left out, every file verified against the run's
#   manifest) against `tar -I pigz -xf` followed by `openssl enc -d` of each
#   file;
#   the manifest's cost: whole backup runs of a stopped domain (plain,
#   compressed, encrypted; each on disk before it counts as done) with
#   their digests and manifest against the same runs without.
# Prints medians, ratios and peak memory (max RSS from wait4 via GNU time).
#   SIZE_MIB (default 1024) and RUNS (default 3) tune the run.
set -euo pipefail
build=$(cd "${1:?usage: run.sh <build-dir>}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
exe="$build/bench/backup/bench_backup"
[ -x "$exe" ] || { echo "missing $exe (build it first)" >&2; exit 1; }
for tool in openssl tar gzip pigz taskset python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-backup.XXXXXX")
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f
iv=f0e0d0c0b0a090807060504030201000

# A run directory shaped like a real one: a disk image plus the domain's XML.
# Encryption works on a second name of the same image outside the run
# directory, so its output never lands in the archives.
run="$work/2025-03-01-04-00-00"
mkdir -p "$run/vm1" "$work/enc" "$work/out"
python3 "$here/make_image.py" "$run/vm1/disk.qcow2" "$size_mib"
echo '<domain><name>vm1</name></domain>' > "$run/vm1/domain.xml"
ln "$run/vm1/disk.qcow2" "$work/enc/disk.qcow2"
disk="$work/enc/disk.qcow2"

# The encrypted run and its archive for the restore case.
erun="$work/erun/2025-03-01-05-00-00"
mkdir -p "$erun/vm1"
cat > "$erun/vm1/domain.xml" <<XML
<domain><name>vm1</name><devices><disk type='file' device='disk'><source file='/var/lib/libvirt/images/disk.qcow2'/><target dev='vda'/></disk></devices></domain>
XML
openssl enc -aes-128-cfb -K "$key" -iv "$iv" -in "$run/vm1/disk.qcow2" -out "$erun/vm1/disk.qcow2.encrypted"
openssl enc -aes-128-cfb -K "$key" -iv "$iv" -in "$erun/vm1/domain.xml" -out "$erun/vm1/domain.xml.encrypted"
rm "$erun/vm1/domain.xml"
"$exe" manifest "$erun" "$key" "$iv"
"$exe" compress "$erun" "$work/erun"
earchive="$work/erun/2025-03-01-05-00-00.tar.gz"
cat > "$work/unpack.sh" <<SH
#!/bin/sh
set -e
rm -rf "$work/unpacked"; mkdir "$work/unpacked"
tar -I pigz -xf "$earchive" -C "$work/unpacked"
for f in "$work"/unpacked/vm1/*.encrypted; do
  openssl enc -d -aes-128-cfb -K $key -iv $iv -in "\$f" -out "\${f%.encrypted}"
  rm "\$f"
done
SH
chmod +x "$work/unpack.sh"

cat > "$work/spec.json" <<JSON
[
  {"name": "openssl enc -aes-128-cfb", "argv": ["openssl", "enc", "-aes-128-cfb", "-K", "$key", "-iv", "$iv",
                                                "-in", "$disk", "-out", "$work/openssl.enc"]},
  {"name": "encrypt_file", "argv": ["$exe", "encrypt", "$disk", "$key", "$iv"]},
  {"name": "tar czf", "argv": ["tar", "-C", "$run", "-czf", "$work/tar.tar.gz", "."]},
  {"name": "tar -I pigz -cf", "argv": ["tar", "-C", "$run", "-I", "pigz", "-cf", "$work/pigz.tar.gz", "."]},
  {"name": "compress_dir", "argv": ["$exe", "compress", "$run", "$work/out"]},
  {"name": "tar -I 'pigz -p 2' -cf [2 CPUs]", "argv": ["taskset", "-c", "0,1", "tar", "-C", "$run", "-I", "pigz -p 2",
                                                      "-cf", "$work/pigz2.tar.gz", "."]},
  {"name": "compress_dir [2 CPUs]", "argv": ["taskset", "-c", "0,1", "$exe", "compress", "$run", "$work/out2"]},
  {"name": "tar -I pigz -xf + openssl enc -d", "argv": ["$work/unpack.sh"]},
  {"name": "restore", "argv": ["$exe", "restore", "$earchive", "$work/restored", "$key", "$iv"]},
  {"name": "backup run", "argv": ["$exe", "run", "$disk", "$work/runs"], "before": "rm -rf $work/runs"},
  {"name": "backup run, no digests", "argv": ["$exe", "run", "$disk", "$work/runs", "nodigest"],
   "before": "rm -rf $work/runs"},
  {"name": "backup run, compressed", "argv": ["$exe", "run", "$disk", "$work/runs", "compress"],
   "before": "rm -rf $work/runs"},
  {"name": "compressed, no digests", "argv": ["$exe", "run", "$disk", "$work/runs", "compress", "nodigest"],
   "before": "rm -rf $work/runs"},
  {"name": "backup run, encrypted", "argv": ["$exe", "run", "$disk", "$work/runs", "encrypt"],
   "before": "rm -rf $work/runs"},
  {"name": "encrypted, no digests", "argv": ["$exe", "run", "$disk", "$work/runs", "encrypt", "nodigest"],
   "before": "rm -rf $work/runs"}
]
JSON
python3 "$here/measure.py" "$runs" "$work/spec.json" > "$work/result.json"
cmp "$work/openssl.enc" "$disk.encrypted" || { echo "encrypt_file differs from openssl enc" >&2; exit 1; }
archive="$work/out/2025-03-01-04-00-00.tar.gz"
gzip -t "$archive"
members() { tar -tzf "$1" | sed 's|^\./||' | grep -v '^$' | sort; }
[ "$(members "$archive")" = "$(members "$work/tar.tar.gz")" ] ||
  { echo "compress_dir lists other members than tar czf" >&2; exit 1; }
cmp "$archive" "$work/out2/2025-03-01-04-00-00.tar.gz" ||
  { echo "compress_dir wrote another archive on two CPUs" >&2; exit 1; }

cmp "$work/restored/disk.qcow2" "$run/vm1/disk.qcow2" || { echo "the restored disk differs" >&2; exit 1; }
cmp "$work/unpacked/vm1/disk.qcow2" "$run/vm1/disk.qcow2" || { echo "the unpacked disk differs" >&2; exit 1; }

python3 - "$work" "$size_mib" "$runs" <<'PY'
import json, os, sys
work, mib, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
res = json.load(open(os.path.join(work, "result.json")))
load = res.pop("load")
print(f"input: {mib} MiB disk image (random, text, zeros), {runs} runs each round-robin, "
      f"{os.cpu_count()} cores, load average {load[0]:.1f} before, {load[1]:.1f} after")
print(f"{'command':<26} {'median':>8} {'min-max':>13} {'MiB/s':>7} {'cpu':>7} {'peak RSS':>10}")
for name, r in res.items():
    print(f"{name:<26} {r['median']:>7.2f}s {r['min']:>6.2f}-{r['max']:<6.2f} {mib / r['median']:>7.0f} "
          f"{r['cpu']:>6.2f}s {r['peak_kib'] / 1024:>7.1f}MiB")
enc, ssl = res["encrypt_file"], res["openssl enc -aes-128-cfb"]
arc, tar, pigz = res["compress_dir"], res["tar czf"], res["tar -I pigz -cf"]
share = ssl["median"] / enc["median"]
print(f"encrypt_file throughput vs openssl enc (baseline): {share:.2f}x "
      f"(target >= 0.90, peak < 64 MiB: {'met' if share >= 0.9 and enc['peak_kib'] < 65536 else 'NOT met'})")
speed = pigz["median"] / arc["median"]
print(f"compress_dir speed vs tar czf: {tar['median'] / arc['median']:.2f}x (tar -I pigz: "
      f"{tar['median'] / pigz['median']:.2f}x); vs tar -I pigz -cf (baseline): {speed:.2f}x "
      f"(target >= 1.00, peak < 32 MiB: {'met' if speed >= 1.0 and arc['peak_kib'] < 32768 else 'NOT met'}); "
      f"CPU time vs tar -I pigz: {arc['cpu'] / pigz['cpu']:.2f}x")
arc2, pigz2 = res["compress_dir [2 CPUs]"], res["tar -I 'pigz -p 2' -cf [2 CPUs]"]
speed = pigz2["median"] / arc2["median"]
print(f"[2 CPUs] compress_dir speed vs tar -I 'pigz -p 2' -cf (baseline): {speed:.2f}x "
      f"(target >= 1.00, peak < 32 MiB: {'met' if speed >= 1.0 and arc2['peak_kib'] < 32768 else 'NOT met'}); "
      f"CPU time vs pigz: {arc2['cpu'] / pigz2['cpu']:.2f}x")
for label, with_, without in (("plain run", "backup run", "backup run, no digests"),
                              ("compressed run", "backup run, compressed", "compressed, no digests"),
                              ("encrypted run", "backup run, encrypted", "encrypted, no digests")):
    cost = (res[with_]["median"] - res[without]["median"]) / res[with_]["median"]
    print(f"manifest cost in a {label} (baseline: the same run without digests): "
          f"({with_} - {without}) / {with_} = {cost * 100:.1f}% (target < 5%: {'met' if cost < 0.05 else 'NOT met'})")
rst, unp = res["restore"], res["tar -I pigz -xf + openssl enc -d"]
speed = unp["median"] / rst["median"]
print(f"restore speed vs tar -I pigz -xf + openssl enc -d (baseline): {speed:.2f}x "
      f"(target >= 1.00, peak < 64 MiB: {'met' if speed >= 1.0 and rst['peak_kib'] < 65536 else 'NOT met'})")
PY

# Incremental runs on a throw-away libvirt daemon (skipped without root).
bash "$(dirname "$0")/incremental.sh" "$build"
