"""One crash state checked: recovered, judged by fsck, and run again.

On each state:
  1. mount (the file system's recovery runs); every recording that a
     command which had returned (its mark `done:K` is in the state)
     reported converted must be exactly converted; unmount;
  2. fsck, read only: a file system that it finds damaged (FAT's dirty bit
     aside, which every cut leaves) is counted apart;
  3. mount, the same command run again (the next run); then every
     recording must be exactly as it was or exactly converted, the run's
     status one that the workload expects, its output free of "journal is
     missing", "cannot be restored" and every other failure, and no
     journal left.
On a damaged file system one rule stays: no recording is left neither as
it was nor converted unless the next run refused it, saying so.

The loop devices and mounts are made with the system calls themselves
(ioctl, mount, umount2): under the guest's emulation every program
started costs tens of milliseconds.
"""
import ctypes
import errno
import fcntl
import os
import subprocess
import time

import blocklog
import workloads as W

# exFAT keeps no order among its own writes: a power cut that loses some
# of them can leave a file system that its fsck calls clean and that is
# not (a file missing from its folder, an entry the kernel rejects later).
# There the next run must refuse what it cannot judge, and such a state is
# counted apart ("refused").
LOSES_WRITES = ("exfat",)
MOUNT_OPTS = {"xfs": "nouuid"}  # several copies of one file system mounted at once
MARKED = (16384, 18432)          # the in-progress codings
# What a run says of a file it did not convert, or could not judge.
REFUSALS = ("not processing", "cannot be restored", "could not be restored", "read error", "error reading",
            "error writing", "left unchanged", "not in its folder", "not undone")
# What the next run on a sound file system must never say.
BAD = (b"journal is missing", b"cannot be restored", b"could not be restored", b"not in its folder",
       b"error", b"in use by another program", b"no journal can be written", b"changed since", b"cannot open")
FSCK = {
    "ext4": ["e2fsck", "-fn"],
    "xfs": ["xfs_repair", "-n", "-f"],
    "btrfs": ["btrfs", "check", "--readonly"],
    "vfat": ["fsck.vfat", "-n"],
    "exfat": ["fsck.exfat", "-n"],
}

_libc = ctypes.CDLL(None, use_errno=True)
LOOP_SET_FD, LOOP_CLR_FD, LOOP_CTL_GET_FREE = 0x4C00, 0x4C01, 0x4C82
MNT_DETACH = 2


def sh(cmd, timeout=120, **kw):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(cmd, 124, (e.output or b"") + b" (timed out)")


def attach(img):
    """A free loop device on img: (its path, its descriptor)."""
    ctl = os.open("/dev/loop-control", os.O_RDWR)
    fd = os.open(img, os.O_RDWR)
    try:
        for _ in range(200):  # other checks take free devices at the same time
            n = fcntl.ioctl(ctl, LOOP_CTL_GET_FREE)
            dev = "/dev/loop%d" % n
            lfd = os.open(dev, os.O_RDWR)
            try:
                fcntl.ioctl(lfd, LOOP_SET_FD, fd)
                return dev, lfd
            except OSError as e:
                os.close(lfd)
                if e.errno != errno.EBUSY:
                    raise
        raise RuntimeError("no free loop device")
    finally:
        os.close(fd)
        os.close(ctl)


def detach(lfd):
    for _ in range(100):
        try:
            fcntl.ioctl(lfd, LOOP_CLR_FD)
            break
        except OSError as e:
            if e.errno != errno.EBUSY:
                raise
            time.sleep(0.02)
    os.close(lfd)


def mount(dev, mnt, fs):
    """None, or why the mount failed."""
    data = MOUNT_OPTS.get(fs, "").encode()
    if _libc.mount(dev.encode(), mnt.encode(), fs.encode(), ctypes.c_ulong(0), data) == 0:
        return None
    return "mount: " + os.strerror(ctypes.get_errno())


def umount(mnt):
    for _ in range(50):
        if _libc.umount2(mnt.encode(), 0) == 0:
            return
        if ctypes.get_errno() != errno.EBUSY:
            break
        time.sleep(0.02)
    _libc.umount2(mnt.encode(), MNT_DETACH)


# fsck.vfat's lines of a file system whose only faults are the dirty bit
# (which every cut leaves; on FAT32 it is byte 65 of the boot sector, which
# its backup then lacks) and the count of free clusters in the FSInfo
# sector, which the format itself calls a hint and Linux writes back only
# at a sync or unmount.
FAT_BENIGN = ("Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.",
              "Automatically removing dirty bit.", "Leaving filesystem unchanged.",
              "There are differences between boot sector and its backup.",
              "This is mostly harmless. Differences: (offset:original/backup)", "65:01/00",
              "Not automatically fixing this.", "Auto-correcting.")


def fat_benign(line):
    return (line in FAT_BENIGN or line.startswith(("fsck.fat ", "Free cluster summary wrong ("))
            or (" files, " in line and " clusters" in line))


def fsck(fs, img):
    """None for a sound file system, else what fsck said of it."""
    r = sh(FSCK[fs] + [img], timeout=300)
    lines = [ln.strip() for ln in r.stdout.decode(errors="replace").splitlines() if ln.strip()]
    if r.returncode == 0:
        return None
    if fs == "vfat" and r.returncode == 1 and all(fat_benign(ln) for ln in lines):
        return None
    shown = [ln for ln in lines if not (fs == "vfat" and fat_benign(ln))] or lines
    return "fsck %d: %s" % (r.returncode, " / ".join(shown[-4:])[:300])


def file_states(mnt, expected):
    """Each recording's state: before, after, marked, missing or mixed."""
    out = {}
    for name, (before, after) in expected.items():
        try:
            with open(os.path.join(mnt, name), "rb") as f:
                data = f.read()
        except OSError:
            out[name] = "missing"
            continue
        if data == after:
            out[name] = "after"
        elif data == before:
            out[name] = "before"
        elif len(data) >= 4 and int.from_bytes(data[2:4], "little", signed=True) in MARKED:
            out[name] = "marked"
        else:
            out[name] = "mixed"
    return out


def journals(mnt):
    try:
        return [n for n in os.listdir(os.path.join(mnt, "lab")) if n.startswith(".signflip-journal.")]
    except OSError:
        return []


def refused(name, said):
    """Whether the run said it would not take the file, or could not open it."""
    lines = said.decode(errors="replace").split("\n")
    return "cannot open file " + name in lines or \
        any(t in ln for ln in lines if ("<%s>" % name) in ln for t in REFUSALS)


def summary(states, names):
    kinds = sorted({states.get(n, "?") for n in names})
    return "%d %s: %s" % (len(names), ",".join(kinds), " ".join(sorted(names)[:5]))


class Part:
    """What every state of one recording is checked against."""

    def __init__(self, rec, fs, binary, scratch, fixtures):
        self.rec, self.fs, self.bin = rec, fs, binary
        self.name = os.path.basename(rec)
        self.log = blocklog.Log(os.path.join(rec, "log.img"))
        self.marks = self.log.marks_to()
        self.builder = blocklog.Builder(self.log, os.path.getsize(os.path.join(rec, "dev.img")), scratch)
        self.expected = W.expected(fixtures)
        self.phases = W.phases(self.name)
        self.reported = {}
        for k, phase in enumerate(self.phases, 1):
            if phase[0] == "run":
                with open(os.path.join(rec, "out.%d" % k), "rb") as f:
                    self.reported[k] = W.reported_converted(f.read())
        # Mounted where the recording had it: a run's log names its files
        # by their absolute paths too (the caller gives each part a mount
        # namespace of its own).
        self.mnt = "/mnt/" + self.name
        os.makedirs(self.mnt, exist_ok=True)

    def check(self, state):
        """(status, detail): ok, fail, damaged (fsck found the file system
        damaged, no recording left mixed in silence), damaged-fail, or
        refused (see LOSES_WRITES)."""
        name, base, last, dropped = state
        img = self.builder.build(base, last, frozenset(dropped))
        dev, lfd = attach(img)
        try:
            return self.judge(img, dev, self.marks[last])
        finally:
            detach(lfd)

    def judge(self, img, dev, marks):
        fs, mnt, problems = self.fs, self.mnt, []
        why = mount(dev, mnt, fs)  # 1. recovery
        if why:
            return "damaged", "unmountable: " + why
        try:
            found = file_states(mnt, self.expected)
        finally:
            umount(mnt)
        for k, reported in self.reported.items():
            lost = [n for n in reported if found.get(n) != "after"]
            if "done:%d" % k in marks and lost:
                problems.append("phase %d said converted, not so: %s" % (k, summary(found, lost)))
        damage = fsck(fs, img)  # 2. the file system's own judgement
        begun = [k for k in range(1, len(self.phases) + 1) if "start:%d" % k in marks]
        args = self.phases[(begun[-1] if begun else 1) - 1][-1]
        why = mount(dev, mnt, fs)  # 3. the next run
        if why:
            return "damaged", "%s | unmountable again: %s" % (damage, why)
        try:
            r = sh([self.bin] + args, timeout=900, cwd=mnt, stdin=subprocess.DEVNULL)
            after = file_states(mnt, self.expected)
            left = journals(mnt)
        finally:
            umount(mnt)
        said = r.stdout
        if damage:
            silent = [n for n, s in after.items() if s in ("mixed", "marked") and not refused(n, said)]
            if silent:
                return "damaged-fail", "%s | left mixed, not refused: %s" % (damage, summary(after, silent))
            return "damaged", damage
        lost = bool(problems)  # what a command that returned said converted is not so
        wrong = [n for n, s in after.items() if s not in ("before", "after")]
        statuses = W.next_statuses(self.name)
        if r.returncode not in statuses:
            problems.append("next run: status %d, not %s" % (r.returncode, " or ".join(map(str, statuses))))
        bad = [b.decode() for b in BAD if b in said and b not in W.allowed(self.name)]
        if bad:
            problems.append("next run said " + ", ".join(repr(b) for b in bad))
        if wrong:
            problems.append("after the next run " + summary(after, wrong))
        if left:
            problems.append("journals left: %s" % " ".join(left[:3]))
        if not problems:
            return "ok", ""
        lines = [ln for ln in said.decode(errors="replace").split("\n") if any(t in ln for t in REFUSALS)]
        if fs in LOSES_WRITES and not lost and not wrong and r.returncode == 2:
            # fsck finds nothing, yet the file system lost writes out of
            # order: the next run sees what does not fit and refuses it
            return "refused", "the next run refused: " + " / ".join(lines[:2])
        return "fail", " | ".join(problems) + (" | said: " + " / ".join(lines[:3]) if lines else "")
