#!/usr/bin/env bash
# Start-up time of short runs of zelvorn against the start-up of the Python
# stack a user would otherwise run. Prints medians and ratios.
set -euo pipefail
BUILD="${1:-build}"
ZELVORN="$BUILD/src/main/zelvorn"
HOME_DIR="$(mktemp -d)"
trap 'rm -rf "$HOME_DIR"' EXIT
export HOME="$HOME_DIR"
export ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases
mkdir -p "$HOME/.zelvorn"
printf 'current-realm: dev\nrealms:\n  dev:\n    endpoint: http://127.0.0.1:9\n    contexts:\n      admin: {user: admin, password: pw}\n    current-context: admin\n' > "$HOME/.zelvorn/zelvornctl.yaml"
RUNS="${RUNS:-200}"

BASELINE='/usr/bin/python3 -c "import click, yaml, requests, jinja2, rich.console"'
json="$(mktemp)"
hyperfine -N --warmup 10 --runs "$RUNS" --export-json "$json" \
  -n "zelvorn --help" "$ZELVORN --help" \
  -n "zelvorn version" "$ZELVORN version" \
  -n "zelvorn settings view" "$ZELVORN settings view" \
  -n "zelvorn completion (iam us<TAB>)" "$ZELVORN __complete bash -- iam us" \
  -n "python stack import (baseline)" "$BASELINE" >/dev/null
python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = next(r for r in results if "baseline" in r["command"])["median"]
print(f"{'command':<34} {'median':>10} {'vs baseline':>12}")
for r in results:
    print(f"{r['command']:<34} {r['median']*1000:>8.2f}ms {base / r['median']:>11.1f}x")
version = next(r for r in results if r["command"] == "zelvorn version")["median"]
ok = version < 0.005 and base / version >= 30
print(f"target: 'zelvorn version' median < 5 ms and >= 30x faster than the baseline: {'met' if ok else 'NOT met'}")
PY
rm -f "$json"
