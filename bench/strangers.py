#!/usr/bin/python3
"""A survey beside another user's journals: --list over a shared folder
(mode 1777) holding N of that user's marked recordings (uid 65534, writable
by all) and 20 journals of his, a quarter of the recordings in them. Each
journal is read once, not once for each marked file, so the time grows
with N and not with N times the journals.

    strangers.py --signflip PROGRAM [--counts 200,800] [--runs 3] [--dir PARENT]

Needs root (to give the files and journals to uid 65534). Prints the
median time of each count and the ratio of the largest to the smallest.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402

STRANGER = 65534
JOURNALS = 20
MARK = 16384


def make_folder(parent, n):
    d = os.path.join(parent, "n%d" % n)
    os.mkdir(d)
    os.chmod(d, 0o1777)
    entries = [[] for _ in range(JOURNALS)]
    for i in range(n):
        rec = K.recording(0, 2048, seed=i)
        path = os.path.join(d, "s%05d.adf" % i)
        with open(path, "wb") as f:  # marked toward offset binary, samples as they were
            f.write(rec[:2] + struct.pack("<h", MARK + 2048) + rec[4:])
        os.chown(path, STRANGER, STRANGER)
        os.chmod(path, 0o666)
        if i % 4 == 0:
            mine = entries[i // 4 % JOURNALS]
            e = J.entry_for(path, number=len(mine), raw=rec[:K.ADH_SIZE])
            e["prints"] = J.unit_prints(rec[K.SAMPLES_AT:])
            mine.append(e)
    for k in range(JOURNALS):
        tag = 0x5EED000000000000 + k
        J.plant(d, tag, J.build(tag, time.time_ns(), entries[k]), uid=STRANGER)
    return d


def timed(signflip, d, n):
    t0 = time.monotonic()
    p = subprocess.run([signflip, "--list", "*.adf"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=600)
    took = time.monotonic() - t0
    said = p.stdout.count(b"was left half-converted by an interrupted run")
    if said != n:
        sys.exit("--list over %d marked files said %d of them" % (n, said))
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--signflip", required=True, help="the program to time")
    ap.add_argument("--counts", default="200,800", help="numbers of marked files (default %(default)s)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each, the median shown")
    ap.add_argument("--dir", default=None, help="where the folders go")
    a = ap.parse_args()
    a.signflip = os.path.abspath(a.signflip)
    if os.geteuid() != 0:
        print("strangers.py: skipped, it needs root to give files to uid %d" % STRANGER)
        return
    parent = tempfile.mkdtemp(prefix="strangers.", dir=a.dir)
    os.chmod(parent, 0o755)
    rows = []
    try:
        for n in [int(c) for c in a.counts.split(",")]:
            d = make_folder(parent, n)
            rows.append((n, statistics.median(timed(a.signflip, d, n) for _ in range(a.runs))))
            shutil.rmtree(d)
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    print("--list beside %d journals of another user" % JOURNALS)
    print("%8s %10s" % ("marked", "--list s"))
    for n, t in rows:
        print("%8d %10.3f" % (n, t))
    (n0, t0), (n1, t1) = min(rows), max(rows)
    print("%d files against %d: %.1f x the time for %.1f x the files" % (n1, n0, t1 / max(t0, 1e-6), n1 / n0))


if __name__ == "__main__":
    main()
