"""Renders the benchmark template with the reference engine.

usage: reference.py TEMPLATE CONTEXT [--bench N]
Without --bench it prints the rendering (one whole run, start-up included);
with --bench it parses once, renders N times and prints the median and the
fastest render time (CPU time of the thread, and wall time).
"""
import json
import statistics
import sys
import time

import jinja2

template_path, context_path = sys.argv[1], sys.argv[2]
env = jinja2.Environment()
with open(template_path, encoding="utf-8") as f:
    template = env.from_string(f.read())
with open(context_path, encoding="utf-8") as f:
    context = json.load(f)
if len(sys.argv) > 4 and sys.argv[3] == "--bench":
    cpu, wall = [], []
    for _ in range(int(sys.argv[4])):
        c0, t0 = time.thread_time(), time.perf_counter()
        out = template.render(**context)
        cpu.append((time.thread_time() - c0) * 1000)
        wall.append((time.perf_counter() - t0) * 1000)
    print(f"render_median_ms {statistics.median(cpu):.3f}")
    print(f"render_wall_median_ms {statistics.median(wall):.3f}")
    print(f"render_min_ms {min(cpu):.3f}")
    print(f"render_wall_min_ms {min(wall):.3f}")
    print(f"output_bytes {len(out.encode('utf-8'))}")
else:
    sys.stdout.write(template.render(**context))
