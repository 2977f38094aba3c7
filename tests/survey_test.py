"""Black-box tests of --list: each file said as a -y run with the same
switches would refuse it, or its coding and length; nothing written,
asked or locked, and the exit status of a converting run.

Run with the program named by SIGNFLIP_CMD; the lock, the interrupted
conversion and the other user's cases are skipped under wine.
"""
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import blackbox_test as B  # noqa: E402
from adfkit import get  # noqa: E402

POSIX = not B.UNDER_WINE


def listed(path, ictln, lenpnt):
    return b"\n<%s> is %s, %d words" % (path, K.NAMES[ictln], lenpnt)


def said(path, text):
    return b"\n<" + path + b"> " + text


def journals(folder):
    return [n for n in os.listdir(folder) if n.startswith(".signflip-journal.")]


class SurveyTest(B.Scratch):
    FILES = {
        "a.adf": K.recording(0, 100, seed=1),
        "b.adf": K.recording(2048, 9000, seed=2),
        "packed.adf": K.recording(0, 10, bpack=b"n", seed=3),
        "unknown.adf": K.recording(7, 10, seed=4),
        "neg.adf": K.recording(0, -5, words=4, seed=5),
        "short.adf": K.recording(0, 1000, words=10, seed=6),
        "head.adf": K.header(0, 10)[:50],
        "mark.adf": K.recording(18432, 10, seed=7),   # the in-progress mark, no journal
    }

    def test_each_file_as_a_run_would_find_it(self):
        packed = said(b"packed.adf", b"is packed, not processing")
        unknown = said(b"unknown.adf", b"has unknown coding 7, not processing")
        neg = said(b"neg.adf", b"has a negative length, not processing")
        short = said(b"short.adf", b"is shorter than its header says, not processing")
        head = said(b"head.adf", b"read error")
        mark = said(b"mark.adf", b"was left half-converted by an interrupted run and its journal"
                                 b" is missing, not processing")
        a, b = listed(b"a.adf", 0, 100), listed(b"b.adf", 2048, 9000)
        cases = [  # arguments, what is said after the banner, status
            (["--list", "a.adf", "b.adf"], a + b, 0),
            (["--list", "-2", "a.adf", "b.adf"], a + said(b"b.adf", b"is already offset binary"), 0),
            (["-o", "--list", "--", "a.adf", "b.adf"], said(b"a.adf", b"is already 2s complement") + b, 0),
            (["--list", "-y", "packed.adf", "unknown.adf"], packed + unknown, 0),
            (["--list", "neg.adf"], neg, 2),
            (["--list", "short.adf"], short, 2),
            (["--list", "head.adf"], head, 2),
            (["--list", "mark.adf"], mark, 2),
            (["--list", "*.adf"], a + b + head + mark + neg + packed + short + unknown, 2),
            (["--list", "a.adf", "?.adf", "nothing*"], a + b + B.no_match(b"nothing*"), 2),
            (["--list", "sub"], B.cannot_open(b"sub"), 2),
            (["--list"], B.no_match(b"--list"), 2),   # alone it is the pattern
            (["--list", "-o", "-2", "a.adf"], B.CONFLICT, 1),
        ]
        for args, out, status in cases:
            with self.subTest(args=args):
                self.fresh(self.FILES)
                os.mkdir(self.at("sub"))
                self.assertRun(args, K.BANNER + out, status, self.FILES, keys=b"yyyy")

    def test_a_journal_named_exactly_is_said_to_be_one(self):
        name = ".signflip-journal.0123456789abcdef"
        files = {"a.adf": self.FILES["a.adf"], name: b"\x89SFJRNL\n" + bytes(56)}
        self.fresh(files)
        self.assertRun(["--list", name, ".*"],
                       K.BANNER + said(name.encode(), b"is a journal of signflip, not processing")
                       + B.no_match(b".*"), 2, files)

    @unittest.skipUnless(POSIX, "POSIX only: a lock taken by another process")
    def test_a_file_another_program_holds_is_in_use_and_stays_held(self):
        self.fresh(self.FILES)
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys; f = open(sys.argv[1], 'r+b');"
             " fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB); print('held', flush=True); sys.stdin.read()",
             self.at("b.adf")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(b"held\n", holder.stdout.readline())
        in_use = said(b"b.adf", b"is in use by another program, not processing")
        self.assertRun(["--list", "a.adf", "b.adf"], K.BANNER + listed(b"a.adf", 0, 100) + in_use, 2,
                       self.FILES)
        # The survey took nothing from the holder: a converting run still finds it held.
        self.assertRun(["-y", "b.adf"], K.BANNER + in_use, 2, self.FILES)

    @unittest.skipUnless(POSIX, "POSIX only: a file the user may read but not write")
    def test_a_file_that_cannot_be_written_cannot_be_opened(self):
        if os.geteuid() == 0 and len(K.program()) != 1:
            self.skipTest("root writes everything; the program must run as nobody")
        files = {"a.adf": self.FILES["a.adf"], "ro.adf": self.FILES["b.adf"]}
        self.fresh(files)
        os.chmod(self.at("a.adf"), 0o666)
        os.chmod(self.at("ro.adf"), 0o444)
        command = K.program()
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o777)  # a journal could go there
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + \
                K.program_for_others(self)
        p = subprocess.run(command + ["--list", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(K.BANNER + listed(b"a.adf", 0, 100) + B.cannot_open(b"ro.adf"), p.stdout)
        self.assertEqual(2, p.returncode)
        self.assertFiles(files)

    def killed_mid_file(self, big):
        """Starts a -y run on big.adf and kills it once the mark is written
        and the last word not yet converted; True if it was caught so."""
        self.fresh({"big.adf": big})
        p = subprocess.Popen(K.program() + ["-y", "big.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        caught = False
        with open(self.at("big.adf"), "rb") as f:
            deadline = time.monotonic() + 30
            while not caught and p.poll() is None and time.monotonic() < deadline:
                head = os.pread(f.fileno(), 4, 0)
                caught = (struct.unpack_from("<h", head, 2)[0] == 18432
                          and os.pread(f.fileno(), 2, len(big) - 2) == big[-2:])
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        return caught and get(self.at("big.adf")) != big

    @unittest.skipUnless(POSIX, "POSIX only: kill -9 mid-file")
    def test_an_interrupted_conversion_is_said_and_left_for_the_next_run(self):
        big = K.recording(0, 32 << 20, seed=9)
        if not any(self.killed_mid_file(big) for _ in range(5)):
            self.fail("no run was caught part-way through its conversion")
        before = get(self.at("big.adf"))
        self.assertEqual(1, len(journals(self.dir)))
        j = journals(self.dir)[0]
        journal = get(self.at(j))
        out, status = self.signflip(["--list", "big.adf"])
        self.assertEqual(K.BANNER + said(b"big.adf", b"was left half-converted by an interrupted run"), out)
        self.assertEqual(0, status)
        self.assertEqual(before, get(self.at("big.adf")))
        self.assertEqual([j], journals(self.dir))
        self.assertEqual(journal, get(self.at(j)))
        out, status = self.signflip(["-o", "-y", "big.adf"])   # the next run restores it
        self.assertEqual(K.BANNER + said(b"big.adf", b"was left half-converted by an interrupted run; restored")
                         + said(b"big.adf", b"is already 2s complement"), out)
        self.assertEqual(0, status)
        self.assertEqual(big, get(self.at("big.adf")))
        self.assertEqual([], journals(self.dir))


if __name__ == "__main__":
    K.main()
