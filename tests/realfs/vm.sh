#!/usr/bin/env bash
# Boots the guest once to run JOB/job.sh, with the raw images DISK... as
# /dev/vda, /dev/vdb, ... in that order.
#
# Usage: vm.sh GUEST JOB [DISK...]
#   GUEST  what guest.sh made (vmlinuz, initrd.img)
#   JOB    a folder holding job.sh, shared writable with the guest at the
#          same path; the guest sees the rest of the host's files read only.
# Env: VM_MEM (2G), VM_CPUS (2), VM_TIMEOUT seconds (600), VM_MODULES
#      (module groups, e.g. dm,ext4; default all), VM_THROTTLE (QEMU drive
#      throttling options for every disk, e.g.
#      throttling.bps-write=20000000,throttling.iops-total=300).
# Writes JOB/console.log (the serial console), JOB/job.log and JOB/job.rc
# (by the guest); exits with the job's status, 3 if it did not finish.
#
# The disks have cache=unsafe: the guest then sees a disk with a volatile
# write cache and sends it flushes and FUA writes (with writethrough its
# block layer drops them); the tests log them inside the guest, so the
# host's own caching of the images changes nothing they see. This host's
# /dev/kvm gives no hardware virtualisation, so the guest runs under
# QEMU's emulation (TCG); VM_ACCEL=kvm takes KVM where it works.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,12p' "$0"; exit 2; }
guest=$(cd "$1" && pwd)
job=$(cd "$2" && pwd)
shift 2
[ -f "$job/job.sh" ] || { echo "vm.sh: no $job/job.sh" >&2; exit 2; }
[ -f "$guest/vmlinuz" ] && [ -f "$guest/initrd.img" ] || { echo "vm.sh: no guest in $guest" >&2; exit 2; }
drives=()
for d in "$@"; do
    drives+=(-drive "file=$d,format=raw,if=virtio,cache=unsafe${VM_THROTTLE:+,$VM_THROTTLE}")
done
case "${VM_ACCEL:-tcg}" in
kvm) accel=(-enable-kvm -cpu host) ;;
*) accel=(-accel tcg,thread=multi -cpu max) ;;
esac
rm -f "$job/job.rc"
timeout "${VM_TIMEOUT:-600}" qemu-system-x86_64 "${accel[@]}" \
    -m "${VM_MEM:-2G}" -smp "${VM_CPUS:-2}" -nographic -no-reboot -nodefaults -serial stdio \
    -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
    -append "console=ttyS0 quiet panic=-1 realfs.job=$job realfs.modules=${VM_MODULES:-all}" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$job,mount_tag=job,security_model=none" \
    "${drives[@]}" </dev/null >"$job/console.log" 2>&1 || true
[ -f "$job/job.rc" ] || { echo "vm.sh: the job in $job did not finish; the console's end:" >&2; tail -n 20 "$job/console.log" >&2; exit 3; }
exit "$(cat "$job/job.rc")"
