"""Black-box tests of what a run must survive: a disk that fills up during a
conversion, terminating signals and a broken pipe in the middle of a file,
a signal at a question, and one file reached twice in a run.

Run with the program named by SIGNFLIP_CMD. The full-disk test mounts a
small tmpfs and is skipped, with its reason, where that cannot be done.
"""
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get, put  # noqa: E402


class DiskFull(R.Scratch):
    """A block write that runs out of space part-way is undone."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        self.mnt = self.at("mnt")
        os.mkdir(self.mnt)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.mnt],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + p.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", self.mnt])

    def test_no_space_left_part_way_through_a_block_leaves_the_file_unchanged(self):
        # 32,768 real words, then holes up to 2 Mi words: 4 MiB that a
        # 256 KiB file system cannot hold once the holes are written.
        lenpnt = 2 << 20
        big = os.path.join(self.mnt, "big.adf")
        with open(big, "wb") as f:
            f.write(K.recording(0, lenpnt, words=32768))
            f.truncate(K.SAMPLES_AT + 2 * lenpnt + 3)
        original = get(big)
        allocated = os.stat(big).st_blocks
        st = os.statvfs(self.mnt)
        self.assertLess(st.f_bavail * st.f_frsize, 2 * lenpnt, "the holes would fit")
        small = K.recording(2048, 100, seed=2)
        put(self.at("small.adf"), small)

        out, status = K.run(["-y", "mnt/big.adf", "small.adf"], cwd=self.dir)

        self.assertEqual(K.BANNER + K.converting_to(b"mnt/big.adf", 0) + K.error_writing(b"mnt/big.adf")
                         + K.left_unchanged(b"mnt/big.adf") + K.converting(b"small.adf", small), out)
        self.assertEqual(2, status)
        self.assertTrue(get(big) == original, "the file on the full disk was changed")
        self.assertGreater(os.stat(big).st_blocks, allocated, "no part of the block was written")
        self.assertEqual(K.converted(small), get(self.at("small.adf")))

    def fill(self, leave):
        """Fills the mount up to `leave` bytes free, with a file of its own."""
        filler = os.path.join(self.mnt, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while os.write(fd, b"\xff" * 4096) > 0:
                pass
        except OSError:  # no space left
            pass
        os.ftruncate(fd, max(0, os.fstat(fd).st_size - leave))
        os.close(fd)
        st = os.statvfs(self.mnt)
        self.assertEqual(leave, st.f_bavail * st.f_frsize, "the room left")
        return filler

    def test_a_disk_too_full_for_the_journal_is_said_as_such(self):
        # No room at all, and 16 KiB for a journal of some 70 KiB (the
        # prints of a sparse recording of 8,192 units): a run, and the
        # survey before it, name the full disk, not the folder's rights.
        small = K.recording(2048, 100, seed=2)
        sparse = K.recording(0, 2 << 20, words=100, seed=4)
        fixtures = [  # what is written, the length (holes after it), the room left
            (K.recording(0, 3 * K.BLOCK, seed=3), None, 0),
            (sparse, K.SAMPLES_AT + 2 * (2 << 20), 16384),
        ]
        full = K.too_full(b"mnt/f.adf")
        for written, length, leave in fixtures:
            data = written if length is None else written + bytes(length - len(written))
            cases = [  # arguments, keys, output after the banner
                (["-y", "mnt/f.adf", "small.adf"], b"", full + K.converting(b"small.adf", small)),
                (["-y", "--jobs=1", "mnt/*.adf", "small.adf"], b"", full + K.converting(b"small.adf", small)),
                (["-y", "--jobs=4", "mnt/f.adf", "small.adf"], b"", full + K.converting(b"small.adf", small)),
                (["mnt/f.adf"], b"y", K.question(b"mnt/f.adf", 0) + full),
                (["--list", "mnt/f.adf", "small.adf"], b"", full + K.listed(b"small.adf", 2048, 100)),
                (["--list", "-2", "mnt/f.adf"], b"", full),
            ]
            for args, keys, out in cases:
                with self.subTest(leave=leave, args=args):
                    for n in os.listdir(self.mnt):
                        os.remove(os.path.join(self.mnt, n))
                    with open(os.path.join(self.mnt, "f.adf"), "wb") as f:
                        f.write(written)
                        f.truncate(len(data))
                    put(self.at("small.adf"), small)
                    self.fill(leave)
                    fd = R.keys_in_pipe(keys)
                    try:
                        p = subprocess.run(K.program() + args, cwd=self.dir, stdin=fd, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, timeout=60)
                    finally:
                        os.close(fd)
                    self.assertEqual((K.BANNER + out, b"", 2), (p.stdout, p.stderr, p.returncode))
                    self.assertTrue(get(os.path.join(self.mnt, "f.adf")) == data, "f.adf was changed")
                    self.assertEqual(["f.adf", "filler"], sorted(os.listdir(self.mnt)), "a journal was left")
            # With the room back, the survey finds nothing wrong, and the
            # file that fits the disk converts.
            os.remove(os.path.join(self.mnt, "filler"))
            out, status = K.run(["--list", "mnt/f.adf"], cwd=self.dir)
            words = (len(data) - K.SAMPLES_AT) // 2
            self.assertEqual((K.BANNER + K.listed(b"mnt/f.adf", 0, words), 0), (out, status))
            if length is None:
                out, status = K.run(["-y", "mnt/f.adf"], cwd=self.dir)
                self.assertEqual((K.BANNER + K.converting(b"mnt/f.adf", data), 0), (out, status))
                self.assertTrue(get(os.path.join(self.mnt, "f.adf")) == K.converted(data))

    def test_a_disk_with_no_file_left_is_too_full_for_the_journal(self):
        # Room for bytes, but no file to hold them (its folder and f.adf
        # take the two it has).
        few = self.at("few")
        os.mkdir(few)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=2", "tmpfs", few],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs of two files: " + p.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", few])
        data = K.recording(0, 100, seed=5)
        put(os.path.join(few, "f.adf"), data)
        full = K.too_full(b"few/f.adf")
        for args in (["-y", "few/f.adf"], ["-y", "--jobs=1", "few/f.adf"], ["--list", "few/f.adf"]):
            with self.subTest(args=args):
                self.assertEqual((K.BANNER + full, 2), K.run(args, cwd=self.dir))
                self.assertEqual(data, get(os.path.join(few, "f.adf")))
                self.assertEqual(["f.adf"], os.listdir(few))


def ignore_sigpipe():
    R.default_signals()
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def unread(fd):
    buf = fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buf)[0]


class Signals(R.Scratch):
    """A signal while a file is converted ends the run with that file whole:
    converted in full or as it was, never half. Output that nobody reads
    never keeps the run from its end."""

    BLOCKS = 4096  # 64 MiB, about 20 KB of progress figures

    @classmethod
    def setUpClass(cls):
        if len(K.program()) != 1:
            raise unittest.SkipTest("the signals must reach the program itself, not a runner")
        lenpnt = cls.BLOCKS * K.BLOCK
        cls.big, cls.big_converted = K.big_recording(cls.BLOCKS, 3, b"tail")
        cls.second = K.recording(0, 3 * K.BLOCK, seed=4)
        cls.figures = [b"\r%d%%" % (l * 100 // lenpnt) for l in range(0, lenpnt, K.BLOCK)]
        cls.last_block = slice(len(cls.big) - 4 - 2 * K.BLOCK, len(cls.big) - 4)

    def setUp(self):
        super().setUp()
        self.fresh_files()
        # Everything the run prints for the first file.
        self.head = K.BANNER + K.converting_to(b"big.adf", 0)
        self.first_file = K.BANNER + K.converting(b"big.adf", self.big)

    def fresh_files(self):
        put(self.at("big.adf"), self.big)
        put(self.at("second.adf"), self.second)

    def start(self, stdout, preexec_fn=R.default_signals):
        p = subprocess.Popen(K.program() + ["-y", "big.adf", "second.adf"], cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                             preexec_fn=preexec_fn)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p

    def last_block_untouched(self):
        with open(self.at("big.adf"), "rb") as f:
            f.seek(self.last_block.start)
            return f.read(2 * K.BLOCK) == self.big[self.last_block]

    def stop_mid_file(self, p, out_of, out=b""):
        """Stops p (SIGSTOP) as soon as out_of() shows progress figures, if
        it is then still in the middle of big.adf. Returns what was read,
        or None if the run got past the file first."""
        deadline = time.monotonic() + 60
        while len(out) <= len(self.head):
            self.assertLess(time.monotonic(), deadline, "no progress figures; status %r" % p.poll())
            out += out_of()
        os.kill(p.pid, signal.SIGSTOP)
        while R.process_state(p.pid) != "T":
            self.assertLess(time.monotonic(), deadline, "the run did not stop")
            time.sleep(0.001)
        return out if self.last_block_untouched() else None

    def started_mid_file(self):
        """A run stopped in the middle of big.adf, its standard output a pipe
        that holds all it prints; the pipe's read end, what was read."""
        for _ in range(5):
            self.fresh_files()
            r, w = os.pipe()
            p = self.start(w)
            os.close(w)
            out = self.stop_mid_file(
                p, lambda: os.read(r, 65536) if select.select([r], [], [], 1)[0] else b"")
            if out is not None:
                return p, r, out
            os.kill(p.pid, signal.SIGCONT)
            p.wait(timeout=60)
            os.close(r)
        self.fail("the run was never caught in the middle of big.adf")

    def assert_big_whole(self, out, end_seen=True):
        """big.adf converted in full and out ending in "\\r100%", or big.adf as
        it was and out ending in "left unchanged"; before that, the progress
        figures in order, some perhaps skipped. second.adf untouched. Where
        end_seen is false, out may stop anywhere between whole messages."""
        data = get(self.at("big.adf"))
        self.assertTrue(data == self.big_converted or data == self.big,
                        "big.adf is neither as it was nor converted in full")
        self.assertEqual([], J.journals(self.dir))
        self.assertEqual(self.second, get(self.at("second.adf")))
        if not end_seen and len(out) <= len(self.head):
            self.assertEqual(self.head[:len(out)], out)
            return
        self.assertEqual(self.head, out[:len(self.head)])
        rest = out[len(self.head):]
        end = b"\r100%" if data == self.big_converted else K.left_unchanged(b"big.adf")
        if rest.endswith(end):
            rest = rest[:-len(end)]
        else:
            self.assertFalse(end_seen, "the output does not end in %r: %r" % (end, out[-60:]))
        self.assertTrue(K.in_order(rest, self.figures), "figures out of order: %r" % rest[-60:])

    def test_a_signal_mid_file_ends_the_run_with_that_file_whole(self):
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                   signal.SIGIO, signal.SIGRTMIN, signal.SIGRTMIN + 3, signal.SIGRTMAX]
        for sig in signals:
            with self.subTest(signal=signal.Signals(sig).name if sig < signal.SIGRTMIN else sig):
                p, r, out = self.started_mid_file()
                p.send_signal(sig)
                os.kill(p.pid, signal.SIGCONT)
                out += R.read_until(r, lambda d: False, 60)
                os.close(r)
                err = p.communicate(timeout=60)[1]
                self.assertEqual(-sig, p.returncode)
                self.assertEqual(b"", err)
                self.assert_big_whole(out)

    def test_a_broken_pipe_mid_file_ends_the_run_with_that_file_whole(self):
        p, r, out = self.started_mid_file()
        os.close(r)  # as `| head -c 20`
        os.kill(p.pid, signal.SIGCONT)
        err = p.communicate(timeout=60)[1]
        self.assertEqual(-signal.SIGPIPE, p.returncode)
        self.assertEqual(b"", err)
        self.assert_big_whole(out, end_seen=False)

    def blocked_pipe(self):
        """A one-page pipe for standard output that nobody reads."""
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        self.assertLess(fcntl.fcntl(w, fcntl.F_GETPIPE_SZ) * 2, len(self.first_file))
        return r, w

    def test_output_that_nobody_reads_never_keeps_a_file_from_its_end(self):
        r, w = self.blocked_pipe()
        p = self.start(w)
        os.close(w)
        deadline = time.monotonic() + 60
        while get(self.at("second.adf")) != K.converted(self.second):
            self.assertLess(time.monotonic(), deadline, "the conversion waits for the pipe")
            time.sleep(0.01)
        self.assertTrue(get(self.at("big.adf")) == self.big_converted, "big.adf not converted")
        # Outside a file's change the run may wait for its reader, as any
        # program does, and any signal ends it there.
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        err = p.communicate(timeout=5)[1]
        self.assertIn(p.returncode, (0, -signal.SIGTERM))
        self.assertEqual(b"", err)
        out = R.read_until(r, lambda d: False, 5)
        os.close(r)
        both = ([K.BANNER, K.converting_to(b"big.adf", 0)] + self.figures
                + [b"\r100%", K.converting_to(b"second.adf", 0),
                   b"\r0%", b"\r33%", b"\r66%", b"\r100%"])
        self.assertEqual(self.head, out[:len(self.head)])
        self.assertTrue(K.in_order(out[len(self.head):], both[2:]), "output out of order: %r" % out[-80:])

    def test_a_signal_ends_a_run_whose_output_nobody_reads_at_once(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1):
            with self.subTest(signal=signal.Signals(sig).name):
                self.fresh_files()
                r, w = self.blocked_pipe()
                p = self.start(w)
                os.close(w)
                deadline = time.monotonic() + 60
                while unread(r) <= len(self.head) and p.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "nothing in the pipe")
                    time.sleep(0.001)
                p.send_signal(sig)
                try:
                    err = p.communicate(timeout=5)[1]
                except subprocess.TimeoutExpired:
                    self.fail("the run did not end within 5 s of the signal")
                out = R.read_until(r, lambda d: False, 5)
                os.close(r)
                self.assertEqual(-sig, p.returncode)
                self.assertEqual(b"", err)
                self.assert_big_whole(out, end_seen=False)

    def on_terminal(self):
        """A run with a pseudo-terminal as its controlling terminal and its
        standard input, output and error."""
        t = R.Terminal(self.dir, ["-y", "big.adf", "second.adf"])
        self.addCleanup(t.close)
        return t

    @staticmethod
    def more(t):
        """What the terminal shows next, within a second."""
        before = len(t.out)
        return t.wait_for(before + 1, timeout=1)[before:]

    def test_a_signal_mid_file_on_a_terminal_restores_its_settings(self):
        for sig in (signal.SIGUSR1, signal.SIGALRM, signal.SIGRTMIN + 5, signal.SIGTERM):
            with self.subTest(signal=sig):
                for _ in range(5):
                    self.fresh_files()
                    t = self.on_terminal()
                    out = self.stop_mid_file(t.proc, lambda t=t: self.more(t))
                    if out is not None:
                        break
                    os.kill(t.proc.pid, signal.SIGCONT)
                    t.finish()
                else:
                    self.fail("the run was never caught in the middle of big.adf")
                t.proc.send_signal(sig)
                os.kill(t.proc.pid, signal.SIGCONT)
                out, status = t.finish()
                self.assertEqual(-sig, status)
                self.assertEqual(t.before, t.settings(), "terminal settings after the run")
                out = R.without_status(out).replace(b"\r\n", b"\n")
                # The account last: big.adf converted, or put back and not counted.
                done = get(self.at("big.adf")) == self.big_converted
                end = K.stopped(1, 0, 0, b"-2") if done else K.stopped(0, 0, 0)
                self.assertTrue(out.endswith(end), "no account at the end: %r" % out[-120:])
                self.assert_big_whole(out[:-len(end)])

    def test_a_terminal_stopped_with_ctrl_s_holds_the_run_at_its_end(self):
        # Ctrl-S while big.adf converts: both files are converted, and no
        # journal is left, while the terminal takes nothing; the run waits
        # for it only then. After Ctrl-Q every text arrives (the figures of
        # a file perhaps coalesced: its latest stands for those before it).
        t = self.on_terminal()
        t.wait_for(len(R.on_terminal(self.head)))
        t.send(b"\x13")  # Ctrl-S: the terminal takes no more output
        deadline = time.monotonic() + 60
        while (get(self.at("big.adf")) != self.big_converted or get(self.at("second.adf")) != K.converted(self.second)
               or J.journals(self.dir)):
            self.assertLess(time.monotonic(), deadline, "the files are not whole while the terminal is stopped")
            time.sleep(0.01)
        t.send(b"\x11")  # Ctrl-Q
        out, status = t.finish()
        self.assertEqual(0, status)
        self.assertEqual(t.before, t.settings(), "terminal settings after the run")
        want = self.first_file + K.converting(b"second.adf", self.second) + K.account(2, 0, 0)
        self.assertEqual(K.last_figures(R.on_terminal(want)), K.last_figures(R.without_status(out)))

    def test_a_signal_at_a_question_ends_the_run_at_once(self):
        # Standard output a terminal, so that each question is shown before
        # its key is awaited; standard input a pipe holding the one key that
        # answers the first question. The signal comes at the second.
        shown = R.on_terminal(K.BANNER + K.question(b"second.adf", 0) + K.converting(b"second.adf", self.second)
                              + K.question(b"big.adf", 0))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.fresh_files()
                master, slave = os.openpty()
                keys, more_keys = os.pipe()
                os.write(more_keys, b"y")
                p = subprocess.Popen(K.program() + ["second.adf", "big.adf"], cwd=self.dir,
                                     stdin=keys, stdout=slave, stderr=subprocess.PIPE,
                                     preexec_fn=R.default_signals)
                os.close(slave)
                os.close(keys)
                out = R.read_until(master, lambda d: len(d) >= len(shown), 30)
                self.assertEqual(shown, out)
                p.send_signal(sig)
                err = p.communicate(timeout=10)[1]
                self.assertEqual(-sig, p.returncode)
                self.assertEqual(b"", err)
                # Only the account, without waiting, from the signal's handler.
                # second.adf converted to offset binary: -2 goes on without converting it back.
                self.assertEqual(R.on_terminal(K.stopped(1, 0, 0, b"-2")), R.read_until(master, lambda d: False, 1))
                os.close(master)
                os.close(more_keys)
                self.assertEqual(K.converted(self.second), get(self.at("second.adf")))
                self.assertTrue(get(self.at("big.adf")) == self.big)


class SlowReader(R.Scratch):
    """A pipe whose reader takes nothing for a while: the run waits for it,
    and every text reaches it, in order (only a terminal drops what it
    cannot take while files change)."""

    FILES = {"f%04d.adf" % i: K.recording(0, 100, seed=i & 0xFF) for i in range(3000)}

    def test_a_full_pipe_loses_no_text(self):
        files = self.FILES
        want = K.BANNER + b"".join(K.converting(n.encode(), files[n]) for n in sorted(files))
        self.assertGreater(len(want), 2 * 65536)  # more than a pipe holds
        for jobs in ("--jobs=1", "--jobs=8"):
            with self.subTest(jobs=jobs):
                self.write(files)
                p = subprocess.Popen(K.program() + ["-y", jobs, "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=R.default_signals)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                # Nothing is read until the run has ended, or has had the time
                # to fill the pipe and go on past it.
                try:
                    p.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    pass
                out, err = p.communicate(timeout=120)
                self.assertEqual((0, b""), (p.returncode, err))
                self.assertEqual(want, out)
                for n, d in files.items():
                    self.assertEqual(K.converted(d), get(self.at(n)), n)


    def test_a_signal_ends_a_run_that_waits_for_its_reader(self):
        files = self.write(self.FILES)
        p = subprocess.Popen(K.program() + ["-y", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=R.default_signals)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        try:
            p.wait(timeout=2)
            self.skipTest("the run ended before its output filled the pipe")
        except subprocess.TimeoutExpired:
            pass
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=60)  # nothing read: the signal alone ends it
        except subprocess.TimeoutExpired:
            self.fail("the run waits for its reader after a signal")
        out, err = p.communicate(timeout=60)
        self.assertEqual(-signal.SIGTERM, p.returncode)
        for n, d in files.items():
            self.assertIn(get(self.at(n)), (d, K.converted(d)), n + " is neither as it was nor converted")
        self.assertEqual([], J.journals(self.dir))


class ManyLongNames(R.Scratch):
    """8,000 files with 185-byte names say some 1.8 MB: more than a pipe holds
    and the MiB the run keeps for a reader that does not read, counted with
    what is kept already. Unread for 8 s, the run waits for its reader before
    all are converted; then every text arrives, in order."""

    N = 8000

    @staticmethod
    def name(i):
        return ("f%04d-" % i).ljust(181, "n") + ".adf"

    def test_a_reader_that_reads_nothing_for_a_while_holds_the_run(self):
        files = {self.name(i): K.recording(0, 10, seed=i & 0xFF) for i in range(self.N)}
        self.assertEqual({185}, {len(n) for n in files})
        for n, d in files.items():
            put(self.at(n), d)
        want = K.BANNER + b"".join(K.converting(n.encode(), files[n]) for n in sorted(files))
        self.assertGreater(len(want), (1 << 20) + 4 * 65536)
        p = subprocess.Popen(K.program() + ["-y", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=R.default_signals)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        time.sleep(8)
        self.assertIsNone(p.poll(), "the run ended without its reader")
        done = sum(get(self.at(n))[2:4] == b"\x00\x08" for n in files)
        self.assertLess(done, self.N, "every file converted while the reader read nothing")
        out, err = p.communicate(timeout=120)
        self.assertEqual((0, b""), (p.returncode, err))
        self.assertEqual(want, out)
        for n, d in files.items():
            self.assertEqual(K.converted(d), get(self.at(n)), n)


class SameFileTwice(R.Scratch):
    """A file reached again by a link or another pattern is converted once."""

    def test_links_and_a_second_pattern_convert_each_file_once(self):
        a, b = K.recording(0, 20000, seed=5), K.recording(2048, 300, seed=6)
        cases = [  # arguments, then the files' conversions and second sightings in order
            (["-y", "*.adf", "b.adf"],
             [("a.adf", a), ("b.adf", b), b"c.adf", b"d.adf", b"b.adf"]),
            (["-y", "d.adf", "b.adf", "c.adf", "a.adf"],
             [("d.adf", b), b"b.adf", ("c.adf", a), b"a.adf"]),
        ]
        for args, course in cases:
            with self.subTest(args=args):
                for name in os.listdir(self.dir):
                    os.remove(self.at(name))
                put(self.at("a.adf"), a)
                put(self.at("b.adf"), b)
                os.link(self.at("a.adf"), self.at("c.adf"))  # hard link
                os.symlink("b.adf", self.at("d.adf"))        # symbolic link
                want = K.BANNER + b"".join(
                    K.converting(step[0].encode(), step[1]) if isinstance(step, tuple) else K.seen(step)
                    for step in course)
                out, status = K.run(args, cwd=self.dir)
                self.assertEqual(want, out)
                self.assertEqual(0, status)
                self.assertEqual(K.converted(a), get(self.at("a.adf")))
                self.assertEqual(K.converted(b), get(self.at("b.adf")))


class Interrupted(R.Scratch):
    """A run killed at any moment leaves a file that the next run puts back
    byte for byte, or one whose conversion was complete."""

    BLOCKS = 8192  # 128 MiB

    @classmethod
    def setUpClass(cls):
        cls.big, cls.big_converted = K.big_recording(cls.BLOCKS, 7, b"end")

    def start(self, args):
        return subprocess.Popen(K.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=R.default_signals)

    def test_kill_at_any_moment_then_the_next_run_restores_the_file(self):
        if len(K.program()) != 1:
            self.skipTest("the kill must reach the program itself, not a runner")
        f = self.at("big.adf")
        put(f, self.big)
        t0 = time.monotonic()
        self.assertEqual(0, self.start(["-y", "big.adf"]).wait(120))
        whole = time.monotonic() - t0
        kinds = set()
        for i in range(14):
            with self.subTest(moment=i):
                put(f, self.big)
                p = self.start(["-y", "big.adf"])
                time.sleep(whole * i / 12)
                p.kill()
                p.wait(60)
                killed = get(f)
                out, status = K.run(["big.adf"], cwd=self.dir)  # the question is declined
                after = get(f)
                if after == self.big_converted:  # it had finished
                    self.assertTrue(killed == after)
                    self.assertEqual(K.BANNER + K.question(b"big.adf", 2048), out)
                    kinds.add("converted")
                else:
                    self.assertTrue(after == self.big, "neither as it was nor converted")
                    said = K.restored(b"big.adf")
                    if killed != self.big:
                        self.assertEqual(K.BANNER + said + K.question(b"big.adf", 0), out)
                        kinds.add("restored")
                    else:
                        self.assertIn(out, (K.BANNER + K.question(b"big.adf", 0),
                                            K.BANNER + said + K.question(b"big.adf", 0)))
                        kinds.add("untouched")
                self.assertEqual(0, status)
                self.assertEqual([], J.journals(self.dir))
        for _ in range(20):  # with many threads the samples take little of the time
            if "restored" in kinds:
                break
            put(f, self.big)
            p = self.start(["-y", "big.adf"])
            fd = os.open(f, os.O_RDONLY)
            try:
                while p.poll() is None and os.pread(fd, 2, 2) != b"\x00\x48":
                    pass
            finally:
                os.close(fd)
            p.kill()
            p.wait(60)
            killed = get(f)
            out, status = K.run(["big.adf"], cwd=self.dir)
            if killed != self.big and killed != self.big_converted:
                self.assertEqual(K.BANNER + K.restored(b"big.adf") + K.question(b"big.adf", 0), out)
                self.assertTrue(get(f) == self.big, "not restored")
                kinds.add("restored")
        self.assertIn("restored", kinds, "no kill came in the middle of the file")

    def test_kill_in_a_batch_of_small_files_then_the_next_run_makes_each_whole(self):
        if len(K.program()) != 1:
            self.skipTest("the kill must reach the program itself, not a runner")
        names = ["s%03d.adf" % n for n in range(400)]
        recs = {n: K.recording(0, 4 * K.BLOCK, seed=i & 0xFF) for i, n in enumerate(names)}
        for n in names:
            put(self.at(n), recs[n])
        t0 = time.monotonic()
        self.assertEqual(0, self.start(["-y", "*.adf"]).wait(120))
        whole = time.monotonic() - t0
        for i in range(8):
            with self.subTest(moment=i):
                for n in names:
                    put(self.at(n), recs[n])
                p = self.start(["-y", "*.adf"])
                time.sleep(whole * (i + 1) / 9)
                p.kill()
                p.wait(60)
                out, status = K.run(["*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL)
                self.assertEqual(0, status)
                for n in names:
                    after = get(self.at(n))
                    self.assertTrue(after in (recs[n], K.converted(recs[n])), n + " is mixed")
                self.assertEqual([], J.journals(self.dir))

    def test_the_in_progress_mark_without_its_journal_is_refused(self):
        data = K.recording(0, 3 * K.BLOCK, seed=8)
        for mark in (16384, 18432):
            with self.subTest(mark=mark):
                marked = data[:2] + struct.pack("<h", mark) + data[4:]
                put(self.at("m.adf"), marked)
                out, status = K.run(["-y", "m.adf"], cwd=self.dir)
                self.assertEqual(K.BANNER + K.journal_missing(b"m.adf"), out)
                self.assertEqual(2, status)
                self.assertEqual(marked, get(self.at("m.adf")))


class OneRunPerFile(R.Scratch):
    """Runs started together on one file: one converts it, the other leaves it."""

    def outcomes(self, outs, path=b"f.adf"):
        converting = sum(1 for o in outs if b"\nconverting <" + path + b">" in o)
        in_use = sum(1 for o in outs if K.in_use(path) in o)
        return converting, in_use

    def test_two_runs_started_together_convert_once(self):
        data = K.recording(0, 256 * K.BLOCK, seed=9)  # 4 MiB
        for switches, want in ((["-2"], K.converted(data)), ([], None)):
            for attempt in range(6):
                with self.subTest(switches=switches, attempt=attempt):
                    put(self.at("f.adf"), data)
                    ps = [subprocess.Popen(K.program() + switches + ["-y", "f.adf"], cwd=self.dir,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE) for _ in range(2)]
                    res = [p.communicate(timeout=60) for p in ps]
                    outs = [r[0] for r in res]
                    converting, in_use = self.outcomes(outs)
                    after = get(self.at("f.adf"))
                    if want is not None:
                        self.assertEqual(1, converting, outs)
                        self.assertTrue(after == want)
                    else:  # each may convert in turn: the file is whole either way
                        self.assertTrue(after in (data, K.converted(data)))
                        self.assertEqual(2 if after == data else 1, converting, outs)
                    self.assertEqual(sorted(p.returncode for p in ps),
                                     [0, 2] if in_use else [0, 0])
                    self.assertEqual([], J.journals(self.dir))

    def test_xargs_with_a_path_twice_converts_it_once(self):
        data = K.recording(2048, 128 * K.BLOCK, seed=10)
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                put(self.at("f.adf"), data)
                p = subprocess.run(["xargs", "-P4", "-n1"] + K.program() + ["-o", "-y"],
                                   input=b"f.adf\nf.adf\n", cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                converting = p.stdout.count(b"\nconverting <f.adf>")
                self.assertEqual(1, converting, p.stdout)
                self.assertEqual(K.converted(data), get(self.at("f.adf")))
                self.assertEqual([], J.journals(self.dir))


class ChangedAtTheQuestion(R.Scratch):
    """A header edited while the question waits is not written over."""

    def test_a_header_changed_while_the_question_waits_is_left_alone(self):
        data = K.recording(0, 3 * K.BLOCK, seed=11)
        edited = data[:20] + b"EDITED" + data[26:]
        grown = data + b"more"
        for what, change in (("header", edited), ("size", grown)):
            with self.subTest(what):
                put(self.at("q.adf"), data)
                master, slave = os.openpty()
                keys, more_keys = os.pipe()
                p = subprocess.Popen(K.program() + ["q.adf"], cwd=self.dir, stdin=keys, stdout=slave,
                                     stderr=subprocess.PIPE)
                os.close(slave)
                os.close(keys)
                shown = (K.BANNER + K.question(b"q.adf", 0)).replace(b"\n", b"\r\n")
                self.assertEqual(shown, R.read_until(master, lambda d: len(d) >= len(shown), 30))
                with open(self.at("q.adf"), "r+b") as f:
                    f.write(change)
                os.write(more_keys, b"y")
                err = p.communicate(timeout=30)[1]
                out = R.read_until(master, lambda d: False, 1)
                os.close(master)
                os.close(more_keys)
                self.assertEqual(R.on_terminal(K.changed_at_question(b"q.adf") + K.account(0, 0, 1)), out)
                self.assertEqual(2, p.returncode)
                self.assertEqual(b"", err)
                self.assertEqual(change, get(self.at("q.adf")))


class AskedOnATerminal:
    """A run whose output is a terminal and whose keys come through a pipe,
    sent one step at a time: each step waits for what the run has said."""

    def __init__(self, test, args):
        self.test = test
        self.master, slave = os.openpty()
        keys, self.keys = os.pipe()
        self.p = subprocess.Popen(K.program() + args, cwd=test.dir, stdin=keys, stdout=slave,
                                  stderr=subprocess.PIPE, preexec_fn=R.default_signals)
        os.close(slave)
        os.close(keys)
        self.out = b""
        test.addCleanup(self.close)

    def said(self, text):
        """Waits until the run has said text in all, as a terminal shows it."""
        want = R.on_terminal(text)
        self.out += R.read_until(self.master, lambda d: len(self.out) + len(d) >= len(want), 30)
        self.test.assertEqual(want, self.out)

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        os.close(self.master)
        os.close(self.keys)


class ChangedFolder(R.Scratch):
    """A file's folder swapped, or the link that leads to it re-pointed,
    between the file's look and its conversion: the file is refused, and
    no journal is ever written anywhere but beside the file it speaks of."""

    def test_a_folder_swapped_at_the_question_refuses_its_file_and_the_next_journal_goes_beside_its_file(self):
        if len(K.program()) != 1:
            self.skipTest("the kill must reach the program itself, not a runner")
        a, old_b = K.recording(0, 3 * K.BLOCK, seed=41), K.recording(0, 3 * K.BLOCK, seed=42)
        new_b, _ = K.big_recording(4096, 43, b"new")  # 64 MiB: caught marked, part-way
        lab, old, new = self.at("lab"), self.at("lab.old"), self.at("new")
        os.mkdir(lab)
        os.mkdir(new)
        put(os.path.join(lab, "a.adf"), a)
        put(os.path.join(lab, "b.adf"), old_b)
        put(os.path.join(new, "b.adf"), new_b)
        run = AskedOnATerminal(self, ["-2", "lab/a.adf", "lab/b.adf"])
        asked = K.BANNER + K.question(b"lab/a.adf", 0)
        run.said(asked)
        os.rename(lab, old)  # lab/a.adf is now lab.old/a.adf, and lab another folder
        os.rename(new, lab)
        os.write(run.keys, b"y")
        asked += K.changed_at_question(b"lab/a.adf") + K.question(b"lab/b.adf", 0)
        run.said(asked)
        b = os.path.join(lab, "b.adf")
        fd = os.open(b, os.O_RDONLY)
        try:
            os.write(run.keys, b"y")
            deadline = time.monotonic() + 30
            while run.p.poll() is None and os.pread(fd, 2, 2) != b"\x00\x48" and time.monotonic() < deadline:
                pass
        finally:
            os.close(fd)
        run.p.kill()
        run.p.wait()
        killed = get(b)
        self.assertEqual({"a.adf": a, "b.adf": old_b}, {n: get(os.path.join(old, n)) for n in os.listdir(old)},
                         "the folder swapped away is as it was, no journal in it")
        if killed[2:4] == b"\x00\x48":  # marked: its journal must lie beside it
            self.assertEqual(1, len(J.journals(lab)))
            next_run = K.restored(b"lab/b.adf") + K.question(b"lab/b.adf", 0)
        else:
            self.assertEqual(K.converted(new_b), killed, "neither marked nor converted")
            self.assertEqual([], J.journals(lab))
            next_run = K.already(b"lab/b.adf", 2048)
        out, status = K.run(["-2", "lab/b.adf"], cwd=self.dir)  # the question, if any, declined
        self.assertEqual((K.BANNER + next_run, 0), (out, status))
        self.assertEqual(new_b if killed[2:4] == b"\x00\x48" else killed, get(b))
        self.assertEqual([], J.journals(lab))

    def test_a_link_re_pointed_at_the_question_refuses_its_file(self):
        cases = [  # where l.adf leads at the question, from x/f.adf
            "y/f.adf",      # another folder
            "x/g.adf",      # another file in the same folder
            "x/gone.adf",   # nothing
        ]
        f, g, y = K.recording(0, 3 * K.BLOCK, seed=44), K.recording(0, 3 * K.BLOCK, seed=45), \
            K.recording(0, 3 * K.BLOCK, seed=46)
        for target in cases:
            with self.subTest(target=target):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                for d, n, data in (("x", "f.adf", f), ("x", "g.adf", g), ("y", "f.adf", y)):
                    os.makedirs(self.at(d), exist_ok=True)
                    put(self.at(d + "/" + n), data)
                os.symlink("x/f.adf", self.at("l.adf"))
                run = AskedOnATerminal(self, ["-2", "l.adf"])
                asked = K.BANNER + K.question(b"l.adf", 0)
                run.said(asked)
                os.symlink(target, self.at("l.new"))
                os.rename(self.at("l.new"), self.at("l.adf"))
                os.write(run.keys, b"y")
                self.assertEqual(2, run.p.wait(30))
                run.said(asked + K.changed_at_question(b"l.adf") + K.account(0, 0, 1))
                for d, n, data in (("x", "f.adf", f), ("x", "g.adf", g), ("y", "f.adf", y)):
                    self.assertEqual(data, get(self.at(d + "/" + n)), d + "/" + n)
                self.assertEqual([], J.journals(self.dir) + J.journals(self.at("x")) + J.journals(self.at("y")))


class NoJournal(R.Scratch):
    """A file the user may change in a folder where he may not create one:
    no journal, so no conversion."""

    def test_a_folder_that_takes_no_journal_leaves_the_file_alone(self):
        if os.geteuid() != 0 or not R.SETPRIV or len(K.program()) != 1:
            self.skipTest("needs root and setpriv to run the program as nobody")
        prefix = R.as_user()
        if subprocess.run(prefix + [K.program()[0], "--version"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("nobody cannot run the program from here")
        shut, open_ = self.at("shut"), self.at("open")
        os.mkdir(shut)
        os.mkdir(open_)
        rec = K.recording(0, 3 * K.BLOCK, seed=13)
        for d in (shut, open_):
            put(os.path.join(d, "f.adf"), rec)
            os.chmod(os.path.join(d, "f.adf"), 0o666)
        os.chmod(self.dir, 0o755)
        os.chmod(shut, 0o755)
        os.chmod(open_, 0o777)
        for args in (["-y", "shut/f.adf", "open/f.adf"], ["-y", "shut/*.adf", "open/*.adf"]):
            with self.subTest(args=args):
                for d in (shut, open_):
                    put(os.path.join(d, "f.adf"), rec)
                p = subprocess.run(prefix + K.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(K.BANNER + K.no_journal(b"shut/f.adf") + K.converting(b"open/f.adf", rec), p.stdout)
                self.assertEqual(2, p.returncode)
                self.assertEqual(rec, get(os.path.join(shut, "f.adf")))
                self.assertEqual(K.converted(rec), get(os.path.join(open_, "f.adf")))
                self.assertEqual([], J.journals(shut) + J.journals(open_))


class JournalNames(R.Scratch):
    """No pattern reaches a journal; named exactly, it is said to be one."""

    def test_a_journal_is_never_converted(self):
        name = b".signflip-journal.0123456789abcdef"
        journal = b"\x89SFJRNL\n" + bytes(200)
        rec = K.recording(0, 100, seed=12)
        cases = [  # pattern, output after the banner, status, recording converted
            ("*", K.converting(b"a.adf", rec), 0, True),
            (".*", K.no_match(b".*"), 2, False),
            (".signflip-journal.*", K.no_match(b".signflip-journal.*"), 2, False),
            (name.decode(), K.a_journal(name), 0, False),
            (name.decode().upper(), K.no_match(name.upper()), 2, False),
        ]
        for pattern, out, status, conv in cases:
            with self.subTest(pattern=pattern):
                put(self.at("a.adf"), rec)
                put(os.path.join(self.dir, name.decode()), journal)
                got, st = K.run(["-y", pattern], cwd=self.dir)
                self.assertEqual(K.BANNER + out, got)
                self.assertEqual(status, st)
                self.assertEqual(K.converted(rec) if conv else rec, get(self.at("a.adf")))
                self.assertEqual(journal, get(os.path.join(self.dir, name.decode())))


if __name__ == "__main__":
    K.main(verbosity=2)
