#!/usr/bin/env python3
"""Shared lab storage: one NFS export mounted twice in one guest (two
mount points, `nosharecache`, so that each has its own cache and opens
files as a second machine would), with signflip run on both at once.

    nfs.py --bin SIGNFLIP --mkadf MKADF --guest GUEST --out DIR

boots the guest (Debian's kernel: its NFS server and client, the programs
of nfs-kernel-server and nfs-common that guest.sh unpacked), which exports
a tmpfs over NFS 4.2 to itself (the loopback interface only) and checks:
  lock   a run on one mount holds its file against a run on the other:
         that one says "<file> is in use by another program, not
         processing" (status 2), converts nothing, and the file ends
         converted once;
  kill   a batch killed with kill -9 on one mount mid-conversion is
         recovered by the same command on the other: status 0, every file
         exactly converted, nothing "missing" or "cannot be restored";
  list   `--list` on one mount while the other converts ends by itself,
         says of each file only what it may (its coding, or in use), and
         the conversion ends as if alone (status 0, every file converted).
The reference of "exactly converted" is mkadf --offset: the same sine in
offset binary. Its status is 1 if a check failed.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVED = "/srv/lab"      # the exported tmpfs, in the guest
MOUNTS = ("/mnt/a", "/mnt/b")


def sh(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def must(cmd):
    r = sh(cmd)
    if r.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(cmd), r.returncode, r.stdout.decode(errors="replace")))
    return r


def serve(guest):
    """nfsd started (its grace period runs while the recordings are made)."""
    must(["cp", "-a", os.path.join(guest, "nfs", "usr") + "/.", "/usr/"])
    must(["mount", "-t", "nfsd", "nfsd", "/proc/fs/nfsd"])
    for knob in ("nfsv4gracetime", "nfsv4leasetime"):  # the shortest the kernel takes
        with open("/proc/fs/nfsd/" + knob, "w") as f:
            f.write("10\n")
    for d in (SERVED, "/var/lib/nfs/v4recovery") + MOUNTS:
        os.makedirs(d, exist_ok=True)
    must(["mount", "-t", "tmpfs", "-o", "size=800m", "tmpfs", SERVED])
    for f in ("/var/lib/nfs/etab", "/var/lib/nfs/rmtab"):
        open(f, "a").close()
    open("/etc/exports", "w").close()
    must(["exportfs", "-i", "-o", "rw,sync,no_subtree_check,no_root_squash,insecure,fsid=0", "127.0.0.1:" + SERVED])
    mountd = subprocess.Popen(["rpc.mountd", "-N", "3", "-F"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    must(["rpc.nfsd", "-N", "3", "4"])
    return mountd


def mount_twice():
    for m in MOUNTS:
        must(["mount", "-t", "nfs4", "-o", "vers=4.2,nosharecache", "127.0.0.1:/", m])


def make(folder, names, words, mkadf):
    """Recordings in the served tmpfs, and their converted references: one
    made by mkadf (whose sine is slow to compute under emulation), the
    others copies of it."""
    os.makedirs(os.path.join(SERVED, folder))
    os.makedirs(os.path.join("/tmp/ref", folder))
    for top, offset in ((SERVED, []), ("/tmp/ref", ["--offset"])):
        first = os.path.join(top, folder, names[0])
        must([mkadf] + offset + [first, str(words)])
        for name in names[1:]:
            shutil.copyfile(first, os.path.join(top, folder, name))


def converted(folder):
    """The files of folder that are not exactly converted."""
    wrong = []
    for ref in sorted(glob.glob(os.path.join("/tmp/ref", folder, "*.adf"))):
        with open(ref, "rb") as a, open(os.path.join(SERVED, folder, os.path.basename(ref)), "rb") as b:
            if a.read() != b.read():
                wrong.append(os.path.basename(ref))
    return wrong


def journal_in(folder):
    """Whether a batch's journal is in place (its conversion under way)."""
    return any(not n.endswith(".tmp") for n in os.listdir(os.path.join(SERVED, folder))
               if n.startswith(".signflip-journal."))


def start(binary, args, out):
    return subprocess.Popen([binary] + args, stdout=open(out, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def wait_for_journal(p, folder):
    while p.poll() is None and not journal_in(folder):
        time.sleep(0.01)
    return p.poll() is None


def check_lock(binary):
    """Run A on mount a holds big.adf; run B on mount b meanwhile."""
    problems, tried = [], []
    for attempt in range(3):  # until B came while A held the file
        name = "big%d.adf" % attempt
        tried.append(name)
        a = start(binary, ["-y", "-2", os.path.join(MOUNTS[0], "lock", name)], "/tmp/lock.a")
        held = wait_for_journal(a, "lock")
        b = sh([binary, "-y", "-2", os.path.join(MOUNTS[1], "lock", name)], stdin=subprocess.DEVNULL)
        a.wait()
        said_a = open("/tmp/lock.a", "rb").read()
        in_use = b"<%s/lock/%s> is in use by another program, not processing" % (MOUNTS[1].encode(), name.encode())
        if a.returncode != 0 or not said_a.endswith(b"\r100%"):
            problems.append("%s: the first run ended with status %d: %r" % (name, a.returncode, said_a[-200:]))
        if b"converting" in b.stdout:
            problems.append("%s: the second run converted it too: %r" % (name, b.stdout[-300:]))
        if in_use in b.stdout and b.returncode != 2:
            problems.append("%s: in use, but status %d" % (name, b.returncode))
        if held and in_use in b.stdout:
            break
    else:
        problems.append("no attempt found the file in use: %r" % b.stdout[-300:])
    wrong = [n for n in converted("lock") if n in tried]
    if wrong:
        problems.append("not exactly converted: %s" % " ".join(wrong))
    return "lock", problems, "the other mount's run said: %s (attempt %d)" % (
        "in use" if not problems else "?", attempt + 1)


def check_kill(binary):
    problems = []
    a = start(binary, ["-y", "-2", os.path.join(MOUNTS[0], "kill", "*.adf")], "/tmp/kill.a")
    wait_for_journal(a, "kill")
    while a.poll() is None and b"\nconverting <" not in open("/tmp/kill.a", "rb").read():
        time.sleep(0.005)  # its samples are being rewritten
    a.kill()
    a.wait()
    said_a = open("/tmp/kill.a", "rb").read()
    b = sh([binary, "-y", "-2", os.path.join(MOUNTS[1], "kill", "*.adf")], stdin=subprocess.DEVNULL)
    restored = len(re.findall(rb"was left half-converted by an interrupted run; restored", b.stdout))
    if b.returncode != 0:
        problems.append("the run on the other mount ended with status %d: %r" % (b.returncode, b.stdout[-400:]))
    for bad in (b"journal is missing", b"cannot be restored", b"in use by another program", b"not in its folder"):
        if bad in b.stdout:
            problems.append("the run on the other mount said %r" % bad)
    wrong = converted("kill")
    if wrong:
        problems.append("not exactly converted: %s" % " ".join(wrong))
    done_a = said_a.count(b"\r100%")
    return "kill", problems, "killed after %d of 40 files said 100%%; the other mount's run restored %d" % (done_a, restored)


LISTED = re.compile(rb"^<[^>]*> (is 2s complement, \d+ words|is offset binary, \d+ words"
                    rb"|is in use by another program, not processing)$")


def check_list(binary):
    problems = []
    a = start(binary, ["-y", "-2", os.path.join(MOUNTS[0], "list", "*.adf")], "/tmp/list.a")
    during = wait_for_journal(a, "list")
    try:
        b = sh([binary, "--list", os.path.join(MOUNTS[1], "list", "*.adf")], stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        problems.append("--list did not end within 120 s")
        b = None
    a.wait()
    said_a = open("/tmp/list.a", "rb").read()
    if a.returncode != 0 or said_a.count(b"\r100%") != 40:
        problems.append("the conversion ended with status %d, %d files at 100%%" % (a.returncode, said_a.count(b"\r100%")))
    kinds = {}
    if b is not None:
        lines = [ln for ln in b.stdout.split(b"\n") if ln.startswith(b"<")]
        odd = [ln for ln in lines if not LISTED.match(ln)]
        if odd or len(lines) != 40:
            problems.append("--list said %d lines, %d of another kind: %r" % (len(lines), len(odd), odd[:3]))
        for ln in lines:
            kind = ln.split(b"> ", 1)[1].split(b",")[0].decode()
            kinds[kind] = kinds.get(kind, 0) + 1
    wrong = converted("list")
    if wrong:
        problems.append("not exactly converted: %s" % " ".join(wrong))
    return "list", problems, "--list %s the conversion: %s" % ("during" if during else "after",
                                                              ", ".join("%d %s" % (v, k) for k, v in kinds.items()))


def guest_main(a):
    t0 = time.time()
    mountd = serve(a.guest)
    try:
        make("lock", ["big%d.adf" % k for k in range(3)], 8 << 20, a.mkadf)  # 16 MiB each
        make("kill", ["k%02d.adf" % k for k in range(40)], 1 << 19, a.mkadf)  # 1 MiB each
        make("list", ["l%02d.adf" % k for k in range(40)], 1 << 19, a.mkadf)
        mount_twice()
        t1 = time.time()
        failed = 0
        for check in (check_lock, check_kill, check_list):
            t = time.time()
            name, problems, note = check(a.bin)
            failed += bool(problems)
            print("nfs %s: %s (%.1fs); %s" % (name, "failed: " + "; ".join(problems) if problems else "ok",
                                             time.time() - t, note), flush=True)
        print("nfs: served and mounted in %.1fs, checked in %.1fs" % (t1 - t0, time.time() - t1))
        for m in MOUNTS:
            sh(["umount", m])
        return 1 if failed else 0
    finally:
        mountd.terminate()
        mountd.wait()


def host_main(a):
    job = os.path.abspath(a.out)
    os.makedirs(job, exist_ok=True)
    with open(os.path.join(job, "job.sh"), "w") as f:
        f.write("exec python3 %s --in-guest --bin %s --mkadf %s --guest %s --out %s\n" % tuple(
            map(os.path.abspath, (__file__, a.bin, a.mkadf, a.guest, job))))
    env = dict(os.environ, VM_MODULES="nfs", VM_TIMEOUT=str(a.timeout))
    r = sh(["bash", os.path.join(HERE, "vm.sh"), a.guest, job], env=env)
    log = os.path.join(job, "job.log")
    sys.stdout.write(open(log).read() if os.path.exists(log) else r.stdout.decode(errors="replace"))
    return 0 if r.returncode == 0 else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--mkadf", required=True)
    p.add_argument("--guest", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--timeout", type=int, default=600)
    p.add_argument("--in-guest", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    sys.exit(guest_main(a) if a.in_guest else host_main(a))


if __name__ == "__main__":
    main()
