#!/usr/bin/env bash
# Backup formats on a 1 GiB file, side by side in one run:
#   encryption: bench_backup encrypt against `openssl enc -aes-128-cfb`;
#   archive of a run directory: compress_dir against `tar czf` and
#   `tar -I pigz -cf` of the same directory.
# Prints medians, throughput ratios and peak memory (max RSS).
set -euo pipefail
build=${1:?usage: run.sh <build-dir>}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
exe="$build/bench/backup/bench_backup"
[ -x "$exe" ] || { echo "missing $exe (build it first)" >&2; exit 1; }
for tool in openssl tar pigz hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-backup.XXXXXX")
trap 'rm -rf "$work"' EXIT
key=000102030405060708090a0b0c0d0e0f
iv=f0e0d0c0b0a090807060504030201000

# A run directory shaped like a real one: a disk image that is partly
# compressible (text-like blocks and random blocks), plus the domain's XML.
run="$work/2025-03-01-04-00-00"
mkdir -p "$run/vm1"
python3 - "$run/vm1/disk.qcow2" "$size_mib" <<'PY'
import os, sys
path, mib = sys.argv[1], int(sys.argv[2])
text = (b"zelvorn backup benchmark line with some repeated words 0123456789\n" * 16384)[: 1 << 20]
with open(path, "wb") as f:
    for i in range(mib):
        f.write(os.urandom(1 << 20) if i % 4 == 0 else text)
PY
echo '<domain><name>vm1</name></domain>' > "$run/vm1/domain.xml"
disk="$run/vm1/disk.qcow2"

json="$work/times.json"
hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" \
  -n "openssl enc -aes-128-cfb (baseline)" "openssl enc -aes-128-cfb -K $key -iv $iv -in $disk -out $work/openssl.enc" \
  -n "encrypt_file" "$exe encrypt $disk $key $iv" \
  -n "tar czf (baseline)" "tar -C $run -czf $work/tar.tar.gz ." \
  -n "tar -I pigz -cf" "tar -C $run -I pigz -cf $work/pigz.tar.gz ." \
  -n "compress_dir" "$exe compress $run $work/out" >/dev/null
cmp "$work/openssl.enc" "$disk.encrypted" || { echo "encrypt_file differs from openssl enc" >&2; exit 1; }
rm -f "$disk.encrypted"

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss_openssl=$(rss openssl enc -aes-128-cfb -K $key -iv $iv -in "$disk" -out "$work/openssl.enc")
rss_encrypt=$(rss "$exe" encrypt "$disk" $key $iv)
rm -f "$disk.encrypted"
rss_pigz=$(rss tar -C "$run" -I pigz -cf "$work/pigz.tar.gz" .)
rss_compress=$(rss "$exe" compress "$run" "$work/out")
gzip -t "$work/out/2025-03-01-04-00-00.tar.gz"

python3 - "$json" "$size_mib" "$rss_openssl" "$rss_encrypt" "$rss_pigz" "$rss_compress" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
mib = int(sys.argv[2])
rss = dict(zip(["openssl", "encrypt", "pigz", "compress"], (int(x) / 1024 for x in sys.argv[3:7])))
print(f"{'command':<38} {'median':>9} {'MiB/s':>8}")
for name, median in results.items():
    print(f"{name:<38} {median:>8.2f}s {mib / median:>8.0f}")
enc = results["openssl enc -aes-128-cfb (baseline)"] / results["encrypt_file"]
vs_tar = results["tar czf (baseline)"] / results["compress_dir"]
vs_pigz = results["tar -I pigz -cf"] / results["compress_dir"]
print(f"encrypt_file throughput vs openssl enc: {enc:.2f}x (target >= 0.90)")
print(f"compress_dir speed vs tar czf: {vs_tar:.2f}x, vs tar -I pigz: {vs_pigz:.2f}x (target >= 1.00 vs pigz)")
print(f"peak RSS: encrypt_file {rss['encrypt']:.1f} MiB (openssl {rss['openssl']:.1f}), "
      f"compress_dir {rss['compress']:.1f} MiB (tar+pigz {rss['pigz']:.1f}); target < 64 MiB")
PY
