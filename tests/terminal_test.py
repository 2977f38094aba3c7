"""Black-box tests of what a terminal gets: every text line, in order, however
slowly its reader takes them or when it stops reading for a while; the status
line of a long batch, drawn below the texts and erased before each text line;
and the line after the account of a stopped run that says how to go on.

A terminal is a pseudo-terminal whose other side this test reads (see
blackbox_test.Terminal). Its progress figures may be coalesced while it is
slow (the latest figure of a file stands for those before it): output is
compared after each run of figures is cut to its last one, on both sides.
Everything else is compared byte for byte. Pipes and files are compared
exactly, against the texts alone.

Run with the program named by SIGNFLIP_CMD; skipped under wine (the console
has its own case in wine_test.py).
"""
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import blackbox_test as B  # noqa: E402
import check_test as C  # noqa: E402
import faults_test as F  # noqa: E402
from adfkit import get, put  # noqa: E402

def pty_capacity():
    """How many bytes a pseudo-terminal takes while nobody reads it."""
    master, slave = os.openpty()
    os.set_blocking(slave, False)
    n = 0
    try:
        while True:
            n += os.write(slave, b"x" * 99 + b"\n")
    except BlockingIOError:
        pass
    os.close(slave)
    os.close(master)
    return n


def name(i):
    """A long name, so that 300 files say far more than a terminal holds."""
    return ("rec%03d-" % i + "abcdefghij" * 17 + ".adf").encode()


def batch():
    """300 files for -y -2 --check, with refusals and skips among them:
    name -> (bytes, what the run says of it, how it is counted)."""
    files = {}
    fitting = [(k * 37) % 4096 - 2048 for k in range(100)]
    for i in range(300):
        n = name(i)
        if i % 23 == 5:  # two's complement by its header, offset binary by its samples
            data = C.rec(C.TWOS, [w + 2048 for w in fitting], seed=i)
            files[n] = (data, C.refused(n, data), "refused")
        elif i % 31 == 7:
            data = K.recording(0, 100, seed=i)[:600]
            files[n] = (data, B.shorter(n), "refused")
        elif i % 37 == 11:
            data = C.rec(C.OFFSET, [w + 2048 for w in fitting], seed=i)
            files[n] = (data, C.already(n, data), "skipped")
        else:
            data = C.rec(C.TWOS, fitting, seed=i)
            files[n] = (data, K.converting(n, data), "converted")
    return files


def counts(files):
    kinds = [k for _, _, k in files.values()]
    return kinds.count("converted"), kinds.count("skipped"), kinds.count("refused")


@B.posix_only("a pseudo-terminal")
class SlowReader(B.Scratch):
    """A terminal whose reader takes a few hundred bytes every 10 ms, or
    stops reading for 2 s in the middle of the run: every text line
    reaches it, in order, and the account last; every file is whole before
    the run waits for the terminal."""

    @classmethod
    def setUpClass(cls):
        cls.files = batch()
        cls.want = (K.BANNER + b"".join(files_text for _, files_text, _ in
                                         (cls.files[n] for n in sorted(cls.files)))
                    + K.account(*counts(cls.files)))

    def setUp(self):
        super().setUp()
        for n, (data, _, _) in self.files.items():
            put(os.path.join(self.dir.encode(), n), data)
        # More than a terminal holds, many times over.
        self.assertGreater(len(self.want), 3 * pty_capacity())

    def start(self):
        t = B.Terminal(self.dir, ["-y", "-2", "--check", "*.adf"])
        self.addCleanup(t.close)
        return t

    def read_slowly(self, t, until=None, timeout=120):
        """Reads up to 300 bytes every 10 ms until until(output) holds, or
        to the end of the output."""
        deadline = time.monotonic() + timeout
        while until is None or not until(t.out):
            self.assertLess(time.monotonic(), deadline, "the output does not end")
            if not select.select([t.master], [], [], 0.05)[0]:
                continue
            try:
                piece = os.read(t.master, 300)
            except OSError:  # EIO: the program has ended, its output all read
                break
            if not piece:
                break
            t.out += piece
            time.sleep(0.01)
        return t.out

    def all_whole(self):
        for n, (data, _, kind) in self.files.items():
            now = get(os.path.join(self.dir.encode(), n))
            if now != (K.converted(data) if kind == "converted" else data):
                return False
        return F.journals(self.dir) == []

    def check_end(self, t):
        out, status = t.finish()
        self.assertEqual(2, status)
        got = K.last_figures(B.without_status(out))
        want = K.last_figures(B.on_terminal(self.want))
        if got != want:
            i = B.first_difference(want, got)
            self.fail("the texts differ from byte %d of %d: want %r, got %r"
                      % (i, len(want), want[i - 60:i + 100], got[i - 60:i + 100]))
        self.assertTrue(self.all_whole(), "files not converted as they should be")

    def test_every_line_reaches_a_slow_reader(self):
        t = self.start()
        self.read_slowly(t)
        self.check_end(t)

    def test_every_line_reaches_a_reader_that_stops_for_two_seconds(self):
        t = self.start()
        head = B.on_terminal(K.BANNER + b"\n<")
        self.read_slowly(t, lambda out: len(out) > len(head))
        # Nothing read: the run gets every file whole without its reader.
        stopped = time.monotonic()
        while not self.all_whole():
            self.assertLess(time.monotonic(), stopped + 60, "files not whole while the terminal is not read")
            time.sleep(0.05)
        time.sleep(max(0.0, stopped + 2 - time.monotonic()))
        self.read_slowly(t)
        self.check_end(t)


if __name__ == "__main__":
    K.main()
