#!/usr/bin/python3
"""The benchmark: signflip against durable I/O floors, and a numpy script.

Run by bench/run.sh, which builds the release binaries first:

    bench.py --bin BUILD_DIR [--tiny] [--cold] [--runs N] [--warmup N]
             [--dir PARENT] [--out FILE] [--signflip PROGRAM] [--keep]

In one run it measures, each figure the median of --runs runs after
--warmup runs that are not counted, on files in the page cache, every
contender flushing its writes to the disk before it ends. N, the threads
of the threaded floor, is min(cores, 8), the cores being the CPUs this
process may use; signflip runs with its default --jobs (the same number):
  1. one recording of 512 MiB (256 Mi words): signflip -y, and with a
     record (--log=, its line and the hash of the file's content), the floor
     (dd rewriting the sample area in place, bs=1M conv=notrunc,fsync, no
     arithmetic), rewrite_floor on N threads (pread, add 2048 to each word,
     pwrite, 1 MiB chunks shared among the threads, one syncfs at the end)
     and numpy_flip.py;
  2. 10,000 recordings of 64 KiB in one directory: signflip -y once with the
     pattern 'DIR/*.adf' (and once with a record, as in 1), syncfloor once
     with the 10,000 paths (file by file: open, read the sample area, write
     it back, fdatasync, close), rewrite_floor on N threads with the 10,000
     paths (for information: it
     keeps no order of flushes), ordered_floor on N threads with them
     (batches of 1,000 files: a journal of 2% of the batch's bytes made
     durable, then every mark, every sample, every header, one syncfs after
     each, the journal removed) and numpy_flip.py once with the 10,000 paths;
  3. 100,000 recordings of 4 KiB in one directory against 10,000 of them in
     another: signflip -y and signflip --list over each ('DIR/*.adf'), and
     over the 100,000 headfloor (list the folder; open each file, read its
     98 header bytes, close) and ordered_floor on N threads (batches of
     1,000);
  4. the peak resident memory of signflip (GNU time's %M) with --jobs=1 and
     with --jobs=8, for a 1 MiB and the 512 MiB recording and for the run
     over the 10,000 recordings of 64 KiB;
  5. the largest journal signflip writes beside the recordings, watched
     from outside (inotify) during one more conversion of the 512 MiB
     recording and one of the 10,000, against the recordings that changed
     while it existed;
  6. where signflip --help mentions --check, before all the rest (while
     every file's samples still fit its header): over the 512 MiB recording
     and over the 10,000 of 64 KiB, signflip --list --check against
     pread_floor on N threads (pread every byte, 1 MiB chunks shared among
     the threads, nothing written), and signflip -y --check against
     signflip -y; and the peak memory of -y --check as in 4. Without
     --check these rows say so and are skipped.
--cold measures instead, as root, with the page cache synced and dropped
(echo 3 > /proc/sys/vm/drop_caches) before every run (warm-up runs too),
after the files' state is read for the check: signflip -y, ordered_floor
and rewrite_floor over the 512 MiB recording and over the 10,000 of 64
KiB, medians of 7 runs unless --runs; its table goes to BIN/results-cold.txt
unless --out. Without root, or where the cache cannot be dropped, it says
why and exits with status 1 before making any fixture.
The contenders take turns within each round, each round starting with the
next one. The 10,000 recordings of 4 KiB are timed first; a run over the
100,000 is then stopped once it is surely past its target (-y at twice,
--list at once its target), reported as cut, and not run again: a survey
that grows with the square of the files would otherwise take hours. signflip gets -2 or -o by the coding the files have, so every run
converts; after every run the headers and some sample words are checked
(of the 4 KiB recordings, every tenth file).
The fixtures must be on a real disk (not tmpfs, where a flush costs
nothing): the table names their file system.
--tiny runs everything at 1 MiB, 20 files and 200 and 20 files of 4 KiB,
once, so that CI can keep it working; its timings mean nothing and its
targets are not judged.
"""
import argparse
import ctypes
import os
import platform
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "numpy_flip.py")
PYTHON = "/usr/bin/python3"
GNU_TIME = "/usr/bin/time"
SAMPLES_AT = 512
MIB = 1 << 20

# dd's in-place rewrite of the sample area: the same bytes, no arithmetic,
# fsync before it ends.
DD_ARGS = ["bs=1M", "conv=notrunc,fsync", "iflag=skip_bytes", "oflag=seek_bytes",
           f"skip={SAMPLES_AT}", f"seek={SAMPLES_AT}", "status=none"]

# What signflip leaves beside a recording while it converts it.
JOURNAL_PREFIX = ".signflip-journal."
# A journal may take this share of the recordings it serves, plus a block.
# A journal may take this share of the recordings it serves, for each of
# them its name and some bytes more, plus a block.
JOURNAL_SHARE, JOURNAL_PER_FILE, JOURNAL_SLACK = 0.02, 512, 4096
# Peak memory by --jobs.
MEMORY_LIMIT_KIB = {1: 8192, 8: 16384}
# The threads of the threaded floor: the cores, at most this many.
MOST_THREADS = 8
# Targets: signflip against the threaded floor; the 4 KiB sets, the large
# against the small (ten times the files); --list against headfloor.
THREADED_ONE, FLAT_GROWTH, LIST_FLOOR = 1.1, 12.0, 2.0
# signflip -y against the ordered floor: the 10,000 files of 64 KiB, the
# 100,000 of 4 KiB, and the 512 MiB file and the 10,000 with the page cache
# dropped before each run. (signflip/rewrite_floor over the 10,000 is shown
# for information: that floor keeps no order of flushes.)
ORDERED_MANY, ORDERED_FLAT, ORDERED_COLD = 1.15, 1.5, 1.15
# The ordered floor's batches: files of one folder, at most this many.
ORDERED_BATCH = 1000
# --check: --list --check against the read floor, -y --check against -y.
CHECK_FLOOR, CHECK_COST = 1.2, 1.05
# Where --cold drops the page cache, and its runs unless --runs.
DROP_CACHES = "/proc/sys/vm/drop_caches"
COLD_RUNS = 7

FULL = dict(big_words=256 * MIB, small_files=10000, small_words=32 * 1024,
            mem_words=MIB // 2, flat_many=100000, flat_few=10000, runs=5, warmup=1)
TINY = dict(big_words=MIB // 2, small_files=20, small_words=32 * 1024,
            mem_words=MIB // 2, flat_many=200, flat_few=20, runs=1, warmup=1)
# A recording of 4 KiB: the header block and 1792 words.
FLAT_WORDS = (4096 - SAMPLES_AT) // 2
FLAT_PROBE_EVERY = 10


class Failure(Exception):
    pass


class Cut(Exception):
    """A run stopped at its time limit: already far past its target."""

    def __init__(self, limit):
        super().__init__(f"cut at {limit:.1f} s")
        self.limit = limit


def run(cmd, cwd=None, limit=None):
    """Runs cmd with its output thrown away; returns the seconds it took.
    Past limit seconds the run is killed and Cut raised."""
    start = time.perf_counter()
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=limit)
    except subprocess.TimeoutExpired:
        raise Cut(limit)
    took = time.perf_counter() - start
    if p.returncode != 0:
        raise Failure(f"{' '.join(cmd[:4])} ... exited with {p.returncode}: "
                      f"{p.stderr.decode(errors='replace').strip()}")
    return took


# ---- the journal, watched from outside the program

IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8
IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x40, 0x80, 0x100, 0x200
IN_Q_OVERFLOW = 0x4000
WATCH_MASK = (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
              IN_CREATE | IN_DELETE)
EVENT = struct.Struct("iIII")  # struct inotify_event without its name


def inotify_watch(folder):
    """A non-blocking inotify descriptor watching folder."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    if libc.inotify_add_watch(fd, os.fsencode(folder), WATCH_MASK) < 0:
        err = ctypes.get_errno()
        os.close(fd)
        raise OSError(err, f"inotify_add_watch {folder}")
    return fd


def inotify_events(fd):
    """(mask, cookie, name) of every event queued now."""
    out = []
    while True:
        try:
            buf = os.read(fd, 1 << 16)
        except BlockingIOError:
            return out
        at = 0
        while at < len(buf):
            _, mask, cookie, n = EVENT.unpack_from(buf, at)
            name = buf[at + EVENT.size:at + EVENT.size + n].rstrip(b"\0")
            out.append((mask, cookie, os.fsdecode(name)))
            at += EVENT.size + n


# The watch's state, a dict: folder; held, journal name -> our descriptor
# of it (which keeps its size readable after the program removes it);
# moving, the cookie of a journal renamed and not yet seen arriving;
# episode, the stretch of time in which at least one journal exists, as
# dict(largest, journals (inodes measured), missed (names never opened),
# changed (other names written meanwhile)); episodes, the finished ones.

def journal_size(w, fd):
    w["episode"]["largest"] = max(w["episode"]["largest"], os.fstat(fd).st_size)


def journal_gone(w, name):
    fd = w["held"].pop(name, None)
    if fd is not None:
        journal_size(w, fd)
        os.close(fd)
    if not w["held"] and w["episode"] is not None:
        w["episodes"].append(w["episode"])
        w["episode"] = None


def journal_here(w, name, fresh):
    """A journal name created, renamed here (fresh) or written to."""
    if w["episode"] is None:
        w["episode"] = dict(largest=0, journals=set(), missed=set(), changed=set())
    if fresh and name in w["held"]:
        os.close(w["held"].pop(name))
    if name not in w["held"]:
        try:
            w["held"][name] = os.open(os.path.join(w["folder"], name),
                                      os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            w["episode"]["missed"].add(name)
            return
        w["episode"]["journals"].add(os.fstat(w["held"][name]).st_ino)
        w["episode"]["missed"].discard(name)
    journal_size(w, w["held"][name])


def journal_event(w, mask, cookie, name):
    """Follows one event of the folder."""
    if mask & IN_Q_OVERFLOW:
        w["overflow"] = True
    if w["moving"] is not None and not (mask & IN_MOVED_TO and cookie == w["moving"][0]):
        journal_gone(w, w["moving"][1])  # renamed out of sight
        w["moving"] = None
    if not name:
        return
    if not name.startswith(JOURNAL_PREFIX):
        if w["episode"] is not None and mask & IN_MODIFY:
            w["episode"]["changed"].add(name)
        return
    if mask & IN_MOVED_FROM:
        w["moving"] = (cookie, name)
    elif mask & IN_MOVED_TO and w["moving"] is not None:
        # A rename between journal names: the same journal goes on.
        fd = w["held"].pop(w["moving"][1], None)
        if fd is not None:
            if name in w["held"]:
                os.close(w["held"].pop(name))  # replaced by the rename
            w["held"][name] = fd
        w["moving"] = None
        journal_here(w, name, False)
    elif mask & IN_DELETE:
        journal_gone(w, name)
    else:
        journal_here(w, name, bool(mask & (IN_CREATE | IN_MOVED_TO)))


def watch_journals(cmd, ifd, folder, errfile):
    """Runs cmd while ifd watches folder for journals; closes ifd. Returns
    the episodes (see above) and whether the event queue overflowed."""
    w = dict(folder=folder, held={}, moving=None, episode=None, episodes=[], overflow=False)
    try:
        poller = select.poll()
        poller.register(ifd, select.POLLIN)
        with open(errfile, "wb") as err:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        while True:
            done = proc.poll() is not None
            poller.poll(0 if done else 1)
            events = inotify_events(ifd)
            for mask, cookie, name in events:
                journal_event(w, mask, cookie, name)
            for fd in w["held"].values():  # growth that raised no event
                journal_size(w, fd)
            if done and not events:
                break
        if w["moving"] is not None:
            journal_gone(w, w["moving"][1])
    finally:
        for fd in w["held"].values():
            os.close(fd)
        os.close(ifd)
    if proc.returncode != 0:
        with open(errfile, "rb") as f:
            text = f.read().decode(errors="replace").strip()
        raise Failure(f"{' '.join(cmd[:4])} ... exited with {proc.returncode}: {text}")
    left = sorted(e.name for e in os.scandir(folder) if e.name.startswith(JOURNAL_PREFIX))
    if left:
        raise Failure(f"journal left behind after a complete run: {os.path.join(folder, left[0])}")
    if w["episode"] is not None:
        w["episodes"].append(w["episode"])
    return w["episodes"], w["overflow"]


def judge_journal(episodes, overflow, folder):
    """The episode whose largest journal comes closest to its limit, as
    (journal bytes, limit, recordings, their bytes, journals measured,
    journals gone before their size could be read), or a text saying why
    there is none."""
    if overflow:
        return "event queue overflowed"
    if not episodes:
        return "no journal seen"
    missed = sum(len(ep["missed"]) for ep in episodes)
    worst = None
    for ep in episodes:
        if not ep["journals"]:
            continue
        here = [n for n in ep["changed"] if os.path.exists(os.path.join(folder, n))]
        recs = sum(os.stat(os.path.join(folder, n)).st_size for n in here)
        limit = (sum(os.stat(os.path.join(folder, n)).st_size // 50 + len(os.fsencode(n)) + JOURNAL_PER_FILE
                     for n in here) + JOURNAL_SLACK)
        row = (ep["largest"], limit, len(ep["changed"]), recs)
        if worst is None or row[0] * worst[1] > worst[0] * row[1]:
            worst = row
    if worst is None:
        return f"{missed} journal(s) seen, all gone before their size was read"
    measured = sum(len(ep["journals"]) for ep in episodes)
    return worst + (measured, missed)


# ---- the state of a recording, to check that a run really converted it

def probe_positions(words):
    step = max(1, words // 64)
    return sorted(set(range(0, words, step)) | {words - 1}) if words else []


def state(path, positions):
    """The coding field and the sample words at positions."""
    fd = os.open(path, os.O_RDONLY)
    try:
        coding = struct.unpack("<h", os.pread(fd, 2, 2))[0]
        span = 2 * (positions[-1] + 1) if positions else 0
        if span <= 65536:  # a small file: its samples in one read
            data = os.pread(fd, span, SAMPLES_AT)
            words = tuple(struct.unpack_from("<H", data, 2 * w)[0] for w in positions)
        else:
            words = tuple(struct.unpack("<H", os.pread(fd, 2, SAMPLES_AT + 2 * w))[0]
                          for w in positions)
    finally:
        os.close(fd)
    return coding, words


def expect_converted(before, after, path):
    coding, words = before
    delta = 2048 if coding == 0 else -2048
    want = (2048 - coding, tuple((w + delta) & 0xFFFF for w in words))
    if after != want:
        raise Failure(f"{path} was not converted (coding {coding} -> {after[0]})")


def expect_unchanged(before, after, path):
    if after != before:
        raise Failure(f"{path} changed under the floor's rewrite")


def expect_shifted(before, after, path):
    """The threaded floor: every word plus 2048, the header as it was."""
    coding, words = before
    if after != (coding, tuple((w + 2048) & 0xFFFF for w in words)):
        raise Failure(f"{path} was not rewritten by the threaded floor")


def drop_caches():
    """Writes the dirty pages back and drops the page cache, the dentries
    and the inodes, as root."""
    os.sync()
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
    except OSError as e:
        raise Failure(f"cannot drop the page cache ({DROP_CACHES}: {e.strerror})")


def cold_refusal():
    """Why --cold cannot run here, or None: it needs root and a kernel that
    lets it drop the page cache. Tried once, with the cache as it is."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "--cold drops the page cache before each run, which needs root"
    try:
        drop_caches()
    except Failure as e:
        return f"--cold: {e}"
    return None


class Files:
    """A set of recordings of the same length, converted together; checked
    are those at every probe_every-th place. cold: the page cache dropped
    before each timed run, once their state has been read."""

    def __init__(self, paths, words, probe_every=1, cold=False):
        self.paths = paths
        self.probed = paths[::probe_every]
        self.positions = probe_positions(words)
        self.cold = cold

    def states(self):
        return [state(p, self.positions) for p in self.probed]

    def switch(self):
        """-2 or -o: the direction the files are to go next."""
        return "-2" if state(self.paths[0], [])[0] == 0 else "-o"

    def timed(self, cmd, converts, cwd=None, limit=None):
        """converts: True, False (nothing changes) or a check of its own."""
        before = self.states()
        if self.cold:
            drop_caches()
        took = run(cmd, cwd, limit)
        check = converts if callable(converts) else expect_converted if converts else expect_unchanged
        for path, b, a in zip(self.probed, before, self.states()):
            check(b, a, path)
        return took

    def finished_if_cut(self, cmd, limit):
        """Times a conversion; if it is cut, the same command is run again,
        untimed, so that it restores the files the kill left half-converted
        and converts the rest: the next contender then finds every file
        whole and in the same coding."""
        try:
            return self.timed(cmd, True, limit=limit)
        except Cut:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
            codings = {state(path, [])[0] for path in self.probed}
            if p.returncode != 0 or len(codings) != 1 or not codings <= {0, 2048}:
                raise Failure(f"{' '.join(cmd[:4])} ... was cut and did not finish when run again "
                              f"(status {p.returncode}, codings {sorted(codings)}): "
                              f"{p.stderr.decode(errors='replace').strip()}")
            raise

    def watched(self, cmd, folder, errfile):
        """Converts them once while watching folder for journals."""
        try:
            ifd = inotify_watch(folder)
        except (OSError, AttributeError) as e:  # no inotify here: convert unwatched
            self.timed(cmd, True)
            return f"not watched ({e})"
        before = self.states()
        episodes, overflow = watch_journals(cmd, ifd, folder, errfile)
        for path, b, a in zip(self.probed, before, self.states()):
            expect_converted(b, a, path)
        return judge_journal(episodes, overflow, folder)


# ---- fixtures

def copies(mkadf, scratch, folder, count, words, stem):
    """count recordings of words words in folder (made there), one made by
    mkadf and copied: the same bytes, made faster."""
    os.mkdir(folder)
    model = os.path.join(scratch, "model.adf")
    subprocess.run([mkadf, model, str(words)], check=True)
    with open(model, "rb") as f:
        data = f.read()
    os.remove(model)
    paths = [os.path.join(folder, f"{stem}{i:06d}.adf") for i in range(count)]
    for path in paths:
        with open(path, "wb") as f:
            f.write(data)
    return paths


def make_fixtures(mkadf, scratch, sizes, cold=False):
    """The recordings: with cold, only the big one and the small ones (mem
    None, flat empty)."""
    flat_files = 0 if cold else sizes["flat_many"] + sizes["flat_few"]
    need = (2 * (sizes["big_words"] + (0 if cold else sizes["mem_words"])) +
            sizes["small_files"] * (2 * sizes["small_words"] + SAMPLES_AT) +
            flat_files * 8192) * 11 // 10
    free = shutil.disk_usage(scratch).free
    if free < need:
        raise Failure(f"{scratch} has {free // MIB} MiB free, the fixtures need "
                      f"{need // MIB} MiB (choose another place with --dir)")
    # Each watched recording in a folder of its own, so that what changes
    # beside a journal is what it serves.
    big = os.path.join(scratch, "big", "big.adf")
    mem = None if cold else os.path.join(scratch, "one-mib.adf")
    small_dir = os.path.join(scratch, "small")
    os.mkdir(os.path.dirname(big))
    for path, words in ((big, sizes["big_words"]), (mem, sizes["mem_words"])):
        if path:
            subprocess.run([mkadf, path, str(words)], check=True)
    small = copies(mkadf, scratch, small_dir, sizes["small_files"], sizes["small_words"], "rec")
    flat = {}
    for key in () if cold else ("flat_many", "flat_few"):
        folder = os.path.join(scratch, key)
        flat[key] = (folder, copies(mkadf, scratch, folder, sizes[key], FLAT_WORDS, "r"))
    # Into the page cache, and the fresh pages to disk, so that the timed
    # runs neither read the disk nor wait for the first writeback.
    for path in [big] + ([mem] if mem else []) + small + [p for key in flat for p in flat[key][1]]:
        with open(path, "rb") as f:
            while f.read(MIB):
                pass
    os.sync()
    return big, mem, small_dir, small, flat


# ---- the measurements

def rounds(contenders, warmup, runs, cut=None):
    """contenders: (name, function returning seconds). Returns name -> times.
    A contender whose run is Cut runs no more; cut (a dict) gets its limit."""
    times = {name: [] for name, _ in contenders}
    for r in range(warmup + runs):
        k = r % len(contenders)
        for name, fn in contenders[k:] + contenders[:k]:
            if cut is not None and name in cut:
                continue
            os.sync()  # the last run's pages written back, not competing with this one
            try:
                t = fn()
            except Cut as e:
                if cut is None:
                    raise Failure(f"{name}: {e}")
                cut[name] = e.limit
                continue
            if r >= warmup:
                times[name].append(t)
    return times


def threads():
    """(cores, N): the CPUs this process may use, and N = min(cores, 8)."""
    cores = len(os.sched_getaffinity(0))
    return cores, min(cores, MOST_THREADS)


def peak_memory(command, files, warmup, runs, scratch):
    """command(switch): signflip's arguments. Returns the median KiB and all."""
    out = os.path.join(scratch, "time.out")
    kib = []
    for r in range(warmup + runs):
        files.timed([GNU_TIME, "-f", "%M", "-o", out] + command(files.switch()),
                    converts=True)
        with open(out) as f:
            value = int(f.read().split()[-1])
        if r >= warmup:
            kib.append(value)
    return int(statistics.median(kib)), kib


def human_size(nbytes):
    return f"{nbytes // MIB} MiB" if nbytes >= MIB else f"{nbytes // 1024} KiB"


def file_system(path):
    """The file system the fixtures are on, as the mount table and stat -f
    name it."""
    dev = os.stat(path).st_dev
    want, real = f"{os.major(dev)}:{os.minor(dev)}", os.path.realpath(path)
    found = ("unknown", "?", "")
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                parts = line.split()
                tail = parts[parts.index("-") + 1:]
                point = parts[4]
                inside = real == point or real.startswith(point.rstrip("/") + "/")
                if parts[2] == want and inside and len(point) >= len(found[2]):
                    found = (tail[0], tail[1], point)
    except (OSError, ValueError, IndexError):
        pass
    p = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return found[0], found[1], p.stdout.strip() or "?"


def build_flags(bindir):
    try:
        with open(os.path.join(bindir, "CMakeFiles", "converter.dir", "flags.make")) as f:
            for line in f:
                if line.startswith("CXX_FLAGS"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def has_check(signflip):
    """Whether this build of signflip has --check, as its --help says."""
    p = subprocess.run([signflip, "--help"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, errors="replace")
    return "--check" in p.stdout + p.stderr


def ordered_command(ordered_floor, n, paths, scratch, name):
    """ordered_floor on n threads in batches of ORDERED_BATCH; more than a
    command line holds go through a list file in scratch."""
    cmd = [ordered_floor, str(n), "--batch", str(ORDERED_BATCH)]
    if len(paths) <= 20000:
        return cmd + paths
    listed = os.path.join(scratch, name + ".list")
    with open(listed, "w") as f:
        f.write("".join(p + "\n" for p in paths))
    return cmd + ["--files-from", listed]


def measure_check(signflip, pread_floor, n, bigf, smallf, pattern, warmup, runs, scratch):
    """The --check rows, while the samples of every file still fit its
    header (rewrite_floor's runs shift them without it)."""
    big, small = bigf.paths[0], smallf.paths
    m = {}
    m["check_one"] = rounds([
        ("list check", lambda: bigf.timed([signflip, "--list", "--check", big], False)),
        ("pread", lambda: bigf.timed([pread_floor, str(n), big], False)),
        ("y check", lambda: bigf.timed([signflip, "-y", "--check", bigf.switch(), big], True)),
        ("y", lambda: bigf.timed([signflip, "-y", bigf.switch(), big], True)),
    ], warmup, runs)
    m["check_many"] = rounds([
        ("list check", lambda: smallf.timed([signflip, "--list", "--check", pattern], False)),
        ("pread", lambda: smallf.timed([pread_floor, str(n)] + small, False)),
        ("y check", lambda: smallf.timed([signflip, "-y", "--check", smallf.switch(), pattern], True)),
        ("y", lambda: smallf.timed([signflip, "-y", smallf.switch(), pattern], True)),
    ], warmup, runs)
    for jobs in sorted(MEMORY_LIMIT_KIB):
        j = f"--jobs={jobs}"
        m[f"mem_check_big{jobs}"] = peak_memory(lambda sw: [signflip, "-y", "--check", j, sw, big], bigf,
                                                warmup, runs, scratch)
        m[f"mem_check_many{jobs}"] = peak_memory(lambda sw: [signflip, "-y", "--check", j, sw, pattern],
                                                 smallf, warmup, runs, scratch)
    return m


def measure(args, sizes, scratch):
    signflip = args.signflip or os.path.join(args.bin, "signflip")
    mkadf = os.path.join(args.bin, "mkadf")
    syncfloor = os.path.join(args.bin, "syncfloor")
    rewrite_floor = os.path.join(args.bin, "rewrite_floor")
    headfloor = os.path.join(args.bin, "headfloor")
    ordered_floor = os.path.join(args.bin, "ordered_floor")
    pread_floor = os.path.join(args.bin, "pread_floor")
    runs, warmup = sizes["runs"], sizes["warmup"]
    cores, n = threads()
    big, mem, small_dir, small, flat = make_fixtures(mkadf, scratch, sizes)
    bigf = Files([big], sizes["big_words"])
    memf = Files([mem], sizes["mem_words"])
    smallf = Files(small, sizes["small_words"])
    pattern = os.path.join(small_dir, "*.adf")
    errfile = os.path.join(scratch, "stderr.txt")
    ordered_small = ordered_command(ordered_floor, n, small, scratch, "small")

    m = {"cores": cores, "threads": n, "check": has_check(signflip)}
    if m["check"]:
        m.update(measure_check(signflip, pread_floor, n, bigf, smallf, pattern, warmup, runs, scratch))
    record = "--log=" + os.path.join(scratch, "record.log")  # appended to by every run
    m["one"] = rounds([
        ("signflip", lambda: bigf.timed([signflip, "-y", bigf.switch(), big], True)),
        ("log", lambda: bigf.timed([signflip, "-y", record, bigf.switch(), big], True)),
        ("floor", lambda: bigf.timed(["dd", f"if={big}", f"of={big}"] + DD_ARGS, False)),
        ("threads", lambda: bigf.timed([rewrite_floor, str(n), big], expect_shifted)),
        ("script", lambda: bigf.timed([PYTHON, SCRIPT, big], True)),
    ], warmup, runs)
    m["many"] = rounds([
        ("signflip", lambda: smallf.timed([signflip, "-y", smallf.switch(), pattern], True)),
        ("log", lambda: smallf.timed([signflip, "-y", record, smallf.switch(), pattern], True)),
        ("floor", lambda: smallf.timed([syncfloor] + small, False)),
        ("threads", lambda: smallf.timed([rewrite_floor, str(n)] + small, expect_shifted)),
        ("ordered", lambda: smallf.timed(ordered_small, True)),
        ("script", lambda: smallf.timed([PYTHON, SCRIPT] + small, True)),
    ], warmup, runs)
    # The 4 KiB sets: the small one first, so that a run over the large one
    # can be stopped once it is surely past its target (a survey that grows
    # with the square of the files would take hours): -y at twice the
    # target, --list (which changes nothing) at the target.
    flat_files = {key: Files(flat[key][1], FLAT_WORDS, FLAT_PROBE_EVERY) for key in flat}
    where = {key: os.path.join(flat[key][0], "*.adf") for key in flat}

    def flat_contenders(key, limits):
        f, w = flat_files[key], where[key]
        return [
            (key + " -y", lambda: f.finished_if_cut([signflip, "-y", f.switch(), w], limits.get("-y"))),
            (key + " --list", lambda: f.timed([signflip, "--list", w], False, limit=limits.get("--list"))),
        ]
    m["flat"] = rounds(flat_contenders("flat_few", {}), warmup, runs)
    few = {what: statistics.median(m["flat"][f"flat_few {what}"]) for what in ("-y", "--list")}
    limits = {"-y": max(10.0, 2 * FLAT_GROWTH * few["-y"]), "--list": max(10.0, FLAT_GROWTH * few["--list"])}
    many = flat_files["flat_many"]
    ordered_flat = ordered_command(ordered_floor, n, many.paths, scratch, "flat_many")
    m["flat_cut"] = {}
    m["flat"].update(rounds(flat_contenders("flat_many", limits) + [
        ("headfloor", lambda: many.timed([headfloor, flat["flat_many"][0]], False)),
        ("flat_many ordered", lambda: many.timed(ordered_flat, True)),
    ], warmup, runs, m["flat_cut"]))
    for jobs in sorted(MEMORY_LIMIT_KIB):
        j = f"--jobs={jobs}"
        m[f"mem_small{jobs}"] = peak_memory(lambda sw: [signflip, "-y", j, sw, mem], memf, warmup, runs, scratch)
        m[f"mem_big{jobs}"] = peak_memory(lambda sw: [signflip, "-y", j, sw, big], bigf, warmup, runs, scratch)
        m[f"mem_many{jobs}"] = peak_memory(lambda sw: [signflip, "-y", j, sw, pattern], smallf, warmup, runs,
                                           scratch)
    # Untimed: the watch takes a core of its own.
    os.sync()
    m["journal_big"] = bigf.watched([signflip, "-y", bigf.switch(), big],
                                    os.path.dirname(big), errfile)
    os.sync()
    m["journal_many"] = smallf.watched([signflip, "-y", smallf.switch(), pattern], small_dir, errfile)
    m["fs"] = file_system(scratch)
    m["scratch"] = scratch
    return m


def measure_cold(args, sizes, scratch):
    """signflip -y, ordered_floor and rewrite_floor over the big recording
    and over the small ones, the page cache dropped before every run."""
    signflip = args.signflip or os.path.join(args.bin, "signflip")
    mkadf = os.path.join(args.bin, "mkadf")
    rewrite_floor = os.path.join(args.bin, "rewrite_floor")
    ordered_floor = os.path.join(args.bin, "ordered_floor")
    runs, warmup = sizes["runs"], sizes["warmup"]
    cores, n = threads()
    big, _, small_dir, small, _ = make_fixtures(mkadf, scratch, sizes, cold=True)
    bigf = Files([big], sizes["big_words"], cold=True)
    smallf = Files(small, sizes["small_words"], cold=True)
    pattern = os.path.join(small_dir, "*.adf")
    ordered_big = ordered_command(ordered_floor, n, [big], scratch, "big")
    ordered_small = ordered_command(ordered_floor, n, small, scratch, "small")
    m = {"cores": cores, "threads": n}
    m["one"] = rounds([
        ("signflip", lambda: bigf.timed([signflip, "-y", bigf.switch(), big], True)),
        ("ordered", lambda: bigf.timed(ordered_big, True)),
        ("threads", lambda: bigf.timed([rewrite_floor, str(n), big], expect_shifted)),
    ], warmup, runs)
    m["many"] = rounds([
        ("signflip", lambda: smallf.timed([signflip, "-y", smallf.switch(), pattern], True)),
        ("ordered", lambda: smallf.timed(ordered_small, True)),
        ("threads", lambda: smallf.timed([rewrite_floor, str(n)] + small, expect_shifted)),
    ], warmup, runs)
    m["fs"] = file_system(scratch)
    m["scratch"] = scratch
    return m


def journal_row(what, judged, tiny):
    """A target line for a journal: judged only once a journal was seen."""
    if isinstance(judged, str):
        return f"  {what:56}{judged:>24}   -", None
    size, limit, recs, recs_bytes, measured, missed = judged
    ok = size <= limit
    shown = f"{size} B of {limit} B"
    verdict = "-" if tiny else ("met" if ok else "MISSED")
    line = (f"  {what:56}{shown:>24}   {verdict}\n"
            f"  {'':4}(the largest against its limit: {size / max(1, recs_bytes) * 100:.2f}% of "
            f"{recs} recording(s) of {recs_bytes} B in all; {measured} journal(s) measured"
            + (f", {missed} gone before their size was read" if missed else "") + ")")
    return line, ok


def report(args, sizes, m):
    med = lambda ts: statistics.median(ts)
    big_bytes = 2 * sizes["big_words"]
    small_bytes = 2 * sizes["small_words"]
    mem_bytes = 2 * sizes["mem_words"]
    n = sizes["small_files"]
    many, few = sizes["flat_many"], sizes["flat_few"]
    cores, threads_n = m["cores"], m["threads"]
    signflip = args.signflip or os.path.join(args.bin, "signflip")
    fstype, source, statf = m["fs"]
    lines = [
        f"signflip benchmark, {time.strftime('%Y-%m-%d %H:%M')}, "
        f"cores {cores} (CPUs this process may use, of {os.cpu_count()} online), {cpu_model()}, "
        f"Linux {platform.release()}",
        f"program: {signflip}" + ("" if args.signflip else f" ({build_flags(args.bin)})"),
        f"fixtures: {m['scratch']}, file system {fstype} on {source} (stat -f: {statf})"
        + ("  [tmpfs: a flush costs nothing there, the durable figures mean little]"
           if fstype == "tmpfs" or statf == "tmpfs" else ""),
        f"medians of {sizes['runs']} run(s) after {sizes['warmup']} warm-up, "
        "files in the page cache, output to /dev/null"
        + ("  [tiny run: timings mean nothing]" if args.tiny else ""),
        "every contender flushes its writes to the disk before it ends "
        "(floors: dd conv=fsync; syncfloor, one fdatasync per file;",
        f"rewrite_floor on N = min(cores, {MOST_THREADS}) = {threads_n} threads, one syncfs; "
        f"ordered_floor on N threads, batches of {ORDERED_BATCH}:",
        "a journal fdatasync'ed and its folder fsync'ed, then one syncfs after the marks, the samples, "
        "the headers);",
        "headfloor and pread_floor write nothing; signflip with its default --jobs",
        "",
        f"{'':34}{'signflip':>11}{'floor':>11}{'N threads':>11}{'numpy script':>14}"
        f"{'signflip/floor':>16}{'/N threads':>12}{'script/signflip':>17}",
    ]
    ratio = {}
    for label, key, floor in ((f"1 recording of {human_size(big_bytes)}", "one", "dd"),
                              (f"{n} recordings of {human_size(small_bytes)}", "many", "syncfloor")):
        t = m[key]
        sf, fl, th, sc = med(t["signflip"]), med(t["floor"]), med(t["threads"]), med(t["script"])
        ratio[key] = sf / fl
        ratio[key + "_threads"] = sf / th
        lines.append(f"{label:34}{sf:>9.3f} s{fl:>9.3f} s{th:>9.3f} s{sc:>12.3f} s"
                     f"{sf / fl:>16.2f}{sf / th:>12.2f}{sc / sf:>17.2f}   (floor: {floor})")
    lines.append("")
    # A run cut at its limit counts as its limit: a ratio at least that.
    f = {k: med(v) for k, v in m["flat"].items() if v}
    cut = m["flat_cut"]
    f.update(cut)
    over = lambda name: ">" if name in cut else ""
    lines.append(f"recordings of 4 KiB in one folder{'':1}{f'{many} files':>14}{f'{few} files':>14}"
                 f"{'ratio':>9}{'headfloor':>12}{'/headfloor':>12}")
    for what in ("-y", "--list"):
        name = f"flat_many {what}"
        a, b = f[name], f[f"flat_few {what}"]
        ratio["flat " + what] = a / b
        floor = f["headfloor"]
        by_floor = over(name) + f"{a / floor:.2f}"
        tail = f"{floor:>10.3f} s{by_floor:>12}" if what == "--list" else ""
        shown, growth = over(name) + f"{a:.3f} s", over(name) + f"{a / b:.2f}"
        lines.append(f"  signflip {what:21}{shown:>15}{b:>12.3f} s{growth:>9}" + tail
                     + (f"   (cut at {a:.0f} s: past its target)" if name in cut else ""))
    ratio["list floor"] = f["flat_many --list"] / f["headfloor"]
    lines.append("")
    ordered_label = f"against ordered_floor on {threads_n} threads, batches of {ORDERED_BATCH}"
    width = len(ordered_label)
    lines.append(f"{ordered_label}{'signflip -y':>15}{'ordered floor':>16}{'signflip/ordered':>18}")
    sf, od = med(m["many"]["signflip"]), med(m["many"]["ordered"])
    ratio["many_ordered"] = sf / od
    lines.append(f"{f'  {n} recordings of {human_size(small_bytes)}':{width}}{sf:>13.3f} s{od:>14.3f} s"
                 f"{sf / od:>18.2f}")
    a, od = f["flat_many -y"], f["flat_many ordered"]
    ratio["flat_ordered"] = a / od
    shown, by_floor = over("flat_many -y") + f"{a:.3f} s", over("flat_many -y") + f"{a / od:.2f}"
    lines.append(f"{f'  {many} recordings of 4 KiB':{width}}{shown:>15}{od:>14.3f} s{by_floor:>18}"
                 + ("   (cut: past its target)" if "flat_many -y" in cut else ""))
    lines.append("")
    if m["check"]:
        lines.append(f"--check, files in the page cache{'--list --check':>18}{'pread_floor':>13}"
                     f"{'/pread_floor':>14}{'-y --check':>13}{'-y':>11}{'/-y':>7}")
        for label, key in ((f"1 recording of {human_size(big_bytes)}", "check_one"),
                           (f"{n} recordings of {human_size(small_bytes)}", "check_many")):
            t = {k: med(v) for k, v in m[key].items()}
            ratio[key + "_floor"] = t["list check"] / t["pread"]
            ratio[key + "_cost"] = t["y check"] / t["y"]
            lines.append(f"  {label:30}{t['list check']:>16.3f} s{t['pread']:>11.3f} s"
                         f"{t['list check'] / t['pread']:>14.2f}{t['y check']:>11.3f} s{t['y']:>9.3f} s"
                         f"{t['y check'] / t['y']:>7.2f}")
    else:
        lines.append("--check: no --check in this build (signflip --help does not mention it); "
                     "its rows are skipped")
    lines.append("")
    lines.append(f"the record, for information (a line for each file, the hash of its content){'-y --log':>12}"
                 f"{'-y':>11}{'/-y':>7}")
    for label, key in ((f"1 recording of {human_size(big_bytes)}", "one"),
                       (f"{n} recordings of {human_size(small_bytes)}", "many")):
        lg, sf = med(m[key]["log"]), med(m[key]["signflip"])
        lines.append(f"  {label:74}{lg:>10.3f} s{sf:>9.3f} s{lg / sf:>7.2f}")
    lines.append("")
    mems = []
    for jobs in sorted(MEMORY_LIMIT_KIB):
        mems += [(jobs, human_size(mem_bytes), m[f"mem_small{jobs}"]),
                 (jobs, human_size(big_bytes), m[f"mem_big{jobs}"]),
                 (jobs, f"{n} x {human_size(small_bytes)}", m[f"mem_many{jobs}"])]
    lines.append("peak resident memory of signflip (GNU time %M):")
    for jobs in sorted(MEMORY_LIMIT_KIB):
        mine = [(k, v) for j, k, v in mems if j == jobs]
        lines.append(f"  --jobs={jobs}: " + ", ".join(f"{v[0]} KiB for {k}" for k, v in mine) +
                     f"; 1 MiB to {human_size(big_bytes)}: "
                     f"{m[f'mem_big{jobs}'][0] - m[f'mem_small{jobs}'][0]:+d} KiB")
    check_mems = []
    if m["check"]:
        for jobs in sorted(MEMORY_LIMIT_KIB):
            check_mems += [(jobs, human_size(big_bytes), m[f"mem_check_big{jobs}"]),
                           (jobs, f"{n} x {human_size(small_bytes)}", m[f"mem_check_many{jobs}"])]
            lines.append(f"  -y --check --jobs={jobs}: " +
                         ", ".join(f"{v[0]} KiB for {k}" for j, k, v in check_mems if j == jobs))
    lines.append("")
    lines.append("targets" + ("  (tiny run: not judged)" if args.tiny else ""))
    judged = [
        (f"{human_size(big_bytes)}: signflip/floor at most 1.5", f"{ratio['one']:.2f}", ratio["one"] <= 1.5),
        (f"{n} files: signflip/floor at most 1.0", f"{ratio['many']:.2f}", ratio["many"] <= 1.0),
        (f"{human_size(big_bytes)}: signflip/{threads_n} threads at most {THREADED_ONE}",
         f"{ratio['one_threads']:.2f}", ratio["one_threads"] <= THREADED_ONE),
        (f"{n} files: signflip/{threads_n} threads, for information",
         f"{ratio['many_threads']:.2f}", None),
        (f"{n} files: signflip/ordered floor at most {ORDERED_MANY}",
         f"{ratio['many_ordered']:.2f}", ratio["many_ordered"] <= ORDERED_MANY),
        (f"4 KiB, -y: {many} files at most {ORDERED_FLAT} x the ordered floor",
         over("flat_many -y") + f"{ratio['flat_ordered']:.2f}",
         ratio["flat_ordered"] <= ORDERED_FLAT and "flat_many -y" not in cut),
        (f"4 KiB, -y: {many} files at most {FLAT_GROWTH:g} x {few}",
         over("flat_many -y") + f"{ratio['flat -y']:.2f}",
         ratio["flat -y"] <= FLAT_GROWTH and "flat_many -y" not in cut),
        (f"4 KiB, --list: {many} files at most {FLAT_GROWTH:g} x {few}",
         over("flat_many --list") + f"{ratio['flat --list']:.2f}",
         ratio["flat --list"] <= FLAT_GROWTH and "flat_many --list" not in cut),
        (f"4 KiB, --list: {many} files at most {LIST_FLOOR:g} x headfloor",
         over("flat_many --list") + f"{ratio['list floor']:.2f}",
         ratio["list floor"] <= LIST_FLOOR and "flat_many --list" not in cut),
    ]
    for jobs, limit in sorted(MEMORY_LIMIT_KIB.items()):
        peak = max(v[0] for j, _, v in mems if j == jobs)
        judged.append((f"peak memory, --jobs={jobs}, below {limit} KiB at every size", f"{peak} KiB",
                       peak < limit))
    absent = "no --check in this build"
    for key, what in (("check_one", human_size(big_bytes)), ("check_many", f"{n} files")):
        judged += [
            (f"{what}: --list --check/pread_floor at most {CHECK_FLOOR}",
             f"{ratio[key + '_floor']:.2f}" if m["check"] else absent,
             ratio[key + "_floor"] <= CHECK_FLOOR if m["check"] else None),
            (f"{what}: -y --check/-y at most {CHECK_COST}",
             f"{ratio[key + '_cost']:.2f}" if m["check"] else absent,
             ratio[key + "_cost"] <= CHECK_COST if m["check"] else None),
        ]
    for jobs, limit in sorted(MEMORY_LIMIT_KIB.items()):
        peak = max((v[0] for j, _, v in check_mems if j == jobs), default=0)
        judged.append((f"peak memory, -y --check --jobs={jobs}, below {limit} KiB",
                       f"{peak} KiB" if m["check"] else absent, peak < limit if m["check"] else None))
    for what, shown, ok in judged:
        verdict = "-" if args.tiny or ok is None else ("met" if ok else "MISSED")
        lines.append(f"  {what:56}{shown:>24}   {verdict}")
    verdicts = [ok for _, _, ok in judged if ok is not None]
    share = f"{JOURNAL_SHARE * 100:.0f}% + names + {JOURNAL_PER_FILE} B a file + {JOURNAL_SLACK // 1024} KiB"
    for what, key in ((f"{human_size(big_bytes)}: journal at most {share} of it", "journal_big"),
                      (f"{n} files: journal at most {share} of its batch", "journal_many")):
        line, ok = journal_row(what, m[key], args.tiny)
        lines.append(line)
        if ok is not None:
            verdicts.append(ok)
    lines.append("  (a journal is a file named .signflip-journal.* beside the recordings, watched with\n"
                 "   inotify; its batch: the recordings that changed while a journal existed)")
    lines.append("")
    lines.append("every run (seconds; KiB):")
    for label, key in (("1 recording", "one"), (f"{n} recordings", "many")):
        for name in m[key]:
            lines.append(f"  {label:20}{name:16}" + " ".join(f"{x:.3f}" for x in m[key][name]))
    if m["check"]:
        for label, key in (("1 recording", "check_one"), (f"{n} recordings", "check_many")):
            for name in m[key]:
                shown = {"list check": "--list --check", "pread": "pread_floor", "y check": "-y --check",
                         "y": "-y"}[name]
                lines.append(f"  {label:20}{shown:16}" + " ".join(f"{x:.3f}" for x in m[key][name]))
    for name, ts in m["flat"].items():
        shown = name.replace("flat_many", f"{many} x 4 KiB").replace("flat_few", f"{few} x 4 KiB")
        lines.append(f"  {'':20}{shown:23} " + " ".join(f"{x:.3f}" for x in ts)
                     + (f" cut at {cut[name]:.1f}" if name in cut else ""))
    for jobs, k, v in mems:
        lines.append(f"  {'peak memory':20}{f'--jobs={jobs} ' + k:23} " + " ".join(map(str, v[1])))
    for jobs, k, v in check_mems:
        lines.append(f"  {'peak memory':20}{f'-y --check --jobs={jobs} ' + k:23} " + " ".join(map(str, v[1])))
    return "\n".join(lines) + "\n", all(verdicts)


def report_cold(args, sizes, m):
    med = lambda ts: statistics.median(ts)
    big_bytes = 2 * sizes["big_words"]
    small_bytes = 2 * sizes["small_words"]
    n = sizes["small_files"]
    cores, threads_n = m["cores"], m["threads"]
    signflip = args.signflip or os.path.join(args.bin, "signflip")
    fstype, source, statf = m["fs"]
    lines = [
        f"signflip benchmark, cold, {time.strftime('%Y-%m-%d %H:%M')}, "
        f"cores {cores} (CPUs this process may use, of {os.cpu_count()} online), {cpu_model()}, "
        f"Linux {platform.release()}",
        f"program: {signflip}" + ("" if args.signflip else f" ({build_flags(args.bin)})"),
        f"fixtures: {m['scratch']}, file system {fstype} on {source} (stat -f: {statf})"
        + ("  [tmpfs: nothing to drop there, the cold figures mean nothing]"
           if fstype == "tmpfs" or statf == "tmpfs" else ""),
        f"medians of {sizes['runs']} run(s) after {sizes['warmup']} warm-up, before every run (warm-ups too) "
        f"sync and echo 3 > {DROP_CACHES}, output to /dev/null"
        + ("  [tiny run: timings mean nothing]" if args.tiny else ""),
        f"N = min(cores, {MOST_THREADS}) = {threads_n}; ordered_floor on N threads, batches of "
        f"{ORDERED_BATCH} (a journal fdatasync'ed and its folder fsync'ed,",
        "then one syncfs after the marks, the samples, the headers); rewrite_floor on N threads, one syncfs, "
        "for information;",
        "signflip -y with its default --jobs",
        "",
        f"{'page cache dropped before each run':36}{'signflip':>11}{'ordered':>11}{'N threads':>11}"
        f"{'signflip/ordered':>18}{'/N threads':>12}",
    ]
    ratio = {}
    for label, key in ((f"1 recording of {human_size(big_bytes)}", "one"),
                       (f"{n} recordings of {human_size(small_bytes)}", "many")):
        t = {k: med(v) for k, v in m[key].items()}
        ratio[key] = t["signflip"] / t["ordered"]
        lines.append(f"  {label:34}{t['signflip']:>9.3f} s{t['ordered']:>9.3f} s{t['threads']:>9.3f} s"
                     f"{ratio[key]:>18.2f}{t['signflip'] / t['threads']:>12.2f}")
    lines.append("")
    lines.append("targets" + ("  (tiny run: not judged)" if args.tiny else ""))
    verdicts = []
    for what, key in ((human_size(big_bytes), "one"), (f"{n} files", "many")):
        ok = ratio[key] <= ORDERED_COLD
        verdicts.append(ok)
        verdict = "-" if args.tiny else ("met" if ok else "MISSED")
        lines.append(f"  {what + f', cold: signflip/ordered floor at most {ORDERED_COLD}':56}"
                     f"{ratio[key]:>24.2f}   {verdict}")
    lines.append("")
    lines.append("every run (seconds):")
    for label, key in (("1 recording", "one"), (f"{n} recordings", "many")):
        for name in m[key]:
            lines.append(f"  {label:20}{name:16}" + " ".join(f"{x:.3f}" for x in m[key][name]))
    return "\n".join(lines) + "\n", all(verdicts)


def main():
    ap = argparse.ArgumentParser(description="signflip against durable I/O floors and a numpy script")
    ap.add_argument("--bin", required=True, help="build directory holding signflip and mkadf")
    ap.add_argument("--tiny", action="store_true",
                    help="1 MiB, 20 files, 200 and 20 files of 4 KiB, once (for CI)")
    ap.add_argument("--cold", action="store_true",
                    help="as root: drop the page cache before each run; -y on the big file and the 10,000 "
                         "against the ordered floor only")
    ap.add_argument("--runs", type=int, help="timed runs per figure (default 5, cold 7, tiny 1)")
    ap.add_argument("--warmup", type=int, help="runs before them that do not count (default 1)")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"),
                    help="where the scratch directory goes: a real disk, not tmpfs (needs about 1.8 GiB; default $TMPDIR or /tmp)")
    ap.add_argument("--out", help="file for the table (default BIN/results.txt, cold BIN/results-cold.txt)")
    ap.add_argument("--signflip", help="time this program instead of BIN/signflip")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = ap.parse_args()
    sizes = dict(TINY if args.tiny else FULL)
    if args.cold and not args.tiny:
        sizes["runs"] = COLD_RUNS
    if args.runs is not None:
        sizes["runs"] = max(1, args.runs)
    if args.warmup is not None:
        sizes["warmup"] = max(0, args.warmup)
    out = args.out or os.path.join(args.bin, "results-cold.txt" if args.cold else "results.txt")
    if args.cold:
        why = cold_refusal()
        if why:
            sys.exit(f"bench: {why}; nothing measured")

    if not os.access(GNU_TIME, os.X_OK):
        sys.exit(f"bench: {GNU_TIME} is missing (Debian package time)")
    if shutil.which("dd") is None:
        sys.exit("bench: dd is missing (Debian package coreutils)")
    if subprocess.run([PYTHON, "-c", "import numpy"], stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit(f"bench: {PYTHON} cannot import numpy (Debian package python3-numpy)")

    scratch = tempfile.mkdtemp(prefix="signflip-bench.", dir=args.dir)
    try:
        m = (measure_cold if args.cold else measure)(args, sizes, scratch)
    except (Failure, subprocess.CalledProcessError, OSError) as e:
        sys.exit(f"bench: {e}")
    finally:
        if args.keep:
            print(f"bench: scratch directory kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    text, met = (report_cold if args.cold else report)(args, sizes, m)
    with open(out, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    print(f"\ntable written to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
