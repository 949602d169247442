#!/usr/bin/env bash
# Starts the sandbox realm, points a throw-away settings file at it and runs
# a short tour of the tool.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
ZELVORN="$BUILD/src/main/zelvorn"
SANDBOX="$BUILD/sandbox/zelvorn-sandbox"
DEMO_HOME="$(mktemp -d)"
export HOME="$DEMO_HOME"
# Every built-in endpoint at loopback. The release feed answers there with
# this program's own release, so the update check finds nothing newer (and
# says nothing); without python3 it is switched off instead.
export ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases
export ZELVORN_ELEMENT_REPO_URL=http://127.0.0.1:9/zelvorn-elements ZELVORN_ECOSYSTEM_ENDPOINT=http://127.0.0.1:9
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$DEMO_HOME"' EXIT
start_release_feed() {
  command -v python3 >/dev/null || return 1
  mkdir -p "$DEMO_HOME/feed/releases"
  printf '{"tag_name": "%s"}\n' "$("$ZELVORN" --no-check-updates version)" >"$DEMO_HOME/feed/releases/latest"
  python3 -u -m http.server --bind 127.0.0.1 --directory "$DEMO_HOME/feed" 0 >"$DEMO_HOME/feed.out" 2>&1 &
  pids+=($!)
  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$DEMO_HOME/feed.out" | head -1)"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || return 1
  export ZELVORN_RELEASE_FEED_URL="http://127.0.0.1:$port/releases"
}
if ! start_release_feed; then
  mkdir -p "$HOME/.zelvorn" && date +%s >"$HOME/.zelvorn/zelvornctl.last_version_check"
fi

step() { printf '\n\033[1m$ zelvorn %s\033[0m\n' "$*"; "$ZELVORN" "$@" || true; }

if [ ! -x "$SANDBOX" ]; then
  echo "The sandbox realm is not built ($SANDBOX)."
  step --help
  step version
  exit 0
fi

out="$DEMO_HOME/sandbox.out"
"$SANDBOX" --host 127.0.0.1 --port 0 --admin-user admin --admin-password demo-password >"$out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$out" 2>/dev/null && break; sleep 0.05; done
port="$(awk '/^port /{print $2; exit}' "$out")"
echo "sandbox realm on http://127.0.0.1:$port"

step settings set-realm sandbox -e "http://127.0.0.1:$port"
step settings set-context sandbox -n admin -u admin -p demo-password
step --no-check-updates settings view
step --no-check-updates version
step --no-check-updates iam users list
step --no-check-updates iam users add -n demo-user --password Demo-pass1 --email demo@sandbox.invalid --first_name Demo
step --no-check-updates iam users list -o yaml
step --no-check-updates iam users show demo-user -o json

# Build a small sample element and deploy it in local mode: the realm reads
# the build output straight from this machine.
if "$ZELVORN" build --help >/dev/null 2>&1; then
  project="$DEMO_HOME/hello"
  cp -r "$(dirname "$0")/demo-project" "$project"
  git -C "$project" init -q -b main
  git -C "$project" -c user.email=demo@sandbox.invalid -c user.name=Demo add -A
  git -C "$project" -c user.email=demo@sandbox.invalid -c user.name=Demo commit -qm "hello element"
  git -C "$project" tag 0.1.0
  step --no-check-updates settings set-realm sandbox -e "http://127.0.0.1:$port" --local -m "cidr = 127.0.0.0/8"
  step --no-check-updates settings set-context sandbox -n admin -u admin -p demo-password
  cd "$project"
  step --no-check-updates build
  ZELVORN_POLL_INTERVAL=0.2 step --no-check-updates deploy -p 11111111-2222-4333-8444-555555555555
  step --no-check-updates repo list
  step --no-check-updates repo elements list
  step --no-check-updates repo elements list --dev
fi
