"""Times whole processes of two commands, run alternately so that both see the
same machine load, and prints for each the median wall and CPU (user+sys) ms,
then the fastest wall time of each.

usage: time_process.py N COMMAND_A... -- COMMAND_B...   (output is discarded)
prints: "<wall A> <cpu A> <wall B> <cpu B> <min wall A> <min wall B>"
"""
import resource
import statistics
import subprocess
import sys
import time

runs = int(sys.argv[1])
split = sys.argv.index("--")
commands = [sys.argv[2:split], sys.argv[split + 1:]]
wall = [[], []]
cpu = [[], []]
for _ in range(runs):
    for k, command in enumerate(commands):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
        wall[k].append((time.perf_counter() - t0) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[k].append(((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000)
print(" ".join([f"{statistics.median(x):.3f}" for k in range(2) for x in (wall[k], cpu[k])] +
               [f"{min(wall[k]):.3f}" for k in range(2)]))
