#!/usr/bin/python3
"""Runs beside other users' journals, each timed and its peak memory taken
against the same run beside none of them. Each of those journals is read
at most once a run, keeps nothing of what cannot count for the run, and is
never removed twice over; so each case costs about what it costs without
them.

    strangers.py --signflip PROGRAM [--cases survey,huge,entries,growing]
                 [--counts 200,800] [--runs 3] [--dir PARENT] [--tiny]

survey:  --list over N marked recordings of uid 65534 (writable by all)
         and 20 journals of his, a quarter of the recordings in them: the
         time grows with N, not with N times the journals.
huge:    --list over 200 such recordings beside one journal of 400 MB of
         a third user (uid 65533).
entries: a run of uid 65533 over his own files (1, then 200) and a small
         whole one of uid 65534 (writable by all), in a sticky folder
         beside 250 journals of uid 65534 of 1,000 entries each, every
         entry naming that file.
growing: a run over 60 marked recordings of uid 65534 beside 10 journals
         of his (1,000 entries each, naming those recordings, none
         fitting), while a loop appends a byte to each and touches the
         folder.

--tiny: the survey over 20 and 80 files, one run each, and the other
cases a tenth of their size (40 MB, 25 journals).

Needs root (to give files to other users, and setpriv for "entries").
"""
import argparse
import multiprocessing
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
THIRD = 65533
MARK = 16384
GNU_TIME = "/usr/bin/time"


def marked(rec):
    """rec marked toward offset binary, its samples as they were."""
    return rec[:2] + struct.pack("<h", MARK + 2048) + rec[4:]


def own(path, uid, mode=0o666):
    os.chown(path, uid, uid)
    os.chmod(path, mode)


def shared_folder(parent, name):
    d = os.path.join(parent, name)
    os.mkdir(d)
    os.chmod(d, 0o1777)
    return d


def measure(command, cwd, expect=None):
    """Seconds and peak resident KiB of one run; its output checked for
    expect (a text and how often it must come)."""
    with tempfile.NamedTemporaryFile() as peak:
        t0 = time.monotonic()
        p = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak.name] + command, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=900)
        took = time.monotonic() - t0
        kib = int(peak.read().split()[-1])
    if expect and p.stdout.count(expect[0]) != expect[1]:
        sys.exit("%s: said %r %d times, not %d" % (" ".join(command), expect[0], p.stdout.count(expect[0]),
                                                     expect[1]))
    return took, kib


def median_of(runs, one):
    got = [one() for _ in range(runs)]
    return statistics.median(t for t, _ in got), max(k for _, k in got)


# ---- survey: the time grows with the files, not with files times journals

def survey_folder(parent, n):
    d = shared_folder(parent, "n%d" % n)
    entries = [[] for _ in range(20)]
    for i in range(n):
        rec = K.recording(0, 2048, seed=i)
        path = os.path.join(d, "s%05d.adf" % i)
        K.put(path, marked(rec))
        own(path, STRANGER)
        if i % 4 == 0:
            mine = entries[i // 4 % 20]
            e = J.entry_for(path, number=len(mine), raw=rec[:K.ADH_SIZE])
            e["prints"] = J.unit_prints(rec[K.SAMPLES_AT:])
            mine.append(e)
    for k in range(20):
        tag = 0x5EED000000000000 + k
        J.plant(d, tag, J.build(tag, time.time_ns(), entries[k]), uid=STRANGER)
    return d


def case_survey(a, parent):
    rows = []
    for n in a.counts:
        d = survey_folder(parent, n)
        rows.append((n,) + median_of(a.runs, lambda: measure(
            [a.signflip, "--list", "*.adf"], d, (b"was left half-converted by an interrupted run", n))))
        shutil.rmtree(d)
    print("survey: --list beside 20 journals of another user")
    print("%8s %10s %10s" % ("marked", "s", "KiB"))
    for n, t, kib in rows:
        print("%8d %10.3f %10d" % (n, t, kib))
    (n0, t0, _), (n1, t1, _) = min(rows), max(rows)
    print("%d files against %d: %.1f x the time for %.1f x the files" % (n1, n0, t1 / max(t0, 1e-6), n1 / n0))


def compare(title, without, beside):
    """The two runs' figures, against the targets: at most 2 x the time
    (or 10 ms more, below what a busy machine lets one tell) and below
    16 MiB."""
    (t0, k0), (t1, k1) = without, beside
    met = (t1 <= 2 * t0 or t1 - t0 <= 0.01) and k1 < 16 << 10
    print("%s\n%12s %10.3f s %8d KiB\n%12s %10.3f s %8d KiB  (%.1f x the time, %+d KiB; target 2 x, 16 MiB: %s)"
          % (title, "without", t0, k0, "beside them", t1, k1, t1 / max(t0, 1e-6), k1 - k0,
             "met" if met else "MISSED"))


# ---- huge: one journal of 400 MB of a third user

def case_huge(a, parent):
    d = shared_folder(parent, "huge")
    for i in range(200):
        path = os.path.join(d, "s%05d.adf" % i)
        K.put(path, marked(K.recording(0, 2048, seed=i)))
        own(path, STRANGER)
    run = lambda: measure([a.signflip, "--list", "*.adf"], d, (b"its journal is missing", 200))  # noqa: E731
    without = median_of(a.runs, run)
    # One entry claiming a file of 1 TiB at a name of the folder, then
    # prints records as a run writes them (a chunk's worth each) to 400 MB.
    tag = 0x5EED00000000F00D
    lenpnt = 0x7FFFFF00
    first = J.record(J.FILE, tag, J.file_payload(dict(
        number=0, volume=1, index=2, size=1 << 40, lenpnt=lenpnt, delta=2048,
        raw=K.header(0, lenpnt, seed=1), name=b"s00000.adf")))
    prints = J.record(J.PRINTS, tag, struct.pack("<IIQ", 0, J.CHUNK_UNITS, 0) + bytes(8 * J.CHUNK_UNITS))
    path = os.path.join(d, J.name_of(tag))
    with open(path, "wb") as f:
        f.write(J.head(tag, time.time_ns()) + first)
        block = prints * 64
        for _ in range((400 << 20) // a.scale // len(block)):
            f.write(block)
        f.write(J.record(J.END, tag, struct.pack("<I", 1)))
    own(path, THIRD, 0o644)
    beside = median_of(a.runs, run)
    compare("huge: --list over 200 marked files of uid %d beside a %d MB journal of uid %d"
            % (STRANGER, 400 // a.scale, THIRD), without, beside)
    shutil.rmtree(d)


# ---- entries: 250 journals of 1,000 entries, each naming a stranger's whole file

def case_entries(a, parent):
    setpriv = shutil.which("setpriv")
    if not setpriv:
        print("entries: skipped, it needs setpriv")
        return
    binary = os.path.join(parent, "bin", os.path.basename(a.signflip))
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    shutil.copyfile(a.signflip, binary)
    os.chmod(os.path.dirname(binary), 0o755)
    os.chmod(binary, 0o755)
    command = [setpriv, "--reuid=%d" % THIRD, "--regid=%d" % THIRD, "--clear-groups", binary, "-y", "-2", "*.adf"]
    small = K.recording(0, 1000, seed=3)
    mine = K.recording(0, 1000, seed=4)
    for n in (1, 200):
        d = shared_folder(parent, "entries%d" % n)

        def fresh():
            for name in os.listdir(d):
                if name.endswith(".adf"):
                    os.remove(os.path.join(d, name))
            for i in range(n):
                path = os.path.join(d, "c%03d.adf" % i)
                K.put(path, mine)
                own(path, THIRD, 0o644)
            path = os.path.join(d, "s.adf")
            K.put(path, small)
            own(path, STRANGER)

        def run():
            fresh()
            return measure(command, d, (b"100%", n + 1))

        without = median_of(a.runs, run)
        fresh()
        stranger = os.path.join(d, "s.adf")
        entries = []
        for i in range(1000):
            e = J.entry_for(stranger, number=i)
            entries.append(e)
        for k in range(250 // a.scale):
            tag = 0x5EED000100000000 + k
            J.plant(d, tag, J.build(tag, time.time_ns(), entries), uid=STRANGER)
        beside = median_of(a.runs, run)
        compare("entries: -y over %d files of uid %d and one whole file of uid %d beside %d journals of his"
                " (1,000 entries each naming it), in a sticky folder" % (n, THIRD, STRANGER, 250 // a.scale),
                without, beside)
        left = len(J.journals(d))
        if left != 250 // a.scale:
            sys.exit("entries: %d journals left of %d" % (left, 250 // a.scale))
        shutil.rmtree(d)


# ---- growing: journals that grow while the run reads them

def grow(d, names, stop):
    while not stop.is_set():
        for n in names:
            try:
                with open(os.path.join(d, n), "ab") as f:
                    f.write(b"\0")
            except OSError:
                pass
        os.utime(d)


def case_growing(a, parent):
    d = shared_folder(parent, "growing")
    names = []
    for i in range(60):
        path = os.path.join(d, "s%02d.adf" % i)
        K.put(path, marked(K.recording(0, 2048, seed=i)))
        own(path, STRANGER)
        names.append(os.path.basename(path))
    run = lambda: measure([a.signflip, "-y", "-o", "*.adf"], d, (b"its journal is missing", 60))  # noqa: E731
    without = median_of(a.runs, run)
    journals = []
    for k in range(10):
        tag = 0x5EED000200000000 + k
        entries = []
        for i in range(1000):
            e = J.entry_for(os.path.join(d, names[i % 60]), number=i)
            e["size"] += 1  # names the file, fits it not
            entries.append(e)
        J.plant(d, tag, J.build(tag, time.time_ns(), entries), uid=STRANGER)
        journals.append(J.name_of(tag))
    stop = multiprocessing.Event()
    loop = multiprocessing.Process(target=grow, args=(d, journals, stop))
    loop.start()
    try:
        beside = median_of(a.runs, run)
    finally:
        stop.set()
        loop.join()
    compare("growing: -y over 60 marked files of uid %d beside 10 journals of his that keep growing"
            % STRANGER, without, beside)
    shutil.rmtree(d)


CASES = {"survey": case_survey, "huge": case_huge, "entries": case_entries, "growing": case_growing}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--signflip", required=True, help="the program to time")
    ap.add_argument("--cases", default=",".join(CASES), help="which cases (default %(default)s)")
    ap.add_argument("--counts", default="200,800", help="survey: numbers of marked files (default %(default)s)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each, the median time shown")
    ap.add_argument("--dir", default=None, help="where the folders go")
    ap.add_argument("--tiny", action="store_true", help="small fixtures, one run each")
    a = ap.parse_args()
    a.scale = 10 if a.tiny else 1
    if a.tiny:
        a.counts, a.runs = "20,80", 1
    a.signflip = os.path.abspath(a.signflip)
    a.counts = [int(c) for c in a.counts.split(",")]
    if os.geteuid() != 0:
        print("strangers.py: skipped, it needs root to give files to uid %d" % STRANGER)
        return
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit("strangers.py: needs GNU time (%s) to take peak memory" % GNU_TIME)
    parent = tempfile.mkdtemp(prefix="strangers.", dir=a.dir)
    os.chmod(parent, 0o755)
    try:
        for name in a.cases.split(","):
            CASES[name](a, parent)
    finally:
        shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    main()
