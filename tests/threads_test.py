"""Black-box tests of the worker threads: a run with --jobs=8 prints and
leaves byte for byte what a run with --jobs=1 does, over a mixed tree and
in every mode; a signal in the middle of an 8-thread batch or of an
8-thread large file ends the run by that signal with every file whole and
no journal; a kill -9 there leaves what the next run makes whole. SIGINT
after a batch that converted nothing, or while a second batch reads the
samples of files already in the wanted coding (--check), ends the run by
SIGINT too, each text said with its record line.

Run with the program named by SIGNFLIP_CMD. When run as root, the
identity cases run the program as nobody (setpriv) where they can; a file
of mode 0444 is refused by root as by anyone.
"""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get, put  # noqa: E402
from journalkit import journals  # noqa: E402

CHUNK_WORDS = 64 * K.BLOCK  # a chunk of the pool: 1 MiB of samples
MARK = {0: b"\x00\x48", 2048: b"\x00\x40"}  # the in-progress mark on the way from a coding


def spread(blocks, seed, tail, ictln=0):
    """A recording of `blocks` whole blocks in coding ictln, every block
    told apart by its first words (a chunk written at the wrong place
    shows), and its complete conversion; made without a word loop."""
    lenpnt = blocks * K.BLOCK
    one = K.recording(0, K.BLOCK, seed=seed)
    body, body_done = one[K.SAMPLES_AT + 8:], K.converted(one)[K.SAMPLES_AT + 8:]
    rest = one[K.ADH_SIZE:K.SAMPLES_AT]
    stamps = [struct.pack("<4H", k & 0xFFFF, (k >> 16) | 0x8000, (k * 7919) & 0xFFFF, seed) for k in range(blocks)]
    data = K.header(0, lenpnt, seed=seed) + rest + b"".join(s + body for s in stamps) + tail
    done = K.header(2048, lenpnt, seed=seed) + rest + b"".join(
        struct.pack("<4H", *((w + 2048) & 0xFFFF for w in struct.unpack("<4H", s))) + body_done
        for s in stamps) + tail
    return (data, done) if ictln == 0 else (done, data)


def nobody_prefix():
    """setpriv's words that run a command as nobody, or None."""
    if os.geteuid() != 0 or not R.SETPRIV or len(K.program()) != 1:
        return None
    return R.as_user()


# ---- the mixed tree -------------------------------------------------------

SMALL_FOLDERS = (("runs/one", 260), ("runs/two", 230), ("runs/three/deep", 210))


def mixed_tree():
    """Refusals and files to convert in one folder; three folders of many
    small files, each more than one batch's journal takes; a folder of
    large files of several chunks between small ones."""
    r = K.recording
    files = {
        "mixed/a_packed.adf": r(0, 40, bpack=b"P", seed=1),
        "mixed/b_unknown.adf": r(7, 40, seed=2),
        "mixed/c_negative.adf": r(2048, -5, words=10, seed=3),
        "mixed/d_short.adf": r(0, 100, words=99, seed=4),
        "mixed/e_no_header.adf": K.header(0, 0)[:60],
        "mixed/f_2s.adf": r(0, 300, seed=5),
        "mixed/g_offset.adf": r(2048, 9000, seed=6),
        "mixed/h_header_only.adf": K.header(2048, 0, seed=7),
        "mixed/i_read_only.adf": r(0, 50, seed=8),
        "mixed/notes.txt": b"no recording",
    }
    seed = 10
    for folder, n in SMALL_FOLDERS:
        for i in range(n):
            files["%s/s%03d.adf" % (folder, i)] = r(2048 if i % 5 == 1 else 0, 1 + (i * 389) % 3000,
                                                    tail=b"\x01" * (i % 3), seed=seed & 0xFF)
            seed += 1
    files["large/a.adf"], _ = spread(3 * 64 + 5, 21, b"end")           # 3 chunks and a part
    files["large/b.adf"] = r(2048, 1000, seed=22)
    files["large/c.adf"], _ = spread(5 * 64, 23, b"\x07", ictln=2048)  # 5 whole chunks
    files["large/d.adf"] = r(0, 0, tail=b"zz", seed=24)
    return files


READ_ONLY = "mixed/i_read_only.adf"
PATTERNS = ["mixed/*.adf", "mixed", "runs/one/*.adf", "nothing/*.adf", "runs/two/*.adf",
            "large/*.adf", "runs/three/deep/*.adf"]


def matches(files, pattern):
    """What a pattern reaches, in its order; a name alone is itself."""
    if "*" not in pattern:
        return [pattern]
    folder, glob = pattern.rsplit("/", 1)
    ext = glob[1:]
    return sorted(n for n in files if n.rsplit("/", 1)[0] == folder and n.endswith(ext))


def expected(files, switches, keys=b""):
    """The output, the status and the files after a run over PATTERNS with
    these switches, its answers (or abort keys) from keys in a pipe."""
    out, status, after = K.BANNER, 0, dict(files)
    yes = "-y" in switches
    keys = list(keys.replace(b"\n", b""))  # each answer's line break goes with it
    for pattern in PATTERNS:
        ms = matches(files, pattern)
        if not ms:
            out += K.no_match(pattern.encode())
            status = 2
        for name in ms:
            p, data = name.encode(), files.get(name)
            if data is None:
                out += K.cannot_open(p)  # a folder
                status = 2
                continue
            if name == READ_ONLY:
                out += K.cannot_open(p)
                status = 2
                continue
            if len(data) < K.ADH_SIZE:
                out += K.read_error(p)
                status = 2
                continue
            ictln, lenpnt = K.coding_of(data), struct.unpack_from("<i", data, 16)[0]
            if data[1:2] != b"N":
                out += K.packed(p)
            elif ictln not in (0, 2048):
                out += K.unknown(p, ictln)
            elif ("-o" in switches and ictln == 0) or ("-2" in switches and ictln == 2048):
                out += K.already(p, ictln)
            elif lenpnt < 0:
                out += K.negative(p)
                status = 2
            elif lenpnt > 0 and len(data) < K.SAMPLES_AT + 2 * lenpnt:
                out += K.shorter(p)
                status = 2
            elif yes:
                if keys:  # the key thrown away, then the answer to "Abort?"
                    keys.pop(0)
                    out += K.ABORT
                    if keys and keys.pop(0) in b"yY":
                        return out, 1, after
                out += K.converting(p, data)
                after[name] = K.converted(data)
            else:
                out += K.question(p, ictln)
                if keys and keys.pop(0) in b"yY":
                    out += K.converting(p, data)
                    after[name] = K.converted(data)
    return out, status, after


class SameOutputTest(R.Scratch):
    """--jobs=8 against --jobs=1: the same bytes out, the same status, the
    same bytes in every file, and both what one file after another gives."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.files = mixed_tree()

    def setUp(self):
        super().setUp()
        self.prefix = nobody_prefix()
        self.cmd = K.program()
        self.tree = dict(self.files)
        if self.prefix:
            self.cmd = self.prefix + K.program_for_others(self)
            os.chmod(self.dir, 0o755)

    def lay_out(self):
        self.fresh(self.tree)
        os.mkdir(self.at("mixed/dir.adf"))  # a folder the pattern passes over
        if self.prefix:  # nobody may write every file and make journals
            for root, dirs, names in os.walk(self.dir):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o777)
                for n in names:
                    os.chmod(os.path.join(root, n), 0o666)
        if READ_ONLY in self.tree:
            os.chmod(self.at(READ_ONLY), 0o444)

    def run_with(self, jobs, switches, stdin):
        self.lay_out()
        p = subprocess.run(self.cmd + ["--jobs=%d" % jobs] + switches + PATTERNS, cwd=self.dir,
                           stdin=stdin(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(b"", p.stderr)
        return p.stdout, p.returncode, self.state()

    def test_eight_threads_print_and_leave_what_one_does(self):
        mixed = b"".join(b"yn"[(k * k + 3 * k) % 7 < 3:][:1] + b"\n" for k in range(900))
        cases = [  # switches, keys waiting in a pipe (None: from `yes`)
            (["-y"], b""),
            (["-y", "-2"], b""),
            (["-y", "-o"], b""),
            ([], None),
            ([], mixed),
            (["-2"], mixed[::-1][1:] + b"\n"),
            (["-y"], b"xn"),   # "Abort?" at the first file to convert, declined
            (["-y"], b"xy"),   # ... and taken: nothing is touched
        ]
        for switches, keys in cases:
            with self.subTest(switches=switches, keys=keys if keys is None else keys[:8]):
                def stdin(keys=keys):
                    if keys is not None:
                        fd = R.keys_in_pipe(keys)
                        self.addCleanup(os.close, fd)
                        return fd
                    yes = subprocess.Popen(["yes", "y"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    self.addCleanup(lambda: (yes.stdout.close(), yes.kill(), yes.wait()))
                    return yes.stdout
                out1, status1, files1 = self.run_with(1, switches, stdin)
                out8, status8, files8 = self.run_with(8, switches, stdin)
                self.assertTrue(out1 == out8, "the outputs differ from byte %d"
                                % R.first_difference(out1, out8))
                self.assertEqual(status1, status8)
                self.assertEqual(sorted(files1), sorted(files8))
                for name in files1:
                    self.assertTrue(files1[name] == files8[name], name + " differs")
                want_out, want_status, want_files = expected(self.tree, switches,
                                                             b"y\n" * 2000 if keys is None else keys)
                self.assertEqual(want_out, out8)
                self.assertEqual(want_status, status8)
                self.assertFiles(want_files)


class SameFileTwiceTest(R.Scratch):
    """Files are opened and locked ahead of their turns, several at once: a
    file reached under two names next to each other (hard links) is taken
    at its first name and said "already converted" at its second, however
    the threads raced for its lock; a survey lists it once."""

    PAIRS = 300  # more than a window of looks ahead

    def lay_out(self):
        self.fresh()
        os.mkdir(self.at("twice"))
        self.data = {}
        for i in range(self.PAIRS):
            first = "twice/r%03d_1.adf" % i
            self.data[i] = K.recording(2048 if i % 3 == 0 else 0, 1 + (i * 97) % 700, seed=i & 0xFF)
            put(self.at(first), self.data[i])
            os.link(self.at(first), self.at("twice/r%03d_2.adf" % i))

    def test_the_first_name_converts_the_second_is_seen(self):
        patterns = ["twice/*.adf", "twice/*_2.adf"]
        self.lay_out()
        converted = {}
        want = K.BANNER
        for i in range(self.PAIRS):
            p = b"twice/r%03d_1.adf" % i
            want += K.converting(p, self.data[i])
            want += K.seen(b"twice/r%03d_2.adf" % i)
            converted[p.decode()] = converted[p.decode().replace("_1", "_2")] = K.converted(self.data[i])
        for i in range(self.PAIRS):
            want += K.seen(b"twice/r%03d_2.adf" % i)
        for jobs in (1, 8, 8, 8):
            with self.subTest(jobs=jobs):
                self.lay_out()
                self.assertRun(["--jobs=%d" % jobs, "-y"] + patterns, want, 0, converted)

    def test_a_hard_link_in_another_folder_is_seen_whatever_the_jobs(self):
        # The batch of the first folder may still hold the file's lock
        # while the second folder's batch is gathered.
        a = K.recording(0, 3 * K.BLOCK, seed=7)
        want = K.BANNER + K.converting(b"d1/a.adf", a) + K.seen(b"d2/b.adf")
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                self.fresh({"d1/a.adf": a})
                os.mkdir(self.at("d2"))
                os.link(self.at("d1/a.adf"), self.at("d2/b.adf"))
                self.assertRun(["--jobs=%d" % jobs, "-y", "-2", "d?/*.adf"], want, 0,
                               {"d1/a.adf": K.converted(a), "d2/b.adf": K.converted(a)})

    def test_a_survey_lists_it_once(self):
        self.lay_out()
        want = K.BANNER + b"".join(K.listed_file(b"twice/r%03d_1.adf" % i, self.data[i]) for i in range(self.PAIRS))
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                self.lay_out()
                before = self.state()
                self.assertRun(["--jobs=%d" % jobs, "--list", "twice/*.adf"], want, 0, before)


class ManyFoldersBetweenBatchesTest(R.Scratch):
    """A converted batch ends while the next is gathered; meanwhile that
    gathering may pass through more folders than the run keeps open. The
    first batch's journal still goes from its own folder."""

    def test_the_journal_of_the_first_folder_goes(self):
        files = {"a/r%d.adf" % i: K.recording(0, 300 + i, seed=i) for i in range(3)}
        files.update({"b%d/p.adf" % k: K.recording(0, 40, bpack=b"P", seed=k) for k in range(12)})
        files.update({"c/r%d.adf" % i: K.recording(2048, 200 + i, seed=20 + i) for i in range(3)})
        want, after = K.BANNER, dict(files)
        for name in sorted(files):
            if name.startswith("b"):
                want += K.packed(name.encode())
            else:
                want += K.converting(name.encode(), files[name])
                after[name] = K.converted(files[name])
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                self.fresh(files)
                self.assertRun(["--jobs=%d" % jobs, "-y", "*/*.adf"], want, 0, after)


class KeyDuringABatchTest(R.Scratch):
    """With -y, a key pressed while a batch runs is taken before the next
    batch: "y" at "Abort?" ends the run with that batch not touched."""

    FOLDERS = ("k1", "k2", "k3", "k4")

    @classmethod
    def setUpClass(cls):
        cls.files = {"%s/r%03d.adf" % (f, i): K.recording(0, 2000 - 7 * i, seed=(i * 3 + j) & 0xFF)
                     for j, f in enumerate(cls.FOLDERS) for i in range(250)}
        cls.order = sorted(cls.files)
        cls.done = {n: K.converted(d) for n, d in cls.files.items()}

    def test_a_key_in_the_middle_of_a_run(self):
        if len(K.program()) != 1:
            self.skipTest("the key must reach the program itself, not a runner")
        first = self.at(self.order[0])
        for jobs in (1, 8):
            for answer in (b"y", b"n"):
                with self.subTest(jobs=jobs, answer=answer):
                    for attempt in range(5):
                        self.fresh(self.files)
                        p = subprocess.Popen(K.program() + ["--jobs=%d" % jobs, "-y"]
                                             + [f + "/*.adf" for f in self.FOLDERS], cwd=self.dir,
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
                        self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                        fd = os.open(first, os.O_RDONLY)
                        deadline = time.monotonic() + 30
                        while os.pread(fd, 2, 2) != b"\x00\x08" and p.poll() is None:
                            self.assertLess(time.monotonic(), deadline, "the first file was never converted")
                        os.close(fd)
                        out, err = p.communicate(b"x" + answer, timeout=60)
                        if K.ABORT in out:
                            break
                    else:
                        self.fail("the run always ended before the key came")
                    self.assertEqual(b"", err)
                    self.assertEqual(1, out.count(K.ABORT))
                    head = out[:out.index(K.ABORT)]
                    # Each file before the question converted whole, none of it after.
                    done = 0
                    texts = [K.converting(n.encode(), self.files[n]) for n in self.order]
                    pos = len(K.BANNER)
                    self.assertEqual(K.BANNER, head[:pos])
                    while pos < len(head):
                        self.assertTrue(head.startswith(texts[done], pos), "output at %d: %r"
                                        % (pos, head[pos:pos + 80]))
                        pos += len(texts[done])
                        done += 1
                    self.assertGreater(done, 0)
                    self.assertLess(done, len(self.order), "the question came after the last file")
                    if answer == b"y":
                        self.assertEqual(1, p.returncode)
                        self.assertEqual(head + K.ABORT, out)
                        want = dict(self.files, **{n: self.done[n] for n in self.order[:done]})
                    else:
                        self.assertEqual(0, p.returncode)
                        self.assertEqual(head + K.ABORT + b"".join(texts[done:]), out)
                        want = self.done
                    self.assertFiles(want)


# ---- signals and kills in the middle ---------------------------------------

def wait_for_header(path, value, p, deadline):
    """Polls the two bytes at 2-3 of path until they are value; False if the
    run ended first."""
    fd = os.open(path, os.O_RDONLY)
    try:
        while os.pread(fd, 2, 2) != value:
            if p.poll() is not None:
                return False
            if time.monotonic() > deadline:
                raise AssertionError("the mark never came")
        return True
    finally:
        os.close(fd)


def stop(p):
    """Stops p and waits until it is stopped; a run that ends meanwhile
    (reaped by a thread that reads its terminal) is left as it is."""
    p.send_signal(signal.SIGSTOP)  # nothing is sent once p is reaped
    while True:
        try:
            state = R.process_state(p.pid)
        except (FileNotFoundError, ProcessLookupError):
            return
        if state in ("T", "Z"):
            return
        time.sleep(0.0005)


class Midway(R.Scratch):
    @classmethod
    def setUpClass(cls):
        if len(K.program()) != 1:
            raise unittest.SkipTest("the signals must reach the program itself, not a runner")

    def start(self, args, stdout=subprocess.PIPE):
        p = subprocess.Popen(K.program() + ["--jobs=8"] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=stdout, stderr=subprocess.PIPE, preexec_fn=R.default_signals)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def next_run(self, args, files, killed, declining):
        """The run after a kill -9 over files (name -> original and
        converted bytes), which the killed run left as killed: each file
        whole after it, its texts in order, no journal."""
        out, status = K.run(["--jobs=8"] + args, cwd=self.dir)
        self.assertEqual(0, status)
        pos, restores = len(K.BANNER), 0
        self.assertEqual(K.BANNER, out[:pos])
        for name in sorted(files):
            (orig, conv), p, now = files[name], name.encode(), get(self.at(name))
            was = killed[name]
            if was != orig and was != conv:  # marked or part-converted: put back first
                self.assertTrue(out.startswith(K.restored(p), pos), "%s: %r" % (name, out[pos:pos + 120]))
                pos += len(K.restored(p))
                restores += 1
            elif out.startswith(K.restored(p), pos):  # an untouched file the journal holds
                self.assertTrue(was == orig, name + " was converted, yet restored")
                pos += len(K.restored(p))
            if declining:
                self.assertTrue(now == (conv if was == conv else orig), name + " is not whole")
                text = K.question(p, K.coding_of(now))
            elif was == conv:
                self.assertTrue(now == conv, name + " changed")
                text = K.already(p, K.coding_of(conv))
            else:
                self.assertTrue(now == conv, name + " not converted")
                text = K.converting(p, orig)
            self.assertTrue(out.startswith(text, pos), "%s: %r" % (name, out[pos:pos + 120]))
            pos += len(text)
        self.assertEqual(len(out), pos, "more output: %r" % out[pos:pos + 120])
        self.assertEqual([], journals(self.dir))
        return restores


class BatchMidway(Midway):
    """A batch of many small files on 8 threads."""

    N = 600

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {"s%03d.adf" % i: K.recording(0, 2 * K.BLOCK - i, seed=i & 0xFF) for i in range(cls.N)}
        cls.pairs = {n: (d, K.converted(d)) for n, d in cls.files.items()}
        cls.watched = "s%03d.adf" % (cls.N // 2)  # its samples converted midway

    TAIL = 100

    def samples_changed(self, name):
        with open(self.at(name), "rb") as f:
            f.seek(K.SAMPLES_AT)
            return f.read(16) != self.files[name][K.SAMPLES_AT:K.SAMPLES_AT + 16]

    def samples_converted(self, p):
        """Waits while the watched file's samples are as they were."""
        data = self.files[self.watched]
        fd = os.open(self.at(self.watched), os.O_RDONLY)
        try:
            while os.pread(fd, 16, K.SAMPLES_AT) == data[K.SAMPLES_AT:K.SAMPLES_AT + 16] and p.poll() is None:
                pass
        finally:
            os.close(fd)

    def test_a_signal_in_a_batch_ends_the_run_with_every_file_whole(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                for attempt in range(10):
                    self.fresh(self.files)
                    p = self.start(["-y", "*.adf"])
                    if not wait_for_header(self.at(self.watched), b"\x00\x48", p, time.monotonic() + 30):
                        p.communicate(timeout=60)
                        continue
                    self.samples_converted(p)
                    stop(p)
                    now = get(self.at(self.watched))
                    begun = [n for n in sorted(self.files) if self.samples_changed(n)]
                    # Its chunk is done, its header not yet, and the files are taken in
                    # order by eight threads: so far from the last, none of the last
                    # tail was in a thread's hands. A machine too busy to catch the run
                    # there in ten tries still has the rest of the rule asked, on the
                    # last try's run if it has not ended.
                    caught = (now[2:4] == b"\x00\x48" and now[4:] == self.pairs[self.watched][1][4:] and
                              not set(begun) & set(sorted(self.files)[-self.TAIL:]))
                    if caught or (attempt == 9 and p.poll() is None):
                        break
                    p.send_signal(signal.SIGCONT)
                    p.communicate(timeout=60)
                else:
                    self.skipTest("every try's run ended before its stop: the machine too busy to stop it in time")
                p.send_signal(sig)
                os.kill(p.pid, signal.SIGCONT)
                out, err = p.communicate(timeout=60)
                self.assertEqual(-sig, p.returncode)
                self.assertEqual(b"", err)
                self.assertEqual([], journals(self.dir))
                want, done = K.BANNER, []
                for name in sorted(self.files):
                    now = get(self.at(name))
                    if now == self.pairs[name][1]:
                        want += K.converting(name.encode(), self.files[name])
                        done.append(name)
                    else:
                        self.assertTrue(now == self.files[name], name + " is neither as it was nor converted")
                self.assertEqual(want, out)
                self.assertEqual([], [n for n in begun if n not in done])  # begun: finished
                self.assertIn(self.watched, done)
                if caught:
                    self.assertNotIn("s%03d.adf" % (self.N - 1), done)  # the last was never begun

    def test_a_kill_in_a_batch_leaves_what_the_next_run_makes_whole(self):
        for args, declining in ((["-y", "-2", "*.adf"], False), (["*.adf"], True)):
            with self.subTest(args=args):
                for attempt in range(10):
                    self.fresh(self.files)
                    p = self.start(["-y", "*.adf"], stdout=subprocess.DEVNULL)
                    caught = wait_for_header(self.at(self.watched), b"\x00\x48", p, time.monotonic() + 30)
                    if caught:
                        self.samples_converted(p)
                    p.kill()
                    p.communicate(timeout=60)
                    killed = self.state()
                    if caught and any(killed[n] not in self.pairs[n] for n in self.files):
                        break
                else:
                    self.fail("no kill came in the middle of a batch")
                self.assertGreater(self.next_run(args, self.pairs, killed, declining), 0)


class StopToldTruly(Midway):
    """A stop in any phase of a run over many small files, by Ctrl-C on a
    terminal or SIGTERM, on 1 and 8 threads: no file is reported as an
    error or refused because of it; every file is as it was or converted,
    and the account and the record count exactly the files converted."""

    N = 3000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {"s%04d.adf" % i: K.recording(0, 3840 + i % 7, seed=i & 0xFF) for i in range(cls.N)}
        cls.done = {n: K.converted(d) for n, d in cls.files.items()}

    # Where the run is stopped: a look at the folder that tells the phase,
    # or a moment after the start.
    @staticmethod
    def journal_written(folder):
        return any(n.endswith(".tmp") for n in journals(folder))

    @staticmethod
    def journal_in_force(folder):
        return any(not n.endswith(".tmp") for n in journals(folder))

    def stopped_where(self, p, moment):
        deadline = time.monotonic() + 30
        if isinstance(moment, float):
            time.sleep(moment)
        else:
            while p.poll() is None and not moment(self.dir) and time.monotonic() < deadline:
                pass
        if p.poll() is None:
            stop(p)

    def test_a_stop_in_any_phase_says_only_what_happened(self):
        moments = [("the fingerprints", self.journal_written), ("the marks or the samples", self.journal_in_force),
                   ("soon", 0.05), ("later", 0.3)]
        for jobs in (1, 8):
            for how in ("ctrl-c", "sigterm"):
                for what, moment in moments:
                    with self.subTest(jobs=jobs, how=how, moment=what):
                        self.fresh(self.files)
                        t = R.Terminal(self.dir, ["-y", "--jobs=%d" % jobs, "--log=run.log", "*.adf"])
                        self.addCleanup(t.close)
                        drain = threading.Thread(target=t.finish, kwargs={"timeout": 120})
                        drain.start()  # the terminal is read all along: the run never waits for it
                        self.stopped_where(t.proc, moment)
                        if how == "ctrl-c":
                            t.send(b"\x03")  # the terminal's interrupt, to its foreground group
                        else:
                            t.proc.send_signal(signal.SIGTERM)
                        # A run that ended before its moment (a fast disk) is
                        # reaped by the drain already: then there is none to wake.
                        t.proc.send_signal(signal.SIGCONT)
                        drain.join()
                        out, status = t.out, t.proc.wait()
                        self.assertIn(status, (0, -signal.SIGINT if how == "ctrl-c" else -signal.SIGTERM))
                        for bad in (b"error reading", b"not processing", b"left unchanged"):
                            self.assertFalse(bad in out, out[max(out.find(bad) - 200, 0):][:400])
                        self.assertEqual([], journals(self.dir))
                        converted = []
                        for n in sorted(self.files):
                            now = get(self.at(n))
                            self.assertTrue(now in (self.files[n], self.done[n]), n + " is neither as it was nor converted")
                            if now == self.done[n]:
                                converted.append(n)
                        lines = [json.loads(l) for l in get(self.at("run.log")).splitlines()]
                        self.assertEqual(converted, [e["path"] for e in lines[1:-1] if e.get("outcome") == "converted"])
                        self.assertEqual([], [e["path"] for e in lines[1:-1] if e.get("outcome") != "converted"])
                        # Each file said converted is, in order. What a terminal has not
                        # taken when the stop comes is dropped, not waited for: the texts
                        # of a file or two, or the account, may be missing, never a wrong
                        # one.
                        said = [n.decode() for n in re.findall(rb"\nconverting <([^>]*)>", out.replace(b"\r\n", b"\n"))]
                        self.assertEqual(said, [n for n in converted if n in set(said)])
                        # A stop that comes once every file is converted may find the
                        # account out already (the run still ends by it), or come before
                        # it: either account then tells the truth. A Ctrl-C typed after
                        # the run ended is echoed by the terminal itself.
                        if out.endswith(b"^C"):
                            out = out[:-2]
                        accounts = [K.stopped(len(converted), 0, 0, b"-2" if converted else None)] if status else []
                        if not status or len(converted) == self.N:
                            accounts.append(K.account(len(converted), 0, 0))
                        self.assertTrue(any(out.endswith(R.on_terminal(a)) for a in accounts) or b"signflip:" not in out,
                                        out[-200:])
                        if not status:
                            self.assertEqual(self.N, len(converted))


class StopBetweenFolders(Midway):
    """A run over a folder it converts, then a folder already in the wanted
    coding, then one more: stopped once the second folder is said, then sent
    SIGINT and let go on, it begins no file of the third folder."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {}
        for d, ictln in (("f1", 0), ("f2", 2048), ("f3", 0)):
            for i in range(40):
                cls.files["%s/r%02d.adf" % (d, i)] = K.recording(ictln, 9000 + 13 * i, seed=i)

    def test_no_file_of_the_next_folder_is_begun(self):
        last = K.already(b"f2/r39.adf", 2048)
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                for attempt in range(10):
                    self.fresh(self.files)
                    t = R.Terminal(self.dir, ["-y", "-2", "--jobs=%d" % jobs, "f1/*.adf", "f2/*.adf", "f3/*.adf"])
                    self.addCleanup(t.close)
                    t.out = t._read_until(lambda d: R.on_terminal(last) in d, b"", 60)
                    self.assertIn(R.on_terminal(last), t.out, "the second folder was never said")
                    stop(t.proc)
                    # Between the text and the stop a busy machine's run may have gone
                    # on: caught only where no file of the third folder is touched and
                    # no journal there begun. Not caught in ten tries, the last try's
                    # run (if it has not ended) still has the rest of the rule asked.
                    caught = t.proc.poll() is None and not journals(self.at("f3")) and all(
                        get(self.at(n)) == d for n, d in self.files.items() if n.startswith("f3/"))
                    if caught or (attempt == 9 and t.proc.poll() is None):
                        break
                    t.proc.send_signal(signal.SIGCONT)
                    t.finish()
                else:
                    self.skipTest("every try's run ended before its stop: the machine too busy to stop it in time")
                t.proc.send_signal(signal.SIGINT)
                t.proc.send_signal(signal.SIGCONT)
                out, status = t.finish()
                self.assertEqual(-signal.SIGINT, status)
                third = []
                for n, data in self.files.items():
                    now = get(self.at(n))
                    if n.startswith("f3/"):
                        self.assertTrue(now in (data, K.converted(data)), n + " is neither as it was nor converted")
                        if now != data:
                            third.append(n)
                    else:
                        self.assertTrue(now == (K.converted(data) if n.startswith("f1/") else data), n)
                # Each of them said (a stop drops what the terminal has not taken yet).
                said = re.findall(rb"\nconverting <(f3/[^>]*)>", out.replace(b"\r\n", b"\n"))
                self.assertEqual([], [n.decode() for n in said if n.decode() not in third])
                if caught:
                    self.assertEqual([], third)
                self.assertEqual([], journals(self.at("f3")))


@unittest.skipUnless(os.access("/usr/bin/time", os.X_OK), "needs GNU time to measure memory")
class FlatMemory(R.Scratch):
    """A run's memory does not grow with the file: the fingerprints of a
    window of chunks live only while it is written to the journal."""

    def peak(self, name, jobs):
        with tempfile.NamedTemporaryFile() as f:
            p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f.name] + K.program() +
                               ["-y", "--jobs=%d" % jobs, name], cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, timeout=120)
            self.assertEqual(0, p.returncode)
            return int(f.read().split()[-1])

    def test_a_large_file_costs_no_more_than_a_small_one(self):
        if len(K.program()) != 1:
            self.skipTest("measures the program itself, not a runner")
        with open(K.program()[0], "rb") as f:
            if b"__asan_init" in f.read():
                # Its allocator keeps what was freed and caches by thread.
                self.skipTest("a sanitizer's allocator is not the program's")
        small, _ = K.big_recording(2048, 3, b"")    # 32 MiB: as many chunks as threads, and more
        large, _ = K.big_recording(16384, 4, b"")   # 256 MiB
        put(self.at("small.adf"), small)
        put(self.at("large.adf"), large)
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                grown = self.peak("large.adf", jobs) - self.peak("small.adf", jobs)
                self.assertLess(grown, 2048, "KiB more for 256 MiB than for 32 MiB")


class LargeFileMidway(Midway):
    """A file of 96 chunks on 8 threads, in both directions."""

    BLOCKS = 96 * 64

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        data, done = spread(cls.BLOCKS, 31, b"tail")
        cls.recs = {0: (data, done), 2048: (done, data)}
        lenpnt = cls.BLOCKS * K.BLOCK
        cls.figures = [b"\r%d%%" % (l * 100 // lenpnt) for l in range(0, lenpnt, K.BLOCK)]

    def caught(self, ictln, args, stdout=subprocess.PIPE):
        """A run over big.adf stopped in the middle of its samples: the
        first block converted, the last not yet. (The mark alone is no
        sign: a batch marks its files before any of them begins.)"""
        data, done = self.recs[ictln]
        first = slice(K.SAMPLES_AT, K.SAMPLES_AT + 2 * K.BLOCK)
        last = slice(len(data) - 4 - 2 * K.BLOCK, len(data) - 4)
        for attempt in range(20):
            put(self.at("big.adf"), data)
            p = self.start(args + ["big.adf"], stdout=stdout)
            if wait_for_header(self.at("big.adf"), MARK[ictln], p, time.monotonic() + 30):
                fd = os.open(self.at("big.adf"), os.O_RDONLY)
                while os.pread(fd, 16, first.start) == data[first.start:first.start + 16] and p.poll() is None:
                    pass
                os.close(fd)
                stop(p)
                now = get(self.at("big.adf"))
                if now[2:4] == MARK[ictln] and now[first] == done[first] and now[last] == data[last]:
                    return p
                os.kill(p.pid, signal.SIGCONT)
            p.communicate(timeout=60)
        self.fail("the run was never caught in the middle of the file")

    def test_a_signal_mid_file_ends_the_run_with_the_file_whole(self):
        for ictln in (0, 2048):
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(coding=ictln, signal=sig.name):
                    data, done = self.recs[ictln]
                    p = self.caught(ictln, ["-y"])
                    p.send_signal(sig)
                    os.kill(p.pid, signal.SIGCONT)
                    out, err = p.communicate(timeout=60)
                    self.assertEqual(-sig, p.returncode)
                    self.assertEqual(b"", err)
                    self.assertEqual([], journals(self.dir))
                    now = get(self.at("big.adf"))
                    self.assertTrue(now == data or now == done, "big.adf is neither as it was nor converted")
                    head = K.BANNER + K.converting_to(b"big.adf", ictln)
                    end = b"\r100%" if now == done else K.left_unchanged(b"big.adf")
                    self.assertEqual(head, out[:len(head)])
                    self.assertTrue(out.endswith(end), "the output ends in %r" % out[-60:])
                    self.assertTrue(K.in_order(out[len(head):-len(end)], self.figures),
                                    "figures out of order: %r" % out[-80:])

    def test_a_kill_mid_file_leaves_what_the_next_run_makes_whole(self):
        for ictln in (0, 2048):
            for declining in (False, True):
                with self.subTest(coding=ictln, declining=declining):
                    data, done = self.recs[ictln]
                    p = self.caught(ictln, ["-y"], stdout=subprocess.DEVNULL)
                    p.kill()
                    p.communicate(timeout=60)
                    killed = {"big.adf": get(self.at("big.adf"))}
                    args = ["big.adf"] if declining else ["-y", "-2" if ictln == 0 else "-o", "big.adf"]
                    self.assertEqual(1, self.next_run(args, {"big.adf": (data, done)}, killed, declining))


class SignalAfterABatchOfNothing(Midway):
    """One pattern over a folder to convert, a folder of 2,100 files already
    in the wanted coding and a folder of 300 more to convert, on 4 threads:
    the second folder's first 2,000 files are a batch that converts nothing,
    inside which the first folder's batch ends. SIGINT once the third
    folder has begun ends the run by SIGINT, every file whole, no journal."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = {"f1/a%02d.adf" % i: K.recording(0, 3000 + 7 * i, seed=i) for i in range(20)}
        already = K.recording(2048, 8, seed=2)
        cls.files.update({"f2/b%04d.adf" % i: already for i in range(2100)})
        third = K.recording(0, 3 * K.BLOCK, seed=3)  # 48 KiB: one chunk, finished once begun
        cls.files.update({"f3/c%03d.adf" % i: third for i in range(300)})

    def test_a_signal_in_the_folder_after_it_ends_the_run(self):
        first = self.at("f3/c000.adf")
        for attempt in range(5):
            self.fresh(self.files)
            with open(self.at("out"), "wb") as out:  # read after the run: a pipe would hold it up
                p = subprocess.Popen(K.program() + ["--jobs=4", "-y", "-2", "f?/*.adf"], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                     preexec_fn=R.default_signals)
            self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
            caught = wait_for_header(first, MARK[0], p, time.monotonic() + 60)
            if caught:
                stop(p)
                caught = p.poll() is None and R.process_state(p.pid) == "T"
            if caught:
                p.send_signal(signal.SIGINT)
                p.send_signal(signal.SIGCONT)
            err = p.communicate(timeout=60)[1]
            self.assertEqual(b"", err)
            self.assertEqual(-signal.SIGINT if caught else 0, p.returncode,
                             "stopped and sent SIGINT once the third folder began" if caught else "ended first")
            for d in ("f1", "f2", "f3"):
                self.assertEqual([], journals(self.at(d)), d)
            want, converted = K.BANNER, []
            for name in sorted(self.files):
                data, now = self.files[name], get(self.at(name))
                if name.startswith("f2/"):
                    self.assertTrue(now == data, name + " changed")
                    want += K.already(name.encode(), 2048)
                elif now == K.converted(data):
                    want += K.converting(name.encode(), data)
                    converted.append(name)
                else:
                    self.assertTrue(now == data, name + " is neither as it was nor converted")
                    self.assertTrue(name.startswith("f3/"), name + " was not converted")
            self.assertEqual(want, get(self.at("out")))
            if caught:
                return
            self.assertEqual(len(self.files) - 2100, len(converted))  # a run not stopped converts all
        self.skipTest("every try's run ended before it could be stopped in the third folder")


def io_read(pid):
    """The bytes pid has read so far (its rchar), or None once it is gone."""
    try:
        with open("/proc/%d/io" % pid) as f:
            return int(next(l for l in f if l.startswith("rchar:")).split()[1])
    except (OSError, StopIteration):
        return None


class StopInACheckOfTheSecondBatch(Midway):
    """--check with the record on 4 threads: 1,001 tiny files to convert,
    then 64 large files already in the wanted coding, whose samples the
    second batch reads while the first one's are flushed. SIGINT during
    that read ends the run by SIGINT; every "is already" line said has its
    record line with the same text, and a file whose read the signal cut
    off is neither said nor recorded."""

    LARGE = 192 * K.BLOCK  # 3 MiB of samples: 64 of them pass one read window of 4 threads

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rest = K.recording(0, 0)[K.ADH_SIZE:K.SAMPLES_AT]

        def fitting(i):  # two's complement words within its 12 bits, which --check lets convert
            n = 300 + i % 50
            return K.header(0, n, seed=i & 0xFF) + rest + struct.pack(
                "<%dH" % n, *(((k * 37 + i) % 4096 - 2048) & 0xFFFF for k in range(n)))
        cls.tiny = {"t%04d.adf" % i: fitting(i) for i in range(1001)}
        cls.tiny_bytes = sum(len(d) for d in cls.tiny.values())

    def lay_out(self):
        self.fresh(self.tiny)
        head = K.recording(2048, self.LARGE, words=0, seed=5)
        for i in range(64):  # zero words, in holes: offset binary's -2048, which fit it
            with open(self.at("u%02d.adf" % i), "wb") as f:
                f.write(head)
                f.truncate(K.SAMPLES_AT + 2 * self.LARGE)
        return head + bytes(2 * self.LARGE)

    def test_every_file_said_to_be_already_has_its_record_line(self):
        for attempt in range(10):
            large = self.lay_out()
            with open(self.at("out"), "wb") as out:
                p = subprocess.Popen(K.program() + ["-y", "-2", "--check", "--jobs=4", "--log=run.log", "*.adf"],
                                     cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                     preexec_fn=R.default_signals)
            self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
            # The tiny files are read twice or so: past that, the large ones are.
            beyond, deadline = 3 * self.tiny_bytes + (8 << 20), time.monotonic() + 60
            while p.poll() is None and (io_read(p.pid) or 0) < beyond and time.monotonic() < deadline:
                pass
            stop(p)
            stopped = p.poll() is None and R.process_state(p.pid) == "T"
            if stopped:
                p.send_signal(signal.SIGINT)
                p.send_signal(signal.SIGCONT)
            err = p.communicate(timeout=60)[1]
            self.assertEqual(b"", err)
            self.assertEqual(-signal.SIGINT if stopped else 0, p.returncode)
            self.assertEqual([], journals(self.dir))
            for name, data in self.tiny.items():
                self.assertTrue(get(self.at(name)) in (data, K.converted(data)), name + " is not whole")
            for i in range(64):
                self.assertTrue(get(self.at("u%02d.adf" % i)) == large, "u%02d.adf changed" % i)
            out = get(self.at("out"))
            said = {m.group(1).decode(): m.group(0).decode()
                    for m in re.finditer(rb"\n<(u\d\d\.adf)> is already offset binary[^\n]*", out)}
            with open(self.at("run.log"), "rb") as f:
                lines = [json.loads(line) for line in f]
            recorded = {e["path"]: (e["outcome"], e["text"]) for e in lines if e.get("path", "").startswith("u")}
            self.assertEqual({n: ("skipped", text) for n, text in said.items()}, recorded)
            if 0 < len(said) < 64:  # the signal cut the second batch's read short: the case asked of
                self.assertTrue(stopped)
                return
        self.skipTest("no try's signal came while the second batch read the 64 files")


if __name__ == "__main__":
    unittest.main(verbosity=2)
