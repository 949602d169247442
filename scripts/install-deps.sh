#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcli11-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
  libgit2-dev libarchive-dev libpugixml-dev libqrencode-dev libmd4c-dev libmd4c-html0-dev
  libfmt-dev libspdlog-dev libcpp-httplib-dev libgtest-dev libgmock-dev libpcre2-dev
  ca-certificates curl jq zstd qemu-utils genisoimage nginx-light
  python3 python3-jinja2 python3-packaging python3-yaml json-schema-test-suite
  python3-click python3-requests python3-rich hyperfine tmux
  pigz packer zlib1g-dev gzip tar   # build: gzip baseline of bench/build, packer validate, the gzip writer
  libxxhash-dev   # build: digests of the image cache's files (linked from its static archive)
  libvirt-clients libvirt-daemon qemu-system-x86 ovmf dnsmasq-base iptables sudo openssh-client openssl   # stand
  libedit-dev libncurses-dev libbsd-dev shellcheck   # wizard
  bash-completion zsh fish man-db dpkg-dev lintian rsync openssh-server   # completion, packaging, sync
  time   # benchmarks: peak memory of a command (GNU time's %M)
  wrk    # bench/serve: an outside HTTP load client
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
