#!/bin/sh
# Runs a command (as root) in a private mount namespace whose /dev is a copy
# of the host's without the kvm node, as on a machine without KVM: the way to
# run the test suite in both shapes on a KVM host. (A file bound over
# /dev/kvm is no such machine: libvirt then probes QEMU again on every call.)
# Usage: scripts/without-kvm.sh make test
set -eu
new=$(mktemp -d /tmp/zelvorn-dev.XXXXXX)
trap 'rmdir "$new"' EXIT
unshare -m --propagation private sh -c '
set -e
new=$1; shift
here=$PWD
mount -t tmpfs -o mode=755 zelvorn-dev "$new"
cd /dev
for e in * .[!.]*; do
  [ -e "$e" ] || [ -L "$e" ] || continue
  case "$e" in kvm|pts|shm|mqueue|ptmx|hugepages) continue;; esac
  if [ -d "$e" ] && [ ! -L "$e" ]; then mkdir -p "$new/$e"; mount --rbind "/dev/$e" "$new/$e"
  else cp -a "$e" "$new/$e"; fi
done
mkdir "$new/pts" "$new/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$new/pts"
ln -s pts/ptmx "$new/ptmx"
mount -t tmpfs -o mode=1777 shm "$new/shm"
mount --move "$new" /dev
cd "$here"
exec "$@"' sh "$new" "$@"
