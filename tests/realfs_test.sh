#!/usr/bin/env bash
# Power cuts on the real file systems labs use, and shared storage over
# NFS, with the built signflip (tests/realfs/, which says how):
#   - every workload of tests/realfs/workloads.py recorded on ext4, xfs,
#     btrfs, vfat and exfat by a guest that runs Debian's own kernel (the
#     package downloaded with apt-get download and unpacked, never
#     installed) under QEMU, every block write, flush and FUA logged by
#     dm-log-writes; its crash states (every flush and FUA point from the
#     mark `ready` on, and two a flush group with a random part of the
#     writes since the flush before lost) rebuilt, recovered, checked by
#     fsck and by the next run: a sample of them (a fixed seed, a cap a
#     workload), or every one with --long;
#   - one NFS export mounted twice in a guest: the lock holds across the
#     mounts, a batch killed on one is recovered on the other, --list on
#     one while the other converts.
# ext4, xfs and btrfs states are checked on this host (loop devices, each
# check in a mount namespace of its own); vfat and exfat, which this
# host's kernel may lack, in guests. As root on Debian it installs what it
# needs (the packages below) where missing; elsewhere (not root, not
# Debian, not x86-64, no loop devices, a kernel without ext4, xfs or btrfs,
# the kernel package not to be had) it is skipped, with the reason in
# $SIGNFLIP_SKIP_LOG. The guest is kept in build/realfs/guest and made
# again when its kernel or init changes.
# Usage: bash tests/realfs_test.sh [BUILD_DIR] [--long]   (default build/debug)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/debug
long=
for a in "$@"; do
    case $a in
    --long) long=1 ;;
    *) build=$a ;;
    esac
done
bin=$root/$build/signflip
mkadf=$root/$build/mkadf
# (the third package line of doc/testing.md lists the same set)
packages=(qemu-system-x86 busybox-static cpio gzip kmod xfsprogs btrfs-progs dosfstools exfatprogs e2fsprogs dmsetup util-linux mount python3)

fail() { echo "realfs test: $*" >&2; exit 1; }
skip() {
    echo "realfs test skipped: $*"
    if [ -n "${SIGNFLIP_SKIP_LOG:-}" ]; then echo "realfs_test.sh: the whole test: $*" >>"$SIGNFLIP_SKIP_LOG"; fi
    exit 0
}

[ -x "$bin" ] && [ -x "$mkadf" ] || fail "no $bin or $mkadf: build them first"
[ "$(id -u)" = 0 ] || skip "not root: loop devices, mounts and the packages need root"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || skip "not Debian: no apt-get"
[ "$(uname -m)" = x86_64 ] || skip "not x86-64: the guest is Debian's amd64 kernel"

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# apt-get download of the kernel needs the package lists too
if [ ${#missing[@]} -gt 0 ] || ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null 2>&1 || skip "apt-get update failed"
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}"
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >/dev/null 2>&1 ||
        skip "apt-get install ${missing[*]} failed"
fi
for fs in ext4 xfs btrfs; do
    grep -qw "$fs" /proc/filesystems || modprobe "$fs" 2>/dev/null || true
    grep -qw "$fs" /proc/filesystems || skip "this kernel has no $fs (its states are checked on the host)"
done
[ -e /dev/loop-control ] || modprobe loop 2>/dev/null || true
[ -e /dev/loop-control ] || skip "no /dev/loop-control: no loop devices"
unshare --mount true 2>/dev/null || skip "no mount namespaces (unshare --mount)"
guest=$root/build/realfs/guest
bash tests/realfs/guest.sh "$guest" || skip "the guest could not be made (Debian's kernel package not to be had?)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/realfs_test.XXXXXX")
nfs_pid=
cleanup() {
    if [ -n "$nfs_pid" ]; then kill "$nfs_pid" 2>/dev/null || true; wait "$nfs_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The NFS guest runs beside the power cuts' guests.
python3 tests/realfs/nfs.py --bin "$bin" --mkadf "$mkadf" --guest "$guest" --out "$scratch/nfs" >"$scratch/nfs.out" 2>&1 &
nfs_pid=$!
# Guests of 2 CPUs and host checks in proportion to the cores.
cores=$(nproc 2>/dev/null || echo 2)
guests=$((cores / 3)) workers=$((cores / 2))
[ "$guests" -ge 1 ] || guests=1
[ "$guests" -le 5 ] || guests=5
[ "$workers" -ge 2 ] || workers=2
[ "$workers" -le 6 ] || workers=6
rc=0
if [ -n "$long" ]; then
    # every state, four drop states a flush group
    python3 tests/realfs/powercut.py run --bin "$bin" --guest "$guest" --out "$scratch/powercut" \
        --cap 0 --drops 4 --split 8 --host-workers "$workers" --guests "$guests" --show 5 || rc=1
    mkdir -p build/realfs && cp "$scratch/powercut/results.json" build/realfs/long-results.json
    echo "realfs test: the table is in build/realfs/long-results.json"
else
    # a sample: at most 80 states a workload on this host, 36 in the guests
    python3 tests/realfs/powercut.py run --bin "$bin" --guest "$guest" --out "$scratch/powercut" \
        --cap 80 --guest-cap 36 --drops 2 --split 3 --host-workers "$workers" --guests "$guests" || rc=1
fi
nfs_rc=0
wait "$nfs_pid" || nfs_rc=$?
nfs_pid=
cat "$scratch/nfs.out"
[ "$nfs_rc" -eq 0 ] || { echo "realfs test: the NFS checks failed"; rc=1; }
[ "$rc" -eq 0 ] && echo "realfs test: passed"
exit "$rc"
