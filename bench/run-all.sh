#!/usr/bin/env bash
# Runs every benchmark folder's run.sh against a build directory.
set -uo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")"
status=0
for script in */run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script" "$BUILD" || status=1
  echo
done
exit $status
