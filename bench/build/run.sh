#!/usr/bin/env bash
# Image conversion, the build's cost: a raw image (one third random bytes,
# one third text, one third zeros) converted to gz by the build's parallel
# gzip writer against `gzip -5` and `pigz -5` with as many threads on the
# same file, and to zst against `zstd -9 -T0` run alone; each on two CPUs
# (taskset -c 0,1) and on every usable CPU, all side by side, round-robin, in
# one run.
# Then the cached build (every file checked against its digest as it is
# placed): a second `zelvorn build` of a project whose image
# (the same raw image, in gz and qcow2) is in the image cache, against `cp`
# of the two output files.
# Prints medians, ratios and peak memory (max RSS from wait4 via GNU time).
#   SIZE_MB (default 1024) and RUNS (default 3) tune the run, CACHED_RUNS
#   (default 9) the cached case, whose sub-second runs the page cache's
#   writeback makes noisy (each run starts after a sync); CASES
#   (default "convert cached") picks the parts.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
HERE="$(cd "$(dirname "$0")/.." && pwd)"
CONVERT="$BUILD/bench/build/bench_build_convert"
ZELVORN="$BUILD/src/main/zelvorn"
SIZE_MB="${SIZE_MB:-1024}"
RUNS="${RUNS:-3}"
CACHED_RUNS="${CACHED_RUNS:-9}"
CASES="${CASES:-convert cached}"
for tool in gzip pigz zstd qemu-img git python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/build: $tool is not installed"; exit 1; }
done
[ -x "$CONVERT" ] || { echo "bench/build: build the target bench_build_convert first"; exit 1; }
[ -x "$ZELVORN" ] || { echo "bench/build: build the target zelvorn first"; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

python3 "$HERE/make_image.py" "$WORK/disk.raw" "$SIZE_MB"
raw="$WORK/disk.raw"

if [[ " $CASES " == *" convert "* ]]; then
# Two shapes in one run: two CPUs (taskset -c 0,1) and every CPU the
# benchmark may use; pigz is given the same number of threads as the writer
# starts (it would otherwise start one per online CPU).
all_cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
python3 - "$WORK" "$raw" "$CONVERT" "$all_cpus" > "$WORK/spec.json" <<'PY'
import json, sys
work, raw, convert, cpus = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
spec = [{"name": "gzip -5 -c", "argv": ["gzip", "-5", "-c", raw], "stdout": f"{work}/gzip.gz"}]
for shape, pin in (("2 CPUs", ["taskset", "-c", "0,1"]), (f"{cpus} CPUs", [])):
    threads = 2 if pin else cpus
    spec += [
        {"name": f"pigz -5 -p {threads} -c [{shape}]", "argv": pin + ["pigz", "-5", "-p", str(threads), "-c", raw],
         "stdout": f"{work}/pigz.gz"},
        {"name": f"zelvorn gz (level 5) [{shape}]", "argv": pin + [convert, work, "disk", "gz"]},
        {"name": f"zstd -9 -T0 [{shape}]", "argv": pin + ["zstd", "-q", "-9", "-T0", "-f", "-o", f"{work}/zstd.zst", raw]},
        {"name": f"zelvorn zst [{shape}]", "argv": pin + [convert, work, "disk", "zst"]},
    ]
json.dump(spec, sys.stdout)
PY
python3 "$HERE/measure.py" "$RUNS" "$WORK/spec.json" > "$WORK/result.json"
gzip -t "$WORK/disk.raw.gz"
gzip -dc "$WORK/disk.raw.gz" | cmp - "$raw"
zstd -dc "$WORK/disk.raw.zst" | cmp - "$raw"

python3 - "$WORK" "$RUNS" "$all_cpus" <<'PY'
import json, os, sys
work, runs, cpus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
res = json.load(open(os.path.join(work, "result.json")))
load = res.pop("load")
size = os.path.getsize(os.path.join(work, "disk.raw"))
def out_file(name):
    for prefix, file in (("gzip", "gzip.gz"), ("pigz", "pigz.gz"), ("zelvorn gz", "disk.raw.gz"),
                         ("zstd", "zstd.zst"), ("zelvorn zst", "disk.raw.zst")):
        if name.startswith(prefix):
            return file
print(f"input: {size / 2**20:.0f} MiB raw image (random, text, zeros), {runs} runs each round-robin, "
      f"{os.cpu_count()} cores ({cpus} usable), load average {load[0]:.1f} before, {load[1]:.1f} after")
print(f"{'command':<34} {'median':>8} {'min-max':>13} {'MB/s':>7} {'cpu':>7} {'size':>6} {'peak RSS':>10}")
for name, r in res.items():
    ratio = os.path.getsize(os.path.join(work, out_file(name))) / size
    print(f"{name:<34} {r['median']:>7.2f}s {r['min']:>6.2f}-{r['max']:<6.2f} {size / r['median'] / 1e6:>7.1f} "
          f"{r['cpu']:>6.2f}s {ratio:>6.3f} {r['peak_kib'] / 1024:>7.1f}MiB")
gzip = res["gzip -5 -c"]
for shape, threads in (("2 CPUs", 2), (f"{cpus} CPUs", cpus)):
    ours, pigz = res[f"zelvorn gz (level 5) [{shape}]"], res[f"pigz -5 -p {threads} -c [{shape}]"]
    met = ours["median"] <= pigz["median"] and ours["peak_kib"] < 32 * 1024
    print(f"[{shape}] zelvorn gz speed vs gzip -5: {gzip['median'] / ours['median']:.2f}x (pigz: "
          f"{gzip['median'] / pigz['median']:.2f}x); vs pigz -5 -p {threads} (baseline): "
          f"{pigz['median'] / ours['median']:.2f}x (target >= 1.00x, peak < 32 MiB: {'met' if met else 'NOT met'}); "
          f"CPU time vs pigz: {ours['cpu'] / pigz['cpu']:.2f}x")
    zz, zs = res[f"zelvorn zst [{shape}]"], res[f"zstd -9 -T0 [{shape}]"]
    met = zz["median"] <= zs["median"] * 1.05 and zz["peak_kib"] <= zs["peak_kib"] * 1.05
    print(f"[{shape}] zelvorn zst vs zstd -9 -T0 alone (baseline): {zz['median'] / zs['median']:.3f}x the time, "
          f"peak {zz['peak_kib'] / 1024:.1f} vs {zs['peak_kib'] / 1024:.1f} MiB "
          f"(target <= 1.05x, peak within 1.05x of zstd's own, the run-to-run spread: {'met' if met else 'NOT met'})")
PY
fi

[[ " $CASES " == *" cached "* ]] || exit 0
# A project with one image in gz and qcow2, built with the stand-in packer.
source "$HERE/stand_in_build.sh"
stand_in_build_env "$WORK" "$raw"
export ZELVORN_IMAGE_CACHE_DIR="$WORK/cache"
mkdir -p "$WORK/cp-out"
stand_in_project "$WORK/proj" $'build:\n  elements:\n    - images: [{script: s.sh, name: disk, format: "gz, qcow2"}]\n'
"$ZELVORN" build -o "$WORK/proj/output" "$WORK/proj" > "$WORK/first.log"
entry="$WORK/cache/$(ls "$WORK/cache" | grep -E '^[0-9a-f]{64}$' || true)"
[ -f "$entry/record.json" ] || { echo "bench/build: the first build stored no image" >&2; exit 1; }
out="$WORK/proj/output"
mkdir "$WORK/first" && cp "$out/disk.raw.gz" "$out/disk.qcow2" "$WORK/first/"
cat > "$WORK/cached.json" <<JSON
[
  {"name": "cp (baseline)", "argv": ["cp", "$entry/disk.raw.gz", "$entry/disk.qcow2", "$WORK/cp-out/"],
   "before": "rm -rf '$WORK/cp-out' && mkdir '$WORK/cp-out' && sync"},
  {"name": "zelvorn build (cached)", "argv": ["$ZELVORN", "build", "-f", "-o", "$out", "$WORK/proj"],
   "stdout": "$WORK/cached.log", "before": "rm -rf '$out' && sync"}
]
JSON
python3 "$HERE/measure.py" "$CACHED_RUNS" "$WORK/cached.json" > "$WORK/cached-result.json"
grep -q "Using cached image disk" "$WORK/cached.log" || { echo "bench/build: the image was not taken from the cache" >&2; exit 1; }
cmp "$out/disk.raw.gz" "$WORK/first/disk.raw.gz" && cmp "$out/disk.qcow2" "$WORK/first/disk.qcow2"

python3 - "$WORK" "$CACHED_RUNS" <<'PY'
import json, os, sys
work, runs = sys.argv[1], int(sys.argv[2])
res = json.load(open(os.path.join(work, "cached-result.json")))
out = os.path.join(work, "proj", "output")
size = sum(os.path.getsize(os.path.join(out, f)) for f in ("disk.raw.gz", "disk.qcow2"))
print(f"cached build: {size / 2**20:.0f} MiB of images (gz and qcow2), {runs} runs each round-robin, "
      f"load average {res['load'][0]:.1f} before, {res['load'][1]:.1f} after")
print(f"{'command':<24} {'median':>8} {'min-max':>13} {'cpu':>7} {'peak RSS':>10}")
for name in ("cp (baseline)", "zelvorn build (cached)"):
    r = res[name]
    print(f"{name:<24} {r['median']:>7.3f}s {r['min']:>6.3f}-{r['max']:<6.3f} {r['cpu']:>6.3f}s "
          f"{r['peak_kib'] / 1024:>7.1f}MiB")
ours, cp = res["zelvorn build (cached)"], res["cp (baseline)"]
met = ours["median"] <= 1.5 * cp["median"] and ours["peak_kib"] < 64 * 1024
print(f"zelvorn build (cached) vs cp (baseline): {ours['median'] / cp['median']:.2f}x the time "
      f"(fastest runs: {ours['min'] / cp['min']:.2f}x; target <= 1.50x, peak < 64 MiB: "
      f"{'met' if met else 'NOT met'})")
PY
