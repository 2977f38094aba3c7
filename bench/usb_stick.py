#!/usr/bin/env python3
"""signflip on a USB stick's speed: a guest (tests/realfs/) whose one disk
QEMU throttles as a stick is (20 MB/s write, 30 MB/s read, 300 operations
a second), formatted vfat, the recordings copied onto it, then, with the
page cache dropped before every run (a stick just plugged in):

    signflip -y        its default --jobs (one a CPU of the guest, at most 8)
    signflip -y --jobs=1
    ordered_floor      bench/ordered_floor on as many threads as the default

over 200 recordings of 1 MiB and over one of 256 MiB, medians of --runs
runs (each run converts the files, the next one back). It prints the table
and writes it to --out (default build/bench/usb-stick.txt). The default
must not take more than 5% longer than --jobs=1: the status is 1 if it
does.

    bash bench/usb_stick.sh [--runs N] [--cpus N] [--out FILE]

builds what it needs (release binaries in build/bench, the guest in
build/realfs/guest) and runs this script.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REALFS = os.path.join(os.path.dirname(HERE), "tests", "realfs")
THROTTLE = "throttling.bps-write=20000000,throttling.bps-read=30000000,throttling.iops-total=300"
STICK = "/mnt/stick"
SETS = {"many": (200, (1 << 20) - 512), "big": (1, (256 << 20) - 512)}  # files, bytes of samples
LIMIT = 1.05


def sh(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(cmd), r.returncode, r.stdout[-500:]))
    return r


def contenders(binary, cpus):
    default_jobs = min(cpus, 8)
    return [("signflip -y", lambda files: [os.path.join(binary, "signflip"), "-y"] + files),
            ("signflip -y --jobs=1", lambda files: [os.path.join(binary, "signflip"), "-y", "--jobs=1"] + files),
            ("ordered_floor %d threads" % default_jobs,
             lambda files: [os.path.join(binary, "ordered_floor"), str(default_jobs)] + files)]


def guest_main(a):
    """In the guest: the stick made, the recordings put on it, the runs."""
    sh(["mkfs.vfat", "-F", "32", "/dev/vda"])
    os.makedirs(STICK, exist_ok=True)
    sh(["mount", "-t", "vfat", "/dev/vda", STICK])
    t = time.time()
    for name in SETS:
        shutil.copytree(os.path.join(a.fixtures, name), os.path.join(STICK, name))
    sh(["sync"])
    print("usb stick: recordings copied onto it in %.0fs" % (time.time() - t), flush=True)
    cpus = os.cpu_count()
    rows = []
    for name, (count, _) in SETS.items():
        files = sorted(os.path.join(STICK, name, f) for f in os.listdir(os.path.join(STICK, name)))
        times = {}
        for run in range(a.runs):
            cs = contenders(a.bin, cpus)
            cs = cs[run % len(cs):] + cs[:run % len(cs)]  # each in turn first
            for label, cmd in cs:
                sh(["sync"])
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("3\n")
                t0 = time.time()
                sh(cmd(files), stdin=subprocess.DEVNULL)
                times.setdefault(label, []).append(time.time() - t0)
        mb = sum(os.path.getsize(f) for f in files) / 1e6
        for label, _ in contenders(a.bin, cpus):
            med = statistics.median(times[label])
            rows.append((name, count, mb, label, med, times[label]))
    out = ["USB stick (QEMU throttling: %s), vfat, %d CPUs in the guest, page cache dropped before each run, "
           "medians of %d" % (THROTTLE, cpus, a.runs),
           "%-20s %-24s %9s %8s  %s" % ("recordings", "contender", "median s", "MB/s", "runs")]
    failed = False
    for name, count, mb, label, med, ts in rows:
        what = "%d x %s" % (count, "1 MiB" if name == "many" else "256 MiB")
        out.append("%-20s %-24s %9.1f %8.1f  %s" % (what, label, med, mb / med, " ".join("%.1f" % t for t in ts)))
    for name in SETS:
        d = [r[4] for r in rows if r[0] == name and r[3] == "signflip -y"][0]
        one = [r[4] for r in rows if r[0] == name and r[3] == "signflip -y --jobs=1"][0]
        ok = d <= LIMIT * one
        failed |= not ok
        out.append("%s: the default takes %.2f x --jobs=1 (at most %.2f): %s" % (name, d / one, LIMIT,
                                                                                   "ok" if ok else "too slow"))
    print("\n".join(out), flush=True)
    sh(["umount", STICK])
    return 1 if failed else 0


def host_main(a):
    work = tempfile.mkdtemp(prefix="usb_stick.", dir=a.dir)
    try:
        fixtures = os.path.join(work, "fixtures")
        for name, (count, samples) in SETS.items():
            os.makedirs(os.path.join(fixtures, name))
            first = os.path.join(fixtures, name, "r000.adf")
            sh([os.path.join(a.bin, "mkadf"), first, str(samples // 2)])
            for k in range(1, count):
                shutil.copyfile(first, os.path.join(fixtures, name, "r%03d.adf" % k))
        stick = os.path.join(work, "stick.img")
        with open(stick, "wb") as f:
            f.truncate(1 << 30)
        job = os.path.join(work, "job")
        os.makedirs(job)
        with open(os.path.join(job, "job.sh"), "w") as f:
            f.write("exec python3 %s --in-guest --bin %s --fixtures %s --runs %d\n" % (
                os.path.abspath(__file__), os.path.abspath(a.bin), fixtures, a.runs))
        env = dict(os.environ, VM_MODULES="vfat", VM_CPUS=str(a.cpus), VM_MEM="3G", VM_THROTTLE=THROTTLE,
                   VM_TIMEOUT="7200")
        r = subprocess.run(["bash", os.path.join(REALFS, "vm.sh"), a.guest, job, stick], env=env)
        text = open(os.path.join(job, "job.log")).read() if os.path.exists(os.path.join(job, "job.log")) else ""
        sys.stdout.write(text)
        os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
        with open(a.out, "w") as f:
            f.write(text)
        return r.returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default="build/bench", help="signflip, mkadf and ordered_floor")
    p.add_argument("--guest", default="build/realfs/guest")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cpus", type=int, default=8, help="CPUs of the guest")
    p.add_argument("--dir", default=None, help="a folder for the stick's image and the recordings")
    p.add_argument("--out", default="build/bench/usb-stick.txt")
    p.add_argument("--fixtures", help=argparse.SUPPRESS)
    p.add_argument("--in-guest", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    sys.exit(guest_main(a) if a.in_guest else host_main(a))


if __name__ == "__main__":
    main()
