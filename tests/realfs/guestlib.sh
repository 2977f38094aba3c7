# Sourced by the job that records workloads in the guest (powercut.py
# writes it). Each workload has a pair of disks: its file system goes on
# the first, through a dm-log-writes target that logs every write, flush
# and FUA to the second; marks in that log tell the checks what had
# happened by then.
#
#   record_begin FS NAME DEV LOG FIXTURES OUT   the target, mkfs, mark mkfs,
#                                               the mount, the recordings
#                                               copied in; the folder is the
#                                               mount from here on
#   record_ready                                everything on stable storage,
#                                               mark ready: the states begin
#                                               here
#   run_phase K CMD...                          mark start:K, CMD with its
#                                               output in OUT/out.K and its
#                                               status in OUT/rc.K, mark done:K
#   kill_phase K SPINS CMD...                   mark start:K, CMD started, and
#                                               once its batch's journal is in
#                                               place and SPINS more turns of
#                                               a loop have passed, kill -9;
#                                               mark killed:K
#   record_end                                  mark end, umount, the target
#                                               removed
set -eu

mkfs_for() { # fs device
    case $1 in
    ext4) mkfs.ext4 -F -q -E lazy_itable_init=0,lazy_journal_init=0 "$2" ;;
    xfs) mkfs.xfs -f -q "$2" ;;
    btrfs) mkfs.btrfs -f -q "$2" ;;
    vfat) mkfs.vfat -F 32 "$2" ;;
    exfat) mkfs.exfat "$2" ;;
    *) echo "no such file system: $1" >&2; return 2 ;;
    esac
}

mark() { dmsetup message "$target" 0 mark "$1"; }

record_begin() {
    fs=$1 target=rf_$2 out=$6
    mkdir -p "$out"
    dmsetup create "$target" --table "0 $(blockdev --getsz "$3") log-writes $3 $4"
    mkfs_for "$fs" "/dev/mapper/$target" >"$out/mkfs.log" 2>&1
    mark mkfs
    mnt=/mnt/$2
    mkdir -p "$mnt"
    mount -t "$fs" "/dev/mapper/$target" "$mnt"
    cp -r "$5/." "$mnt/"
    cd "$mnt"
}

# sync alone sends the disk no cache flush on FAT (and on exFAT not
# always): an fsync of the device itself does, so that the recordings are
# on stable storage before the states begin.
record_ready() {
    sync
    sync "/dev/mapper/$target"
    mark ready
}

run_phase() {
    k=$1
    shift
    mark "start:$k"
    rc=0
    "$@" >"$out/out.$k" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$out/rc.$k"
    mark "done:$k"
}

# The journal of the batch under its final name: the conversion is under
# way. The loop and the tests use builtins only, so that it looks often.
kill_phase() {
    k=$1 spins=$2
    shift 2
    mark "start:$k"
    "$@" >"$out/out.$k" 2>&1 </dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        set -- lab/.signflip-journal.*
        case $1 in *'*' | *.tmp) continue ;; esac
        break
    done
    n=0
    while [ "$n" -lt "$spins" ]; do n=$((n + 1)); done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" || true
    echo killed >"$out/rc.$k"
    mark "killed:$k"
}

record_end() {
    mark end
    cd /
    umount "$mnt"
    dmsetup remove "$target"
}
