#!/usr/bin/env bash
# What the progress display costs: each long piece of work run on a
# pseudo-terminal (its line redrawn ten times a second) against the same
# work with its output going to a file (one finished line, nothing redrawn,
# the baseline), side by side, round-robin, in one run:
#   gz: `zelvorn build` of a project whose 1 GiB image is converted to gz
#       (a stand-in `packer` hands over the raw image; the image cache is off);
#   push: `zelvorn push` of that element to a file-system target;
#   backup: the encryption and the archive of a 1 GiB disk, fed chunk by
#       chunk as the backup feeds them (bench_backup *-shown).
# The cache download's display cost is printed by bench/cache.
# Prints the medians and the ratio terminal/file of each (target: within 2 %).
#   SIZE_MB (default 1024) and RUNS (default 3) tune the run.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
HERE="$(cd "$(dirname "$0")/.." && pwd)"
ZELVORN="$BUILD/src/main/zelvorn"
BACKUP="$BUILD/bench/backup/bench_backup"
SIZE_MB="${SIZE_MB:-1024}"
RUNS="${RUNS:-3}"
for tool in script git python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/progress: $tool is not installed"; exit 1; }
done
for exe in "$ZELVORN" "$BACKUP"; do
  [ -x "$exe" ] || { echo "bench/progress: build $exe first"; exit 1; }
done
WORK="$(mktemp -d)"
trap '[ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT

python3 "$HERE/make_image.py" "$WORK/disk.raw" "$SIZE_MB"
source "$HERE/stand_in_build.sh"
stand_in_build_env "$WORK" "$WORK/disk.raw"
export ZELVORN_IMAGE_CACHE=0
mkdir -p "$WORK/proj" "$WORK/run/vm1"
printf "name: app\nversion: '1'\n" > "$WORK/proj/app.yaml"
stand_in_project "$WORK/proj" \
  $'build:\n  elements:\n    - manifest: app.yaml\n      images: [{script: s.sh, name: disk, format: gz}]\n'
"$ZELVORN" build -o "$WORK/element" "$WORK/proj" > /dev/null
ln "$WORK/disk.raw" "$WORK/run/vm1/disk.qcow2"
echo '<domain><name>vm1</name></domain>' > "$WORK/run/vm1/domain.xml"
key=000102030405060708090a0b0c0d0e0f
iv=f0e0d0c0b0a090807060504030201000

# Each case twice: output to a file, and on a pseudo-terminal by `script`.
python3 - "$WORK" "$ZELVORN" "$BACKUP" "$key" "$iv" > "$WORK/spec.json" <<'PY'
import json, shlex, sys
work, zelvorn, backup, key, iv = sys.argv[1:]
cases = {
    "gz": ([zelvorn, "build", "-f", "-o", f"{work}/out", f"{work}/proj"], f"rm -rf '{work}/out'"),
    "push": ([zelvorn, "push", "-d", "fs", "--driver-params", f"path={work}/repo", "-e", f"{work}/element",
              f"{work}/proj"], f"rm -rf '{work}/repo'"),
    "backup encrypt": ([backup, "encrypt-shown", f"{work}/disk.raw", key, iv], None),
    "backup archive": ([backup, "compress-shown", f"{work}/run", f"{work}/archive"], f"rm -rf '{work}/archive'"),
}
spec = []
for name, (argv, before) in cases.items():
    spec.append({"name": f"{name}, to a file", "argv": argv, "stdout": f"{work}/file.log", "before": before})
    spec.append({"name": f"{name}, on a terminal", "argv": ["script", "-qfec", shlex.join(argv), "/dev/null"],
                 "before": before})
print(json.dumps([{k: v for k, v in case.items() if v is not None} for case in spec]))
PY
python3 "$HERE/measure.py" "$RUNS" "$WORK/spec.json" > "$WORK/result.json"
find "$WORK/repo" -name 'disk.raw.gz' | grep -q . ||
  { echo "bench/progress: the push left no image in the target" >&2; exit 1; }

python3 - "$WORK" "$RUNS" "$SIZE_MB" <<'PY'
import json, os, sys
work, runs, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
res = json.load(open(os.path.join(work, "result.json")))
load = res.pop("load")
print(f"input: {mb} MiB image, {runs} runs each round-robin, {os.cpu_count()} cores, "
      f"load average {load[0]:.1f} before, {load[1]:.1f} after")
print(f"{'work':<16} {'to a file':>10} {'terminal':>10} {'ratio':>7}")
for name in ("gz", "push", "backup encrypt", "backup archive"):
    plain, shown = res[f"{name}, to a file"], res[f"{name}, on a terminal"]
    ratio = shown["median"] / plain["median"]
    print(f"{name:<16} {plain['median']:>9.3f}s {shown['median']:>9.3f}s {ratio:>6.3f}x "
          f"(target <= 1.02: {'met' if ratio <= 1.02 else 'NOT met'})")
PY
