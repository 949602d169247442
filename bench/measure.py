"""Runs named commands side by side and measures each one's wall time and
peak memory.

usage: measure.py RUNS SPEC.json
SPEC.json is a list of {"name": ..., "argv": [...], "stdout": PATH or null}.
The commands run round-robin (one run of each, RUNS times), so a change of
machine load during the benchmark touches every command alike. Prints one
JSON object: {name: {"median": s, "min": s, "max": s, "cpu": s, "peak_kib": KiB}}
plus "load": the load averages before and after. "cpu" is the median of user
plus system time, the steadier figure when other jobs share the machine.

Peak memory is the largest resident set of the command and of every process
it waited for, as GNU time reports it from wait4(). It has to come from a
small launcher: a child created by this interpreter starts out with the
interpreter's own peak (about 10 MiB), which the kernel keeps across exec.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"


def run_once(entry, rss_file):
    out = open(entry["stdout"], "wb") if entry.get("stdout") else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        subprocess.run([TIME, "-f", "%M %U %S", "-o", rss_file, *entry["argv"]], stdout=out,
                       stderr=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - start
    finally:
        if out is not subprocess.DEVNULL:
            out.close()
    with open(rss_file) as f:
        peak, user, system = f.read().split()[-3:]
    return elapsed, float(user) + float(system), int(peak)


def main():
    runs = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        spec = json.load(f)
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (Debian package time)")
    times = {e["name"]: [] for e in spec}
    cpu = {e["name"]: [] for e in spec}
    peaks = {e["name"]: 0 for e in spec}
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        rss_file = os.path.join(tmp, "rss")
        for _ in range(runs):
            for entry in spec:
                if entry.get("before"):
                    subprocess.run(entry["before"], shell=True, check=True)
                elapsed, used, peak = run_once(entry, rss_file)
                times[entry["name"]].append(elapsed)
                cpu[entry["name"]].append(used)
                peaks[entry["name"]] = max(peaks[entry["name"]], peak)
    result = {name: {"median": statistics.median(t), "min": min(t), "max": max(t),
                     "cpu": statistics.median(cpu[name]), "peak_kib": peaks[name]}
              for name, t in times.items()}
    result["load"] = [load_before[0], os.getloadavg()[0]]
    json.dump(result, sys.stdout)


main()
