#!/usr/bin/env bash
# The guest the power-cut tests boot under QEMU: Debian's own kernel (the
# package that linux-image-amd64 depends on, downloaded with apt-get
# download and unpacked, never installed) and an initramfs of static
# busybox, the kernel modules the tests load, and init.sh as its /init.
# Also unpacked beside it, for the shared-storage tests: the NFS server's
# and client's programs (nfs-kernel-server, nfs-common, libwrap0), which
# the guest copies into its own view of the host's files; nothing of them
# is installed on the host.
#
# Usage: guest.sh OUT      (OUT/vmlinuz, OUT/initrd.img, OUT/nfs/)
# Env:   KPKG=linux-image-VERSION-amd64 to take another kernel package.
# Does nothing when OUT holds a guest of the same kernel, module list and
# init.sh already.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { sed -n '2,13p' "$0"; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

for t in busybox depmod modprobe cpio gzip dpkg-deb apt-get apt-cache; do
    command -v "$t" >/dev/null || { echo "guest.sh: $t is missing" >&2; exit 1; }
done

# The module groups, "group: modules"; the guest loads base and the groups
# that its kernel command line names (realfs.modules=a,b).
groups="base: virtio_pci virtio_blk 9pnet_virtio 9p overlay loop crc32c_generic crc32c-intel
dm: dm-mod dm-log-writes
ext4: ext4
xfs: xfs
btrfs: btrfs
vfat: vfat nls_cp437 nls_ascii nls_iso8859-1 nls_utf8
exfat: exfat nls_utf8
nfs: nfsd nfsv4"

kpkg=${KPKG:-$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)}
[ -n "$kpkg" ] || { echo "guest.sh: no kernel package found (apt-get update first, or set KPKG)" >&2; exit 1; }
stamp="$kpkg $(cat "$here/init.sh" | md5sum | cut -c1-16) $(echo "$groups" | md5sum | cut -c1-16)"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -f "$out/initrd.img" ] && [ -x "$out/nfs/usr/sbin/mount.nfs" ]; then
    exit 0
fi
rm -f "$out/stamp"

cd "$out"
if [ ! -f "$kpkg.deb" ]; then
    rm -f "$kpkg"_*.deb
    apt-get download "$kpkg" >/dev/null 2>apt.log || { cat apt.log >&2; exit 1; }
    mv "$kpkg"_*.deb "$kpkg.deb"
fi
rm -rf kernel && mkdir kernel
dpkg-deb -x "$kpkg.deb" kernel
kver=$(ls kernel/lib/modules)
cp "kernel/boot/vmlinuz-$kver" vmlinuz
depmod -b kernel "$kver"

root=$out/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,host,lower,rw,etc,lib/modules/"$kver"}
cp "$(command -v busybox)" "$root/bin/busybox"
: >"$root/etc/modules.load" # "group path.ko", in the order they load; a module
# that several groups need is on a line of each (the guest loads it once)
echo "$groups" | while read -r group mods; do
    group=${group%:}
    for m in $mods; do
        # one "insmod /path.ko" line for each module it needs, then its own
        modprobe -d "$out/kernel" -S "$kver" --show-depends "$m" | while read -r kw path _; do
            [ "$kw" = insmod ] || continue
            rel=${path#"$out/kernel/lib/modules/$kver/"}
            grep -qx "$group $rel" "$root/etc/modules.load" && continue
            mkdir -p "$root/lib/modules/$kver/$(dirname "$rel")"
            cp "$path" "$root/lib/modules/$kver/$rel"
            echo "$group $rel" >>"$root/etc/modules.load"
        done
    done
done
cp kernel/lib/modules/"$kver"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/"
depmod -b "$root" "$kver"
install -m 755 "$here/init.sh" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >initrd.img
modules=$(wc -l <"$root/etc/modules.load")
rm -rf kernel "$root"

# The NFS programs, unpacked only.
rm -rf nfs debs && mkdir nfs debs
(cd debs && apt-get download nfs-kernel-server nfs-common libwrap0 >/dev/null 2>../apt.log) || { cat apt.log >&2; exit 1; }
for d in debs/*.deb; do dpkg-deb -x "$d" nfs; done
# merged: the guest copies nfs/usr over its /usr (Debian's /sbin and /lib
# are links into it)
for d in sbin lib; do
    if [ -d "nfs/$d" ]; then mkdir -p "nfs/usr/$d" && cp -a "nfs/$d/." "nfs/usr/$d/" && rm -rf "nfs/$d"; fi
done
rm -rf debs nfs/etc nfs/var nfs/usr/lib/systemd nfs/usr/share
echo "$stamp" >stamp
echo "guest: kernel $kver, $modules modules, in $out"
