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
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
from adfkit import get, put  # noqa: E402


def scratch_dir():
    """In memory where there is room for the large recording, else in /tmp."""
    base = None
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize > 512 << 20:
            base = "/dev/shm"
    except OSError:
        pass
    return tempfile.mkdtemp(prefix="faults_test.", dir=base)


def read_until(fd, enough, timeout):
    """Reads fd until enough(data) holds, end of input or timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while not enough(data):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            piece = os.read(fd, 65536)
        except OSError:  # a terminal whose other side is gone
            piece = b""
        if not piece:
            break
        data += piece
    return data


def journals(folder):
    return sorted(n for n in os.listdir(folder) if n.lower().startswith(".signflip-journal."))


def seen(path):
    return b"\n<" + path + b"> was already converted in this run"


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def at(self, name):
        return os.path.join(self.dir, name)


class DiskFull(Scratch):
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

        self.assertEqual(K.BANNER + b"\nconverting <mnt/big.adf> to offset binary\n"
                         b"\nerror writing <mnt/big.adf>"
                         b"\n<mnt/big.adf> left unchanged"
                         + K.converting(b"small.adf", small), out)
        self.assertEqual(2, status)
        self.assertTrue(get(big) == original, "the file on the full disk was changed")
        self.assertGreater(os.stat(big).st_blocks, allocated, "no part of the block was written")
        self.assertEqual(K.converted(small), get(self.at("small.adf")))


def default_signals():
    # Whoever runs the suite may ignore some of them (a background job
    # ignores SIGINT); the program keeps what it inherits, so undo that.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
        signal.signal(s, signal.SIG_DFL)


def unread(fd):
    buf = fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buf)[0]


class Signals(Scratch):
    """Signals while a file is converted are held until it is closed."""

    BLOCKS = 4096  # 64 MiB, about 16 KB of progress figures

    @classmethod
    def setUpClass(cls):
        if len(K.program()) != 1:
            raise unittest.SkipTest("the signals must reach the program itself, not a runner")
        lenpnt = cls.BLOCKS * K.BLOCK
        one = K.recording(0, K.BLOCK, seed=3)
        head = K.header(0, lenpnt, seed=3) + one[K.ADH_SIZE:K.SAMPLES_AT]
        cls.big = head + one[K.SAMPLES_AT:] * cls.BLOCKS + b"tail"
        cls.big_converted = (K.header(2048, lenpnt, seed=3) + one[K.ADH_SIZE:K.SAMPLES_AT]
                             + K.converted(one)[K.SAMPLES_AT:] * cls.BLOCKS + b"tail")
        cls.second = K.recording(0, 3 * K.BLOCK, seed=4)

    def setUp(self):
        super().setUp()
        self.fresh_files()
        # Everything the run would print for the first file.
        self.first_file = K.BANNER + K.converting(b"big.adf", self.big)

    def fresh_files(self):
        put(self.at("big.adf"), self.big)
        put(self.at("second.adf"), self.second)

    def start_blocked(self):
        """Starts a run whose standard output is a one-page pipe that is not
        read: once progress figures are in it, the program is in the middle
        of the first file and cannot finish it until the pipe is drained."""
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        self.assertLess(fcntl.fcntl(w, fcntl.F_GETPIPE_SZ) * 2, len(self.first_file))
        p = subprocess.Popen(K.program() + ["-y", "big.adf", "second.adf"], cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE,
                             preexec_fn=default_signals)
        os.close(w)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        head = len(K.BANNER + b"\nconverting <big.adf> to offset binary\n")
        deadline = time.monotonic() + 60
        while unread(r) <= head:
            if p.poll() is not None or time.monotonic() > deadline:
                os.close(r)
                self.fail("no progress figures in the pipe; status %r" % p.poll())
            time.sleep(0.002)
        self.assertIsNone(p.poll())
        return p, r

    def assert_first_converted_second_untouched(self):
        self.assertTrue(get(self.at("big.adf")) == self.big_converted,
                        "the file being converted was not converted completely")
        self.assertEqual(self.second, get(self.at("second.adf")))

    def assert_first_whole_second_untouched(self, out):
        """A held signal ends the file at the next chunk: undone, with its
        text after the figures so far, or finished, whichever is shorter."""
        big = get(self.at("big.adf"))
        undone = b"\n<big.adf> left unchanged"
        if big == self.big:
            self.assertTrue(out.endswith(undone), out[-200:])
            self.assertTrue(self.first_file.startswith(out[:-len(undone)]), out[-200:])
        else:
            self.assertTrue(big == self.big_converted, "neither as it was nor converted")
            self.assertEqual(self.first_file, out)
        self.assertEqual(self.second, get(self.at("second.adf")))
        self.assertEqual([], journals(self.dir))

    def test_a_signal_mid_file_ends_that_file_whole_and_the_run(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.fresh_files()
                p, r = self.start_blocked()
                p.send_signal(sig)
                out = read_until(r, lambda d: False, 60)
                os.close(r)
                err = p.communicate(timeout=60)[1]
                self.assertEqual(-sig, p.returncode)
                self.assertEqual(b"", err)
                self.assert_first_whole_second_untouched(out)

    def test_a_broken_pipe_mid_file_ends_the_run_after_that_file(self):
        p, r = self.start_blocked()
        self.assertEqual(self.first_file[:20], os.read(r, 20))  # as `| head -c 20`
        os.close(r)
        err = p.communicate(timeout=60)[1]
        self.assertEqual(-signal.SIGPIPE, p.returncode)
        self.assertEqual(b"", err)
        self.assert_first_converted_second_untouched()

    def test_a_signal_at_a_question_ends_the_run_at_once(self):
        # Standard output a terminal, so that each question is shown before
        # its key is awaited; standard input a pipe holding the one key that
        # answers the first question. The signal comes at the second.
        shown = (K.BANNER + b"\n<second.adf> is 2s complement, convert it to offset binary? "
                 + K.converting(b"second.adf", self.second)
                 + b"\n<big.adf> is 2s complement, convert it to offset binary? ").replace(b"\n", b"\r\n")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.fresh_files()
                master, slave = os.openpty()
                keys, more_keys = os.pipe()
                os.write(more_keys, b"y")
                p = subprocess.Popen(K.program() + ["second.adf", "big.adf"], cwd=self.dir,
                                     stdin=keys, stdout=slave, stderr=subprocess.PIPE,
                                     preexec_fn=default_signals)
                os.close(slave)
                os.close(keys)
                out = read_until(master, lambda d: len(d) >= len(shown), 30)
                self.assertEqual(shown, out)
                p.send_signal(sig)
                err = p.communicate(timeout=10)[1]
                self.assertEqual(-sig, p.returncode)
                self.assertEqual(b"", err)
                self.assertEqual(b"", read_until(master, lambda d: False, 1))
                os.close(master)
                os.close(more_keys)
                self.assertEqual(K.converted(self.second), get(self.at("second.adf")))
                self.assertTrue(get(self.at("big.adf")) == self.big)


class SameFileTwice(Scratch):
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
                    K.converting(step[0].encode(), step[1]) if isinstance(step, tuple) else seen(step)
                    for step in course)
                out, status = K.run(args, cwd=self.dir)
                self.assertEqual(want, out)
                self.assertEqual(0, status)
                self.assertEqual(K.converted(a), get(self.at("a.adf")))
                self.assertEqual(K.converted(b), get(self.at("b.adf")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
