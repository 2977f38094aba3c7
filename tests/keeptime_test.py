"""Black-box tests of --keep-time: each converted file keeps its
modification time through a conversion (alone, asked, in batches, on one
thread and on several), through a kill -9 and the recovery after it (a file
put back, a file found converted) and through an undo; a file whose time
cannot be set is refused before anything is written; without --keep-time
the time is the conversion's.

Run with the program named by SIGNFLIP_CMD. Under wine only the
conversions run (the platform keeps times in units of 100 ns there); the
kills, the journals planted and the other user need POSIX.
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get  # noqa: E402
from journalkit import journals  # noqa: E402

POSIX = R.POSIX
# A time long ago, to the nanosecond where the platform keeps them so.
LONG_AGO = 981173106123456789 if POSIX else 981173106123456700


def coding(path):
    """The coding in the header of the file at path."""
    with open(path, "rb") as f:
        return K.coding_of(f.read(4))


def last_word(path, tail):
    """The last sample word of a recording with a tail of `tail` bytes."""
    with open(path, "rb") as f:
        return os.pread(f.fileno(), 2, os.fstat(f.fileno()).st_size - tail - 2)


class KeepTime(R.Scratch):
    FILES = {
        "lab/a.adf": K.recording(0, 300, seed=1),
        "lab/b.adf": K.recording(2048, 9000, seed=2, tail=b"xyz"),
        "lab/c.adf": K.recording(0, 0, seed=3),
        "lab/x/d.adf": K.recording(2048, 50, seed=4),
        "lab/x/e.adf": K.big_recording(64 * 3 + 5, 11, b"tail")[0],  # three chunks and a part
    }
    big, big_done = K.big_recording(1024, 12, b"tail")  # 16 chunks: a kill can find it half-way

    def lay_out(self, files=None):
        """The files, each with a time of its own long ago; those times."""
        files = files or self.FILES
        self.fresh(files)
        times = {}
        for i, n in enumerate(sorted(files)):
            times[n] = LONG_AGO + 1000 * i
            os.utime(self.at(n), ns=(times[n], times[n]))
        return times

    def times(self, names):
        return {n: os.stat(self.at(n)).st_mtime_ns for n in names}


class ConversionTest(KeepTime):
    def test_each_converted_file_keeps_its_time(self):
        names = sorted(self.FILES)
        out = K.BANNER + b"".join(K.converting(n.encode(), self.FILES[n]) for n in names)
        asked = K.BANNER + b"".join(K.question(n.encode(), K.coding_of(self.FILES[n])) + K.converting(n.encode(),
                                                                                                 self.FILES[n])
                                    for n in names)
        cases = [  # the switches, the keys, the output
            (["-y", "--keep-time"], None, out),
            (["-y", "--keep-time", "--jobs=1"], None, out),
            (["-y", "--keep-time", "--jobs=4"], None, out),
            (["--keep-time"], b"y" * len(names), asked),
        ]
        for switches, keys, expected in cases:
            with self.subTest(switches=switches):
                times = self.lay_out()
                self.assertEqual((expected, 0), self.signflip(switches + ["lab/*.adf", "lab/x/*.adf"], keys=keys))
                self.assertFiles(K.with_converted(self.FILES, *names))
                self.assertEqual(times, self.times(names))
                self.assertEqual([], journals(self.at("lab")) + journals(self.at("lab/x")))

    def test_without_it_the_time_is_the_conversions(self):
        times = self.lay_out()
        began = time.time_ns()
        self.assertEqual(0, self.signflip(["-y", "lab/*.adf", "lab/x/*.adf"])[1])
        for n, t in self.times(sorted(self.FILES)).items():
            self.assertGreater(t, began - 2 * 10**9, n)  # a coarse clock may lag a little
            self.assertNotEqual(times[n], t, n)

    def test_a_file_left_alone_keeps_its_time_too(self):
        names = sorted(self.FILES)
        times = self.lay_out()
        done = [n for n in names if K.coding_of(self.FILES[n]) == 0]
        out = K.BANNER + b"".join(K.converting(n.encode(), self.FILES[n]) if n in done
                                  else K.already(n.encode(), 2048) for n in names)
        self.assertEqual((out, 0), self.signflip(["-y", "-2", "--keep-time", "lab/*.adf", "lab/x/*.adf"]))
        self.assertFiles(K.with_converted(self.FILES, *done))
        self.assertEqual(times, self.times(names))

    @unittest.skipUnless(POSIX, "the record's times are in the platform's units")
    def test_the_record_has_the_time_kept(self):
        times = self.lay_out()
        self.assertEqual(0, self.signflip(["-y", "--keep-time", "--log=run.log", "lab/*.adf", "lab/x/*.adf"])[1])
        with open(self.at("run.log"), "rb") as f:
            lines = [json.loads(line) for line in f.read().split(b"\n")[1:-2]]
        self.assertEqual(sorted(self.FILES), [line["path"] for line in lines])
        for line in lines:
            self.assertEqual((times[line["path"]], times[line["path"]]), (line["mtime"], line["mtime_before"]))
            self.assertEqual(J.content_hash(K.converted(self.FILES[line["path"]])), line["hash"])


@unittest.skipUnless(POSIX, "kills and journals of POSIX")
class AfterAKillTest(KeepTime):
    def kill_when(self, args, moment, files, attempts=10):
        """Lays out files and runs args until moment() holds while it
        runs, then kills it -9; returns the files' times as laid out, or
        fails."""
        for _ in range(attempts):
            times = self.lay_out(files)
            p = subprocess.Popen(K.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, preexec_fn=R.default_signals)
            caught = False
            deadline = time.monotonic() + 30
            while not caught and p.poll() is None and time.monotonic() < deadline:
                caught = moment()
            p.kill()  # kill -9, unless it ended already
            p.wait()
            if caught:
                return times
        self.fail("never caught")

    def test_a_file_put_back_after_a_kill_gets_its_time_back(self):
        e = self.at("lab/x/e.adf")

        def half_done():  # marked, its last chunk converted already
            return coding(e) == K.MARK + 2048 and last_word(e, 4) == self.big_done[-6:-4]
        for _ in range(10):
            times = self.kill_when(["-y", "--keep-time", "lab/x/e.adf"], half_done, {"lab/x/e.adf": self.big})
            if get(e) not in (self.big, self.big_done):
                break
        else:
            self.fail("no kill left the file half converted")
        out, status = self.signflip(["-y", "-o", "lab/x/e.adf"])
        self.assertEqual(K.BANNER + K.restored(b"lab/x/e.adf")
                         + K.already(b"lab/x/e.adf", 0), out)
        self.assertEqual(0, status)
        self.assertEqual(self.big, get(e))
        self.assertEqual(times["lab/x/e.adf"], os.stat(e).st_mtime_ns)
        self.assertEqual([], journals(self.at("lab/x")))

    def test_a_batch_killed_after_its_data_gets_its_times_from_the_next_run(self):
        # Killed once a target header is written and the journal still
        # there: some times may not be back yet, some headers not written.
        # The next run (-y -2 --keep-time) finds each converted file beside
        # the journal and gives it the time the journal records before the
        # journal goes, and restores a marked one (its time too) and
        # converts it again, keeping that time: every file ends converted
        # with the time it had.
        files = {"lab/f%03d.adf" % i: K.recording(0, 200 + i, seed=i) for i in range(300)}
        names = sorted(files)
        last, lab = self.at(names[-1]), self.at("lab")

        def data_done():
            return coding(last) == 2048 and any(not n.endswith(".tmp") for n in journals(lab))
        for _ in range(10):
            self.fresh(files)
            times = {}
            for i, n in enumerate(names):
                times[n] = LONG_AGO + 1000 * i
                os.utime(self.at(n), ns=(times[n], times[n]))
            p = subprocess.Popen(K.program() + ["-y", "--keep-time", "--log=run.log", "lab/*.adf"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, preexec_fn=R.default_signals)
            caught = False
            deadline = time.monotonic() + 30
            while not caught and p.poll() is None and time.monotonic() < deadline:
                caught = data_done()
            p.kill()  # kill -9, unless it ended already
            p.wait()
            left = {n: coding(self.at(n)) for n in names}
            if caught and journals(lab) and 2048 in left.values():
                break
        else:
            self.fail("no kill left the journal beside a converted file of the batch")
        log = get(self.at("run.log"))
        expected = K.BANNER
        for n in names:
            if left[n] == 2048:
                expected += K.already(n.encode(), 2048)
            else:  # marked, its samples perhaps all converted: put back, then converted
                expected += (K.restored(n.encode())
                             if left[n] == K.MARK + 2048 else b"") + K.converting(n.encode(), files[n])
        self.assertEqual((expected, 0), self.signflip(["-y", "-2", "--keep-time", "lab/*.adf"]))
        self.assertFiles(dict(K.with_converted(files, *files), **{"run.log": log}))
        self.assertEqual(times, self.times(names))
        self.assertEqual([], journals(lab))

    def test_a_journal_of_a_run_keeping_times_gives_them_to_whole_files(self):
        # What such a run leaves when killed after its data: a file
        # converted and one not yet marked, both whole, their journal
        # recording their times (before, and once converted).
        a, b = K.recording(0, 3000, seed=5, tail=b"t"), K.recording(2048, 100, seed=6)
        self.fresh({"a.adf": K.converted(a), "b.adf": b})
        entries = [J.entry_for(self.at("a.adf"), number=0, raw=a[:K.ADH_SIZE], delta=2048, minus=2048),
                   J.entry_for(self.at("b.adf"), number=1)]
        entries[0]["times"] = (LONG_AGO, LONG_AGO + 5)
        entries[1]["times"] = (LONG_AGO + 7, LONG_AGO + 9)
        tag = 0x5EC0DE0FF1CE0077
        J.plant(self.dir, tag, J.build(tag, time.time_ns(), entries), mode=0o600)
        # Any converting run finds them, whatever its own switches.
        out, status = self.signflip(["-y", "-2", "a.adf", "b.adf"])
        self.assertEqual(K.BANNER + K.already(b"a.adf", 2048) + K.already(b"b.adf", 2048), out)
        self.assertEqual(0, status)
        self.assertFiles({"a.adf": K.converted(a), "b.adf": b})
        self.assertEqual({"a.adf": LONG_AGO + 5, "b.adf": LONG_AGO + 7}, self.times(["a.adf", "b.adf"]))

    def test_an_undo_gives_back_the_time_before_the_run_and_after_a_kill_too(self):
        e = self.at("lab/x/e.adf")
        times = self.lay_out({"lab/x/e.adf": self.big})
        self.assertEqual(0, self.signflip(["-y", "--log=run.log", "lab/x/e.adf"])[1])
        self.assertNotEqual(times["lab/x/e.adf"], os.stat(e).st_mtime_ns)
        self.assertEqual(0, self.signflip(["--undo=run.log"])[1])
        self.assertEqual((self.big, times["lab/x/e.adf"]), (get(e), os.stat(e).st_mtime_ns))
        # The same undo killed half-way, then run again.
        for _ in range(10):
            times = self.lay_out({"lab/x/e.adf": self.big})
            self.assertEqual(0, self.signflip(["-y", "--log=run.log", "lab/x/e.adf"])[1])
            p = subprocess.Popen(K.program() + ["--undo=run.log"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, preexec_fn=R.default_signals)
            deadline = time.monotonic() + 30
            while p.poll() is None and time.monotonic() < deadline and not (
                    coding(e) == K.MARK and last_word(e, 4) == self.big[-6:-4]):
                pass
            p.kill()  # kill -9, unless it ended already
            p.wait()
            if get(e) not in (self.big, self.big_done):
                break
        else:
            self.fail("no undo was killed half-way")
        out, status = self.signflip(["--undo=run.log"])
        self.assertEqual(K.BANNER + K.restored(b"lab/x/e.adf")
                         + K.converting(b"lab/x/e.adf", self.big_done), out)
        self.assertEqual(0, status)
        self.assertEqual((self.big, times["lab/x/e.adf"]), (get(e), os.stat(e).st_mtime_ns))


@unittest.skipUnless(POSIX, "another user of POSIX")
class OwnerTest(KeepTime):
    def test_a_file_whose_time_cannot_be_kept_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("a file the caller may write but not give a time needs root to make")
        nobody = self.program_as()
        files = {"a.adf": K.recording(0, 300, seed=1), "b.adf": K.recording(0, 200, seed=2)}
        for switches in (["-y"], []):
            with self.subTest(switches=switches):
                self.fresh(files)
                os.chmod(self.dir, 0o777)
                os.chmod(self.at("a.adf"), 0o666)  # root's: nobody may write it, not give it a time
                os.chown(self.at("b.adf"), 65534, 65534)
                times = {}
                for n in files:
                    os.utime(self.at(n), ns=(LONG_AGO, LONG_AGO))
                    times[n] = LONG_AGO
                p = subprocess.run(nobody + switches + ["--keep-time", "*.adf"], cwd=self.dir,
                                   input=b"" if switches else b"yy", stdout=subprocess.PIPE, timeout=60)
                asked = [] if switches else [K.question(b"a.adf", 0), K.question(b"b.adf", 0)]
                self.assertEqual(K.BANNER + (asked[0] if asked else b"")
                                 + K.said(b"a.adf", b"cannot keep its modification time (only its owner or root may"
                                          b" set it), not processing")
                                 + (asked[1] if asked else b"") + K.converting(b"b.adf", files["b.adf"]), p.stdout)
                self.assertEqual(2, p.returncode)
                self.assertFiles(K.with_converted(files, "b.adf"))
                self.assertEqual(times, self.times(files))
                # Without --keep-time it is converted, its time the conversion's.
                p = subprocess.run(nobody + ["-y", "-2", "a.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, timeout=60)
                self.assertEqual((K.BANNER + K.converting(b"a.adf", files["a.adf"]), 0), (p.stdout, p.returncode))


if __name__ == "__main__":
    K.main(verbosity=2)
