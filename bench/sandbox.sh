# Sourced by benchmarks that talk to the sandbox realm.
#   start_sandbox SANDBOX_EXE WORK_DIR [SANDBOX ARGS...]
# starts it on a free loopback port with a random admin password and sets
# sandbox_pid, password and endpoint; stop_sandbox stops it (call it from the
# benchmark's EXIT trap).
sandbox_pid=

start_sandbox() {
  local exe=$1 work=$2
  shift 2
  password=bench-$RANDOM$RANDOM
  "$exe" --port 0 --admin-password "$password" "$@" >"$work/sandbox.out" 2>&1 &
  sandbox_pid=$!
  # A seeded sandbox takes a while before it prints its port.
  for _ in $(seq 300); do
    grep -q '^port ' "$work/sandbox.out" 2>/dev/null && break
    sleep 0.1
  done
  local port
  port=$(awk '/^port /{print $2; exit}' "$work/sandbox.out")
  [ -n "$port" ] || { echo "the sandbox did not start" >&2; cat "$work/sandbox.out" >&2; exit 1; }
  endpoint="http://127.0.0.1:$port"
}

stop_sandbox() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
}
