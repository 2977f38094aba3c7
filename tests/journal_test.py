"""Black-box tests of when a journal may go: only once every file it names
is found in its folder, by its identity or by its recorded name, fitting
the entry, and whole or restored. A crashed file renamed, deleted or
copied; the names a journal may hold; whose files a journal speaks for;
the journal's own mode; folders of any depth.

Run with the program named by SIGNFLIP_CMD. The cases that kill the
program need it to run natively; those with another user's files need
root (uid 65534 is the other user) and setpriv.
"""
import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import blackbox_test as B  # noqa: E402
import journalkit as J  # noqa: E402
import trust_test as T  # noqa: E402
from adfkit import get, put  # noqa: E402

MARK = T.MARK


def elsewhere(path, journal):
    """What a run says of a journal entry whose file is not in its folder."""
    return (b"\n<%s> has a journal entry but is not in its folder; move it back, or remove %s if it is gone"
            b" for good" % (path, journal))


def restored(path):
    return T.restored(path)


class Scratch(T.Scratch):

    def killed_batch(self, folder, names, data, pattern="f?.adf"):
        """Writes data under each of names in folder, starts a -y run over
        pattern, which matches them (one batch), and kills it (SIGKILL) once every file carries the
        mark and the samples of one of them are part converted; returns
        the bytes left of each. Its writes are in the page cache, as after
        a real crash of the program."""
        paths = [os.path.join(folder, n) for n in names]
        first = data[K.SAMPLES_AT:K.SAMPLES_AT + 512]
        for _ in range(10):
            for n in J.journals(folder):
                os.remove(os.path.join(folder, n))
            for p in paths:
                put(p, data)
            p = subprocess.Popen(K.program() + ["-y", pattern], cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=B.default_signals)
            fds = [os.open(path, os.O_RDONLY) for path in paths]
            try:
                deadline = time.monotonic() + 30
                while p.poll() is None and time.monotonic() < deadline:
                    if all(T.ictln_of(os.pread(fd, 4, 0)) >= MARK for fd in fds) and \
                            any(os.pread(fd, 512, K.SAMPLES_AT) != first for fd in fds):
                        break
                p.kill()
                p.wait()
            finally:
                for fd in fds:
                    os.close(fd)
            left = [get(path) for path in paths]
            if all(T.ictln_of(b) >= MARK for b in left) and \
                    any(b[K.SAMPLES_AT:K.SAMPLES_AT + 512] != first for b in left) and J.journals(folder):
                return left
        self.fail("no batch was caught part-way through %s" % names)


@T.needs_kill
class RenamedCrashedFile(Scratch):
    """A crashed file renamed within its folder keeps its journal until it
    is restored, wherever it went, and another file at its old name
    accounts for nothing."""

    @classmethod
    def setUpClass(cls):
        cls.big, _ = K.big_recording(2048, 11, b"tail")   # 32 MiB
        cls.other = K.recording(0, 3 * K.BLOCK, seed=12)

    def test_a_new_file_at_the_old_name_leaves_the_journal_for_the_renamed_one(self):
        d = self.folder("d")
        left = self.killed_mid_file(d, "a.adf", self.big)
        journal = J.journals(d)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(d, journal[0]))
        os.rename(os.path.join(d, "a.adf"), os.path.join(d, "a-crashed.adf"))
        put(os.path.join(d, "a.adf"), self.other)
        steps = [  # arguments, output after the banner, status, the folder after
            (["--list", "d/*.adf"],
             T.said(b"d/a-crashed.adf", b"was left half-converted by an interrupted run")
             + T.listed(b"d/a.adf", 0, 3 * K.BLOCK), 0,
             {"a.adf": self.other, "a-crashed.adf": left, journal[0]: journal_bytes}),
            (["-y", "-2", "d/a.adf"], K.converting(b"d/a.adf", self.other), 0,
             {"a.adf": K.converted(self.other), "a-crashed.adf": left, journal[0]: journal_bytes}),
            (["-y", "-o", "d/a-crashed.adf"], restored(b"d/a-crashed.adf") + B.already(b"d/a-crashed.adf", 0), 0,
             {"a.adf": K.converted(self.other), "a-crashed.adf": self.big}),
        ]
        for args, out, status, after in steps:
            with self.subTest(args=args):
                self.assertRun(args, out, status)
                self.assertFolder(d, after)

    def test_a_batch_with_a_file_renamed_restores_both(self):
        # Each file renamed so that it comes after the other: the one met
        # first must not take the renamed one for gone.
        for renamed, to in (("f2.adf", "g2.adf"), ("f1.adf", "g1.adf")):
            with self.subTest(renamed=renamed):
                d = self.folder(to[:2])
                left = dict(zip(["f1.adf", "f2.adf"], self.killed_batch(d, ["f1.adf", "f2.adf"], self.big)))
                os.rename(os.path.join(d, renamed), os.path.join(d, to))
                left[to] = left.pop(renamed)
                shown = [("%s/%s" % (to[:2], n)).encode() for n in sorted(left)]
                self.assertRun(["-y", "-o", to[:2] + "/*.adf"],
                               b"".join(restored(n) + B.already(n, 0) for n in shown), 0)
                self.assertFolder(d, {n: self.big for n in left})

    def test_a_crashed_file_deleted_keeps_its_journal_and_says_so(self):
        d = self.folder("d")
        left = self.killed_batch(d, ["f1.adf", "f2.adf"], self.big)
        journal = J.journals(d)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(d, journal[0]))
        os.remove(os.path.join(d, "f2.adf"))
        gone = elsewhere(b"d/f2.adf", b"d/" + journal[0].encode())
        steps = [  # arguments, output after the banner, status, the folder after
            (["--list", "d/*.adf"],
             gone + T.said(b"d/f1.adf", b"was left half-converted by an interrupted run"), 2,
             {"f1.adf": left[0], journal[0]: journal_bytes}),
            (["-y", "-o", "--log=run.log", "d/*.adf"],
             gone + restored(b"d/f1.adf") + B.already(b"d/f1.adf", 0), 2,
             {"f1.adf": self.big, journal[0]: journal_bytes}),
            (["-y", "-o", "d/*.adf"], gone + B.already(b"d/f1.adf", 0), 2,
             {"f1.adf": self.big, journal[0]: journal_bytes}),
        ]
        for args, out, status, after in steps:
            with self.subTest(args=args):
                self.assertRun(args, out, status)
                self.assertFolder(d, after)
        with open(self.at("run.log"), "rb") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([("d/f2.adf", "refused", gone.decode()), ("d/f1.adf", "restored",
                                                                     (restored(b"d/f1.adf")
                                                                      + B.already(b"d/f1.adf", 0)).decode())],
                         [(e["path"], e["outcome"], e["text"]) for e in lines[1:-1]])
        # Put back under its name, it is restored and the journal goes.
        put(os.path.join(d, "f2.adf"), left[1])
        self.assertRun(["-y", "-o", "d/*.adf"], B.already(b"d/f1.adf", 0) + restored(b"d/f2.adf")
                       + B.already(b"d/f2.adf", 0), 0)
        self.assertFolder(d, {"f1.adf": self.big, "f2.adf": self.big})


if __name__ == "__main__":
    K.main(verbosity=2)
