#!/usr/bin/env bash
# Image conversion, the build's cost: a raw image (one third random bytes,
# one third text, one third zeros) converted to gz by the build's parallel
# gzip writer against `gzip -5` and `pigz -5` on the same file, and to zst
# against `zstd -9 -T0` run alone. Prints medians, ratios and peak memory.
#   SIZE_MB (default 1024) and RUNS (default 3) tune the run.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
CONVERT="$BUILD/bench/build/bench_build_convert"
SIZE_MB="${SIZE_MB:-1024}"
RUNS="${RUNS:-3}"
for tool in gzip pigz zstd python3; do
  command -v "$tool" >/dev/null || { echo "bench/build: $tool is not installed"; exit 1; }
done
[ -x "$CONVERT" ] || { echo "bench/build: build the target bench_build_convert first"; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

third=$((SIZE_MB * 1024 * 1024 / 3))
{
  head -c "$third" /dev/urandom
  python3 - "$third" <<'PY'
import sys, random
n = int(sys.argv[1]); out = sys.stdout.buffer; rnd = random.Random(5); done = 0
words = [b"kernel", b"systemd", b"packages", b"/usr/lib", b"config", b"0x7f3a", b"started", b"service"]
while done < n:
    line = b" ".join(rnd.choice(words) for _ in range(8)) + b" %d\n" % rnd.randrange(1 << 30)
    line = line[: n - done]; out.write(line); done += len(line)
PY
  head -c $((SIZE_MB * 1024 * 1024 - 2 * third)) /dev/zero
} > "$WORK/disk.raw"

python3 - "$WORK" "$CONVERT" "$RUNS" <<'PY'
import os, resource, statistics, subprocess, sys, time
work, convert, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
raw = os.path.join(work, "disk.raw")
size = os.path.getsize(raw)

def isolated(cmd, out):
    # A fresh interpreter per command so its children's peak is its own.
    code = f"""
import os, resource, statistics, subprocess, sys, time, json
cmd = {cmd!r}; out = {out!r}; times = []
for _ in range({runs}):
    if os.path.exists(out): os.remove(out)
    t = time.perf_counter()
    if isinstance(cmd, str):
        with open(out, 'wb') as f: subprocess.run(cmd, shell=True, check=True, stdout=f)
    else:
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
print(json.dumps([statistics.median(times), os.path.getsize(out), resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))
"""
    import json
    r = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(r.stdout)

gz = os.path.join(work, "disk.raw.gz")
zst = os.path.join(work, "disk.raw.zst")
rows = [
    ("gzip -5 -c", isolated(f"gzip -5 -c {raw}", gz)),
    ("pigz -5 -c", isolated(f"pigz -5 -c {raw}", gz)),
    ("zelvorn gz (level 5)", isolated([convert, work, "disk", "gz"], gz)),
    ("zstd -9 -T0", isolated(["zstd", "-q", "-9", "-T0", "-f", "-o", zst, raw], zst)),
    ("zelvorn zst", isolated([convert, work, "disk", "zst"], zst)),
]
res = dict(rows)
print(f"input: {size / 2**20:.0f} MiB raw image (random, text, zeros), {runs} runs each, {os.cpu_count()} cores")
print(f"{'command':<22} {'median':>9} {'MB/s':>8} {'ratio':>7} {'peak RSS':>10}")
for name, (t, out_size, peak_kb) in rows:
    print(f"{name:<22} {t:>8.2f}s {size / t / 1e6:>8.1f} {out_size / size:>7.3f} {peak_kb / 1024:>8.1f}MiB")
ours, pigz, gzip = res["zelvorn gz (level 5)"], res["pigz -5 -c"], res["gzip -5 -c"]
print(f"zelvorn gz vs gzip -5: {gzip[0] / ours[0]:.2f}x faster; vs pigz -5: {pigz[0] / ours[0]:.2f}x "
      f"(target >= 1.00x, peak < 64 MiB: {'met' if ours[0] <= pigz[0] * 1.0 and ours[2] < 64 * 1024 else 'NOT met'})")
zz, zs = res["zelvorn zst"], res["zstd -9 -T0"]
print(f"zelvorn zst vs zstd alone: {zz[0] / zs[0]:.3f}x the time (target <= 1.05: {'met' if zz[0] <= zs[0] * 1.05 else 'NOT met'})")
PY
