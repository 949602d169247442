#!/bin/sh
# Template engine benchmark: the engine against the reference Jinja2 engine on
# a 10,000-iteration loop with filters and macros.
#   render: median and fastest time of one render, measured inside each
#           process (parse excluded), as CPU time of the rendering thread and
#           as wall time
#   process: median wall and CPU time, and fastest wall time, of a whole
#           process (start-up, reading the context, parse, render, output)
# On a machine shared with other work, slow phases of a second or more can hit
# one engine's runs and not the other's: the fastest times are then the
# figures to compare.
# usage: bench/jinja/run.sh BUILD_DIR
set -eu
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/tools/render-template/render-template"
python=/usr/bin/python3
renders=${JINJA_BENCH_RENDERS:-15}
processes=${JINJA_BENCH_PROCESSES:-11}

[ -x "$tool" ] || { echo "render-template not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$here/make_context.py" "$work/context.json"

if ! "$python" -c 'import jinja2' 2>/dev/null; then
  echo "reference engine (python3-jinja2) missing: engine figures only"
  "$tool" "$here/template.j2" "$work/context.json" --bench "$renders"
  exit 0
fi

# Both engines must produce the same text before their speed means anything.
"$tool" "$here/template.j2" "$work/context.json" > "$work/ours.txt"
"$python" "$here/reference.py" "$here/template.j2" "$work/context.json" > "$work/theirs.txt"
if ! cmp -s "$work/ours.txt" "$work/theirs.txt"; then
  echo "outputs differ; not timing" >&2
  exit 1
fi

value() { sed -n "s/^$1 //p"; }
"$tool" "$here/template.j2" "$work/context.json" --bench "$renders" > "$work/ours.bench"
"$python" "$here/reference.py" "$here/template.j2" "$work/context.json" --bench "$renders" > "$work/theirs.bench"
ours_render=$(value render_median_ms < "$work/ours.bench")
theirs_render=$(value render_median_ms < "$work/theirs.bench")
ours_render_wall=$(value render_wall_median_ms < "$work/ours.bench")
theirs_render_wall=$(value render_wall_median_ms < "$work/theirs.bench")
ours_render_min=$(value render_min_ms < "$work/ours.bench")
theirs_render_min=$(value render_min_ms < "$work/theirs.bench")

# Whole processes: median wall and CPU (user+sys) milliseconds.
set -- $("$python" "$here/time_process.py" "$processes" "$tool" "$here/template.j2" "$work/context.json" -- \
  "$python" "$here/reference.py" "$here/template.j2" "$work/context.json")
ours_wall=$1 ours_cpu=$2 theirs_wall=$3 theirs_cpu=$4 ours_wall_min=$5 theirs_wall_min=$6

bytes=$(wc -c < "$work/ours.txt")
echo "jinja benchmark: 10,000-iteration loop, $bytes bytes of output (baseline: Jinja2 $("$python" -c 'import jinja2; print(jinja2.__version__)'))"
awk -v a="$ours_render" -v b="$theirs_render" -v c="$ours_wall" -v d="$theirs_wall" -v e="$ours_cpu" -v f="$theirs_cpu" \
    -v g="$ours_render_wall" -v h="$theirs_render_wall" -v i="$ours_render_min" -v j="$theirs_render_min" \
    -v k="$ours_wall_min" -v l="$theirs_wall_min" 'BEGIN {
  printf "  render CPU (in process)  median: engine %8.2f ms   Jinja2 %8.2f ms   Jinja2/engine %6.1fx\n", a, b, b / a
  printf "  render wall (in process) median: engine %8.2f ms   Jinja2 %8.2f ms   Jinja2/engine %6.1fx\n", g, h, h / g
  printf "  whole process wall       median: engine %8.2f ms   Jinja2 %8.2f ms   Jinja2/engine %6.1fx\n", c, d, d / c
  printf "  whole process CPU        median: engine %8.2f ms   Jinja2 %8.2f ms   Jinja2/engine %6.1fx\n", e, f, f / e
  printf "  render CPU (in process)  fastest: engine %8.2f ms   Jinja2 %8.2f ms   Jinja2/engine %6.1fx\n", i, j, j / i
  printf "  whole process wall       fastest: engine %8.2f ms   Jinja2 %8.2f ms   Jinja2/engine %6.1fx\n", k, l, l / k
}'
