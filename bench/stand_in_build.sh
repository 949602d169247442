# Sourced by the benchmarks that run `zelvorn build` (bench/build, bench/progress).
# The real packer needs KVM and plug-ins: a stand-in hands over a raw image.

# stand_in_build_env WORK RAW: HOME and the bin directory under WORK, the
# data directory of this tree, every endpoint at a loopback port nobody
# listens on, and a stand-in `packer` on PATH whose build links RAW as the
# image "disk".
stand_in_build_env() {
  local work=$1
  export HOME="$work/home" ZELVORN_DATA_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/data"
  export PATH="$work/bin:$PATH" BENCH_RAW="$2"
  export ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases ZELVORN_ELEMENT_REPO_URL=http://127.0.0.1:9/elements
  export ZELVORN_ECOSYSTEM_ENDPOINT=http://127.0.0.1:9
  mkdir -p "$HOME" "$work/bin"
  cat > "$work/bin/packer" <<'SH'
#!/bin/sh
case "$1" in
  --version) echo 1.9.2 ;;
  build)
    for dir; do :; done
    out=$(sed -n 's/^  default = "\(.*\)"$/\1/p' "$dir/main.pkr.hcl")
    mkdir -p "$out" && ln "$BENCH_RAW" "$out/disk.raw" ;;
esac
SH
  chmod +x "$work/bin/packer"
}

# stand_in_project DIR CONFIG: the tagged (1.0.0) git project DIR with the
# build configuration CONFIG, an empty image script s.sh and whatever DIR
# already holds.
stand_in_project() {
  mkdir -p "$1"
  printf '%s' "$2" > "$1/zelvorn.yaml"
  printf '#!/bin/sh\n' > "$1/s.sh"
  (cd "$1" && git init -q && git add -A && git -c user.name=b -c user.email=b@example.com commit -qm bench &&
    git tag 1.0.0)
}
