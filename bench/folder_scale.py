#!/usr/bin/python3
"""How a run's time grows with the size of one folder: --list and -y over
N small recordings in one directory, for each N given, and the ratio of
each time to that of the smallest N against the ratio of the counts.
A run that is linear in the folder's size shows ratios close to the counts'.

    folder_scale.py --signflip PROGRAM [--counts 5000,20000,10000,100000]
                    [--dir PARENT] [--timeout SECONDS] [--journal]

Each count gets a folder of its own under PARENT (default: tempfile's, from
$TMPDIR or /tmp), holding N recordings of 10 words; with --journal also one
journal of files long gone, which every run reads. The -y run converts them
all (-2), so it also pays for the flushes. A run that takes longer than
--timeout is killed and shown as such ("> T"). The table goes to standard
output.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402


def make_folder(parent, n, journal):
    d = os.path.join(parent, "n%d" % n)
    os.mkdir(d)
    rec = K.recording(0, 10, seed=3)
    for i in range(n):
        with open(os.path.join(d, "f%07d.adf" % i), "wb") as f:
            f.write(rec)
    if journal:
        tag = 0x0123456789ABCDEF
        J.plant(d, tag, J.build(tag, time.time_ns(), [dict(
            number=0, volume=1, index=2, size=len(rec), lenpnt=10, delta=2048, raw=rec[:98],
            name=b"gone.adf", prints=[1])]))
    return d, rec


def timed(cmd, cwd, timeout):
    t0 = time.monotonic()
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, b""
    return time.monotonic() - t0, p.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--signflip", required=True, help="the program to time")
    ap.add_argument("--counts", default="5000,20000,10000,100000",
                    help="numbers of files, comma-separated (default %(default)s)")
    ap.add_argument("--dir", default=None, help="where the folders go")
    ap.add_argument("--timeout", type=float, default=300, help="seconds before a run is killed")
    ap.add_argument("--journal", action="store_true", help="put a journal of gone files in each folder")
    a = ap.parse_args()
    counts = [int(c) for c in a.counts.split(",")]
    parent = tempfile.mkdtemp(prefix="folder_scale.", dir=a.dir)
    rows = []
    try:
        for n in counts:
            d, rec = make_folder(parent, n, a.journal)
            listing, out = timed([a.signflip, "--list", "*.adf"], d, a.timeout)
            if listing is not None and out.count(b" words") != n:
                sys.exit("--list over %d files said %d of them" % (n, out.count(b" words")))
            converting, _ = timed([a.signflip, "-2", "-y", "*.adf"], d, a.timeout)
            if converting is not None:
                with open(os.path.join(d, "f%07d.adf" % (n - 1)), "rb") as f:
                    if struct.unpack_from("<h", f.read(4), 2)[0] != 2048:
                        sys.exit("-y over %d files did not convert the last" % n)
            rows.append((n, listing, converting))
            shutil.rmtree(d)
            print("%8d files: --list %s, -y %s" % (n, show(listing, a.timeout), show(converting, a.timeout)),
                  file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    base = min(rows, key=lambda r: r[0])
    print("%8s %10s %10s %8s %8s %8s" % ("files", "--list s", "-y s", "count x", "list x", "-y x"))
    for n, listing, converting in rows:
        print("%8d %10s %10s %8.1f %8s %8s" % (n, show(listing, a.timeout), show(converting, a.timeout),
                                               n / base[0], ratio(listing, base[1]), ratio(converting, base[2])))


def show(t, timeout):
    return "> %g" % timeout if t is None else "%.3f" % t


def ratio(t, t0):
    return "-" if t is None or not t0 else "%.1f" % (t / t0)


if __name__ == "__main__":
    main()
