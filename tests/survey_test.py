"""Black-box tests of --list: each file said as a -y run with the same
switches would refuse it, or its coding and length; nothing written,
asked or locked, and the exit status of a converting run.

Run with the program named by SIGNFLIP_CMD; the lock, the interrupted
conversion and the other user's cases are skipped under wine.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get  # noqa: E402

POSIX = R.POSIX


class SurveyTest(R.Scratch):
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
        packed = K.packed(b"packed.adf")
        unknown = K.unknown(b"unknown.adf", 7)
        neg = K.negative(b"neg.adf")
        short = K.shorter(b"short.adf")
        head = K.read_error(b"head.adf")
        mark = K.journal_missing(b"mark.adf")
        a, b = K.listed(b"a.adf", 0, 100), K.listed(b"b.adf", 2048, 9000)
        cases = [  # arguments, what is said after the banner, status
            (["--list", "a.adf", "b.adf"], a + b, 0),
            (["--list", "-2", "a.adf", "b.adf"], a + K.already(b"b.adf", 2048), 0),
            (["-o", "--list", "--", "a.adf", "b.adf"], K.already(b"a.adf", 0) + b, 0),
            (["--list", "-y", "packed.adf", "unknown.adf"], packed + unknown, 0),
            (["--list", "neg.adf"], neg, 2),
            (["--list", "short.adf"], short, 2),
            (["--list", "head.adf"], head, 2),
            (["--list", "mark.adf"], mark, 2),
            (["--list", "*.adf"], a + b + head + mark + neg + packed + short + unknown, 2),
            (["--list", "a.adf", "?.adf", "nothing*"], a + b + K.no_match(b"nothing*"), 2),
            (["--list", "sub"], K.cannot_open(b"sub"), 2),
            (["--list"], K.no_match(b"--list"), 2),   # alone it is the pattern
            (["--list", "-o", "-2", "a.adf"], K.CONFLICT, 1),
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
                       K.BANNER + K.a_journal(name.encode()) + K.no_match(b".*"), 2, files)

    @unittest.skipUnless(POSIX, "POSIX only: a lock taken by another process")
    def test_a_file_another_program_holds_is_in_use_and_stays_held(self):
        self.fresh(self.FILES)
        R.Holder(self, self.at("b.adf"))
        in_use = K.in_use(b"b.adf")
        self.assertRun(["--list", "a.adf", "b.adf"], K.BANNER + K.listed(b"a.adf", 0, 100) + in_use, 2,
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
            command = self.program_as()
        p = subprocess.run(command + ["--list", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(K.BANNER + K.listed(b"a.adf", 0, 100) + K.cannot_open(b"ro.adf"), p.stdout)
        self.assertEqual(2, p.returncode)
        self.assertFiles(files)

    @unittest.skipUnless(POSIX, "POSIX only: kill -9 mid-file")
    def test_an_interrupted_conversion_is_said_and_left_for_the_next_run(self):
        big = K.recording(0, 32 << 20, seed=9)
        before = self.killed_mid_file(self.dir, "big.adf", big)
        self.assertEqual(1, len(J.journals(self.dir)))
        j = J.journals(self.dir)[0]
        journal = get(self.at(j))
        out, status = self.signflip(["--list", "big.adf"])
        self.assertEqual(K.BANNER + K.interrupted(b"big.adf"), out)
        self.assertEqual(0, status)
        self.assertEqual(before, get(self.at("big.adf")))
        self.assertEqual([j], J.journals(self.dir))
        self.assertEqual(journal, get(self.at(j)))
        out, status = self.signflip(["-o", "-y", "big.adf"])   # the next run restores it
        self.assertEqual(K.BANNER + K.restored(b"big.adf") + K.already(b"big.adf", 0), out)
        self.assertEqual(0, status)
        self.assertEqual(big, get(self.at("big.adf")))
        self.assertEqual([], J.journals(self.dir))


if __name__ == "__main__":
    K.main()
