#!/bin/busybox sh
# /init of the power-cut tests' guest (guest.sh puts it in the initramfs).
# It loads the kernel modules of group base and of the groups that
# realfs.modules=a,b names (all without it); mounts the host's / (9p tag
# "hostroot", read only) under an overlay whose upper layer is a tmpfs, at
# /host, so that every host program runs unchanged and what the guest
# writes there stays in its memory; mounts the job folder (9p tag "job",
# writable, the one way back to the host) at its host path (realfs.job=DIR)
# inside it; brings the loopback interface up; runs DIR/job.sh in a chroot
# of /host with its output in DIR/job.log and its status in DIR/job.rc;
# and powers off.
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
job= mods=all
for arg in $(cat /proc/cmdline); do
    case "$arg" in
    realfs.job=*) job=${arg#realfs.job=} ;;
    realfs.modules=*) mods=${arg#realfs.modules=} ;;
    esac
done
kver=$(uname -r)
loaded=" "
while read -r group ko; do
    case ",base,$mods," in *",$group,"* | *,all,*) ;; *) continue ;; esac
    case $loaded in *" $ko "*) continue ;; esac
    loaded="$loaded$ko "
    insmod "/lib/modules/$kver/$ko" 2>/dev/null || echo "init: insmod $ko failed"
done </etc/modules.load
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up

mount -t tmpfs -o size=75% tmpfs /rw && mkdir -p /rw/upper /rw/work
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro hostroot /lower &&
    mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /host; then
    mount -t proc proc /host/proc
    mount -t sysfs sysfs /host/sys
    mount -t devtmpfs devtmpfs /host/dev
    mount -t tmpfs tmpfs /host/run
    mkdir -p /host/dev/shm && mount -t tmpfs tmpfs /host/dev/shm
    mkdir -p "/host$job"
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 job "/host$job"
    {
        chroot /host /usr/bin/env -i PATH="$PATH" HOME=/root DM_DISABLE_UDEV=1 REALFS_GUEST=1 \
            /bin/sh -c "cd '$job' && exec sh ./job.sh"
        echo $? >"/host$job/job.rc"
    } >"/host$job/job.log" 2>&1
    sync
    umount "/host$job"
else
    echo "init: the host's files cannot be mounted over 9p"
fi
poweroff -f
