"""Black-box tests of the journals a run reads: a journal another user
planted is never used to write, never removed and never blocks a file that
is whole or a real recovery; a journal matches its file in a copied folder
and keeps names of any length; a huge journal costs neither memory nor
time, nor delays a signal; --list over a large folder takes linear time;
no signal or folder rename leaves a journal behind; and the texts of
journal-like names and of switches with control bytes.

Run with the program named by SIGNFLIP_CMD. The other user is uid 65534:
the cases with his journals need root (to give him a file) and the cases
run as him need setpriv too; they skip, saying so, where these are missing
or the program runs under wine. Scratch folders are made by runkit, under
$TMPDIR or /tmp.
"""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get, put  # noqa: E402

needs_stranger = unittest.skipUnless(R.ROOT, "needs root to give uid 65534 a journal (and POSIX)")


def overwrite(path, data):
    """path's bytes replaced in place: the same file, so the same identity."""
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate(len(data))


def program_as_nobody(test):
    """The program's command run as uid 65534, its folder open to him;
    skips the case where that cannot be."""
    if not (R.ROOT and R.SETPRIV and R.DIRECT):
        test.skipTest("needs root, setpriv and a native program to run as uid 65534")
    command = test.program_as()
    if subprocess.run(command + ["--version"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        test.skipTest("uid 65534 cannot run the program")
    os.chmod(test.dir, 0o755)
    return command


# ---- the forger itself ----------------------------------------------------------

@R.needs_kill
class JournalKitTest(R.Scratch):
    """journalkit reads and writes journals byte for byte as the program
    does: every forged journal below is one a run could have written."""

    def test_a_killed_runs_journal_is_what_the_kit_would_write(self):
        big, _ = K.big_recording(2048, 21, b"tail")
        small = [K.recording(0, 3 * K.BLOCK + 7, seed=22), K.recording(2048, 5000, seed=23)]
        cases = [  # what is converted (name -> bytes), the arguments
            ({"big.adf": big}, ["-y", "big.adf"]),
            ({"a.adf": big, "b.adf": small[0], "c.adf": small[1]}, ["-y", "?.adf"]),   # one batch
        ]
        for files, args in cases:
            with self.subTest(args=args):
                d = self.folder("d%d" % len(files))
                for n, data in files.items():
                    put(os.path.join(d, n), data)
                p = subprocess.Popen(K.program() + args, cwd=d, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 30
                done = []
                while time.monotonic() < deadline and p.poll() is None:
                    done = [n for n in J.journals(d) if not n.endswith(".tmp")]
                    if done:
                        os.kill(p.pid, signal.SIGSTOP)
                        break
                self.assertTrue(done, "the run ended before its journal was seen")
                journal = get(os.path.join(d, done[0]))
                p.kill()
                p.wait()
                tag, created, records, entries = J.parse(journal)
                self.assertEqual(J.name_of(tag), done[0])
                self.assertLess(abs(created - J.now_ns()), 60 * 10**9)
                self.assertEqual(journal, J.build(tag, created, entries))
                self.assertEqual(len(files), len(entries))
                for number, (name, data) in enumerate(files.items()):
                    st = os.stat(os.path.join(d, name))
                    want = dict(number=number, volume=st.st_dev, index=st.st_ino, size=len(data),
                                lenpnt=K.lenpnt_of(data), delta=2048 if K.coding_of(data) == 0 else 63488,
                                raw=data[:K.ADH_SIZE], name=name.encode(),
                                prints=J.unit_prints(data[K.SAMPLES_AT:K.SAMPLES_AT + 2 * K.lenpnt_of(data)]))
                    self.assertEqual(want, entries[number])


# ---- journals of another user -------------------------------------------------

@needs_stranger
class PlantedJournal(R.Scratch):
    """Another user's journal, naming the owner's recording as exactly as
    stat and a read let him, in a folder both may write (mode 1777): the
    owner's runs neither use it nor remove it."""

    LENPNT = 20000
    DATA = K.recording(0, LENPNT, tail=bytes(range(200)) * 5, seed=31)   # 1000-byte tail

    def test_a_planted_journal_changes_no_byte_of_the_file(self):
        f = b"f.adf"
        cases = [  # forged entry (changes to what stat and a read give), arguments, keys,
                   # output after the banner, status, the file after
            ({}, ["-y", "-o", "f.adf"], b"", K.already(f, 0), 0, self.DATA),
            ({}, ["f.adf"], b"n", K.question(f, 0), 0, self.DATA),
            ({"lenpnt": self.LENPNT + 500}, ["-y", "-o", "f.adf"], b"", K.already(f, 0), 0, self.DATA),
            ({"lenpnt": self.LENPNT + 500}, ["-y", "f.adf"], b"", K.converting(f, self.DATA), 0,
             K.converted(self.DATA)),
            ({}, ["--list", "f.adf"], b"", K.listed(f, 0, self.LENPNT), 0, self.DATA),
            ({"lenpnt": self.LENPNT + 500}, ["--list", "*.adf"], b"", K.listed(f, 0, self.LENPNT), 0,
             self.DATA),
        ]
        shared = self.folder("shared", 0o1777)
        for forged, args, keys, out, status, after in cases:
            with self.subTest(forged=forged, args=args, keys=keys):
                for n in os.listdir(shared):
                    os.remove(os.path.join(shared, n))
                put(os.path.join(shared, "f.adf"), self.DATA)
                # Every unit claimed converted: a run that believes it takes 2048 off each word.
                entry = J.entry_for(os.path.join(shared, "f.adf"), minus=2048, **forged)
                tag = J.new_tag()
                planted = J.build(tag, J.now_ns(), [entry])
                J.plant(shared, tag, planted, uid=R.NOBODY)
                self.assertRun(args, K.BANNER + out, status, cwd=shared, keys=keys)
                self.assertFolder(shared, {"f.adf": after, J.name_of(tag): planted})
                self.assertEqual(R.NOBODY, os.stat(os.path.join(shared, J.name_of(tag))).st_uid)


@needs_stranger
@R.needs_kill
class StrangerNeverBlocks(R.Scratch):
    """A stranger's journal never outranks the owner's own, blocks no whole
    file, and stops only a marked file that no trusted journal fits."""

    @classmethod
    def setUpClass(cls):
        cls.big, _ = K.big_recording(2048, 41, b"tail of it")

    def killed(self):
        """A 1777 folder with f.adf killed mid-conversion beside its (root's)
        journal: the folder, the bytes left and the journal's name and bytes."""
        shared = self.folder("shared", 0o1777)
        left = self.killed_mid_file(shared, "f.adf", self.big)
        names = J.journals(shared)
        self.assertEqual(1, len(names), names)
        return shared, left, names[0], get(os.path.join(shared, names[0]))

    def test_a_newer_stranger_journal_does_not_stop_the_real_recovery(self):
        shared, left, real, journal = self.killed()
        _, created, _, _ = J.parse(journal)
        f = os.path.join(shared, "f.adf")
        cases = [  # what the planted journal says the whole file is
            ("the header as it is now, marked", {}),
            ("the original header", {"raw": self.big[:K.ADH_SIZE]}),
        ]
        for what, forged in cases:
            with self.subTest(planted=what):
                for n in J.journals(shared):
                    os.remove(os.path.join(shared, n))
                overwrite(f, left)
                put(os.path.join(shared, real), journal)
                # Every unit as it is now: the file would be whole.
                tag = J.new_tag()
                planted = J.build(tag, created + 10**9, [J.entry_for(f, **forged)])
                J.plant(shared, tag, planted, uid=R.NOBODY)
                self.assertRun(["-o", "-y", "f.adf"], K.BANNER + K.restored(b"f.adf") + K.already(b"f.adf", 0), 0,
                               cwd=shared)
                self.assertFolder(shared, {"f.adf": self.big, J.name_of(tag): planted})

    def test_a_marked_file_with_only_a_strangers_journal_is_left_alone(self):
        shared, left, real, journal = self.killed()
        for args in (["-y", "f.adf"], ["--list", "f.adf"], ["-o", "f.adf"]):
            with self.subTest(args=args):
                overwrite(os.path.join(shared, "f.adf"), left)
                put(os.path.join(shared, real), journal)
                os.chown(os.path.join(shared, real), R.NOBODY, R.NOBODY)
                self.assertRun(args, K.BANNER + K.stranger(b"f.adf"), 2, cwd=shared, keys=b"y")
                self.assertFolder(shared, {"f.adf": left, real: journal})

    def test_another_users_entry_is_matched_by_identity_or_by_name(self):
        # Only uid 65534's journal of the crashed f.adf: whether the file is
        # renamed (its identity the entry's) or copied back under its name
        # (its name the entry's), the run says whose journal it has.
        shared, left, real, journal = self.killed()
        os.chown(os.path.join(shared, real), R.NOBODY, R.NOBODY)
        f, g, kept = (os.path.join(shared, n) for n in ("f.adf", "g.adf", "kept"))
        cases = [  # what is done to the crashed file (never removed: its identity is not given to another)
            ("renamed", "g.adf", lambda: os.rename(f, g)),
            ("copied back", "f.adf", lambda: (os.rename(g, kept), shutil.copyfile(kept, f))),
        ]
        for what, name, do in cases:
            with self.subTest(what):
                do()
                for args in (["-y", name], ["--list", name]):
                    self.assertRun(args, K.BANNER + K.stranger(name.encode()), 2, cwd=shared)
                self.assertEqual(left, get(os.path.join(shared, name)))
                self.assertEqual(journal, get(os.path.join(shared, real)))

    def test_a_strangers_journal_read_in_part_stays(self):
        # uid 65534's journal of his crashed f.adf and of a g.adf that is
        # not there: f.adf is restored, the journal stays.
        shared, left, real, journal = self.killed()
        f = os.path.join(shared, "f.adf")
        os.chown(f, R.NOBODY, R.NOBODY)
        os.chmod(f, 0o666)
        tag, created, _, files = J.parse(journal)
        gone = dict(files[0], number=1, index=files[0]["index"] + 1, name=b"g.adf", prints=[])
        planted = J.build(tag, created, files + [gone])
        os.remove(os.path.join(shared, real))
        J.plant(shared, tag, planted, uid=R.NOBODY)
        self.assertRun(["-y", "f.adf"], K.BANNER + K.restored(b"f.adf") + K.converting(b"f.adf", self.big), 0,
                       cwd=shared)
        self.assertFolder(shared, {"f.adf": K.converted(self.big), real: planted})

    def test_a_made_up_header_never_makes_a_whole_file_unrestorable(self):
        # What a user who can only stat a mode-600 file can write of it.
        # A journal that counts (root's) but fits no file there stays, said;
        # a stranger's is passed over in silence.
        data = K.recording(0, 3 * K.BLOCK, seed=43)
        f = b"f.adf"
        cases = [  # the journal's owner, arguments, output after the banner (%s: the journal), status, the file after
            (0, ["-y", "f.adf"], K.elsewhere(f, b"%s") + K.converting(f, data), 2, K.converted(data)),
            (R.NOBODY, ["-y", "f.adf"], K.converting(f, data), 0, K.converted(data)),
            (0, ["--list", "f.adf"], K.elsewhere(f, b"%s") + K.listed(f, 0, 3 * K.BLOCK), 2, data),
            (R.NOBODY, ["--list", "f.adf"], K.listed(f, 0, 3 * K.BLOCK), 0, data),
        ]
        shared = self.folder("shared", 0o1777)
        for owner, args, out, status, after in cases:
            with self.subTest(owner=owner, args=args):
                for n in os.listdir(shared):
                    os.remove(os.path.join(shared, n))
                path = os.path.join(shared, "f.adf")
                put(path, data)
                os.chmod(path, 0o600)
                entry = J.entry_for(path, raw=K.header(0, 3 * K.BLOCK, seed=99))
                entry["prints"] = [random.getrandbits(64) for _ in entry["prints"]]
                tag = J.new_tag()
                planted = J.build(tag, J.now_ns(), [entry])
                J.plant(shared, tag, planted, uid=owner)
                self.assertRun(args, K.BANNER + out.replace(b"%s", J.name_of(tag).encode()), status, cwd=shared)
                self.assertFolder(shared, {"f.adf": after, J.name_of(tag): planted})


# ---- a journal of any size ---------------------------------------------------------

@needs_stranger
@R.needs_kill
class HugeJournal(R.Scratch):
    """1 GiB of valid file records, naming no file there, beside 20
    recordings: planted by another user, or the user's own."""

    FILES = {"r%02d.adf" % i: K.recording(0, 3 * K.BLOCK, seed=50 + i) for i in range(20)}
    SIZE = 1 << 30
    MEMORY = 12 << 10  # KiB more than the same run without the journal
    SECONDS = 5

    @classmethod
    def setUpClass(cls):
        cls.base = R.scratch_folder("huge")
        cls.shared = os.path.join(cls.base, "shared")
        os.mkdir(cls.shared)
        os.chmod(cls.shared, 0o1777)
        cls.tag = J.new_tag()
        # A block of records with numbers and identities of their own,
        # repeated: every record is whole and its fingerprint good. Each
        # names a recording of 4 GiB, so it is not too big for what it names.
        lenpnt = 0x7FFFFF00
        block = b"".join(J.record(J.FILE, cls.tag, J.file_payload(dict(
            number=i, volume=0x5EED, index=1000000 + i, size=K.SAMPLES_AT + 2 * lenpnt, lenpnt=lenpnt,
            delta=2048, raw=K.header(0, lenpnt, seed=i), name=b"gone%04d.adf" % i)))
            for i in range(4096))
        head = J.head(cls.tag, J.now_ns())
        path = os.path.join(cls.shared, J.name_of(cls.tag))
        with open(path, "wb") as f:
            f.write(head)
            for _ in range((cls.SIZE - len(head)) // len(block)):
                f.write(block)
            f.write(J.record(J.END, cls.tag, struct.pack("<I", 4096)))
        os.chown(path, R.NOBODY, R.NOBODY)
        cls.journal = path
        cls.journal_stat = os.stat(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def lay_out(self):
        for n in os.listdir(self.shared):
            if n != J.name_of(self.tag):
                os.remove(os.path.join(self.shared, n))
        for n, data in self.FILES.items():
            put(os.path.join(self.shared, n), data)

    def own(self, uid):
        os.chown(self.journal, uid, uid)
        type(self).journal_stat = os.stat(self.journal)

    def assertJournalUntouched(self, may_go=False):
        if may_go and not os.path.exists(self.journal):
            return
        st = os.stat(self.journal)
        for field in ("st_ino", "st_size", "st_mtime_ns", "st_ctime_ns", "st_uid", "st_mode"):
            self.assertEqual(getattr(self.journal_stat, field), getattr(st, field), field)
        self.assertEqual(J.journals(self.shared), [J.name_of(self.tag)])

    @unittest.skipUnless(os.access(R.GNU_TIME, os.X_OK), "needs GNU time to measure memory")
    def test_memory_stays_flat_and_the_run_quick(self):
        names = sorted(self.FILES)
        listing = b"".join(K.listed(n.encode(), 0, 3 * K.BLOCK) for n in names)
        converting = b"".join(K.converting(n.encode(), self.FILES[n]) for n in names)
        cases = [  # the journal's owner, arguments, output after the banner, files converted
            (R.NOBODY, ["--list", "*.adf"], listing, False),
            (R.NOBODY, ["-y", "*.adf"], converting, True),
            (0, ["--list", "*.adf"], listing, False),
            (0, ["-y", "*.adf"], converting, True),   # last: it may clean the journal up
        ]
        plain = os.path.join(self.base, "plain")
        for owner, args, out, conv in cases:
            with self.subTest(owner=owner, args=args):
                self.own(owner)
                shutil.rmtree(plain, ignore_errors=True)
                os.mkdir(plain)
                for n, data in self.FILES.items():
                    put(os.path.join(plain, n), data)
                base = R.measured(K.program() + args, plain, 60, memory=True)[3]
                self.lay_out()
                got, status, took, peak, _ = R.measured(K.program() + args, self.shared, self.SECONDS + 1,
                                                      memory=True)
                self.assertLess((peak or 0) - base, self.MEMORY,
                                "peak memory in KiB, %d without the journal" % base)
                self.assertIsNotNone(status, "still running after %d s" % (self.SECONDS + 1))
                self.assertLess(took, self.SECONDS, "seconds")
                self.assertEqual(K.BANNER + out, got)
                self.assertEqual(0, status)
                for n, data in self.FILES.items():
                    self.assertTrue(get(os.path.join(self.shared, n)) == (K.converted(data) if conv else data), n)
                self.assertJournalUntouched(may_go=owner == 0 and conv)

    def test_a_sigterm_is_not_kept_waiting_by_the_journal(self):
        # Reading a journal holds no signal: the run ends by it at once (a
        # bound of seconds, which a machine busy on every core still keeps;
        # reading the whole GiB would take longer).
        self.own(R.NOBODY)
        for args in (["--list", "*.adf"], ["-y", "*.adf"]):
            with self.subTest(args=args):
                self.lay_out()
                _, status, took, _, after = R.measured(K.program() + args, self.shared, 20, term_at=0.3)
                if after is not None:  # else it had ended before 0.3 s
                    self.assertLess(after, 5.0, "seconds from the SIGTERM to the end")
                # A run that ended just as the SIGTERM was sent (it reaches a
                # process that has exited, not yet reaped) ended whole.
                self.assertIn(status, (0, -signal.SIGTERM) if after is not None else (0,))
                whole = status == 0 and "-y" in args
                for n, data in self.FILES.items():
                    self.assertIn(get(os.path.join(self.shared, n)), (K.converted(data),) if whole else
                                  (data,) if status == 0 else (data, K.converted(data)), n)
                self.assertJournalUntouched()


@unittest.skipUnless(R.POSIX, "times many runs of the program")
class ListIsLinear(R.Scratch):
    """--list over one folder: four times the files, about four times the
    time (bench/folder_scale.py times 5,000 against 20,000 and 10,000
    against 100,000)."""

    def time_list(self, n):
        d = self.folder("n%d" % n)
        rec = K.recording(0, 10, seed=60)
        for i in range(n):
            put(os.path.join(d, "f%06d.adf" % i), rec)
        # A journal of the owner's, of a file long gone: a run reads it, and
        # says that it keeps it.
        tag = J.new_tag()
        J.plant(d, tag, J.build(tag, J.now_ns(), [dict(number=0, volume=1, index=2, size=len(rec),
                                                     lenpnt=10, delta=2048, raw=rec[:98],
                                                     name=b"gone.adf", prints=[1])]))
        best = None
        for _ in range(5):
            t0 = time.monotonic()
            out, status = self.signflip(["--list", "*.adf"], cwd=d, timeout=120)
            took = time.monotonic() - t0
            self.assertEqual(2, status)
            self.assertEqual(1, out.count(b"has a journal entry but is not in its folder"))
            self.assertEqual(n, out.count(b" words"))
            best = took if best is None else min(best, took)
            if took > 2:  # slow enough to tell
                break
        return best

    def test_four_times_the_files_about_four_times_the_time(self):
        start = self.time_list(1)
        small, large = self.time_list(1000), self.time_list(4000)
        ratio = (large - start) / max(small - start, 1e-3)
        self.assertLess(ratio, 7, "1,000 files %.3f s, 4,000 %.3f s, one %.3f s" % (small, large, start))


# ---- names, copies, signals ------------------------------------------------------------

@R.needs_kill
class BatchRecovery(R.Scratch):
    """A batch killed part-way, its files' names long and short: the next
    run makes every file whole and removes the journal."""

    NAMES = ["a.adf", "l" * 251 + ".adf", "m" * 96 + ".adf", "n" * 100 + ".adf", "z.adf"]  # as sorted

    def test_names_of_any_length_are_kept(self):
        self.assertEqual(255, len(self.NAMES[1]))
        recs = {n: K.big_recording(192, 70 + i, b"t")[0] for i, n in enumerate(self.NAMES)}  # 3 MiB
        paths = [self.at(n) for n in self.NAMES]
        moments = {  # when the batch is killed: a test of the headers it has written
            "first marked": lambda codes: codes[0] >= K.MARK,
            "last marked": lambda codes: codes[-1] >= K.MARK,
            "a header finished": lambda codes: 2048 in codes and K.MARK + 2048 in codes,
        }
        for moment, now in moments.items():
            with self.subTest(killed=moment):
                for attempt in range(10):
                    for n in self.NAMES:
                        put(self.at(n), recs[n])
                    for n in J.journals(self.dir):
                        os.remove(self.at(n))
                    p = subprocess.Popen(K.program() + ["-y", "*.adf"], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    fds = [os.open(path, os.O_RDONLY) for path in paths]
                    try:
                        deadline = time.monotonic() + 30
                        while p.poll() is None and time.monotonic() < deadline:
                            if now([K.coding_of(os.pread(fd, 4, 0)) for fd in fds]):
                                break
                        p.kill()
                        p.wait()
                    finally:
                        for fd in fds:
                            os.close(fd)
                    codes = [K.coding_of(get(path)) for path in paths]
                    if now(codes) and J.journals(self.dir):
                        break
                else:
                    if moment == "a header finished":  # a few microseconds wide with many threads;
                        continue  # the crash simulator meets every such state
                    self.fail("the batch was never caught at that moment")
                out = b""
                for n, code in zip(self.NAMES, codes):
                    if code == 2048:
                        out += K.already(n.encode(), 2048)
                    else:
                        out += (K.restored(n.encode()) if code >= K.MARK else b"") + K.converting(n.encode(), recs[n])
                self.assertRun(["-2", "-y", "*.adf"], K.BANNER + out, 0)
                self.assertFolder(self.dir, {n: K.converted(recs[n]) for n in self.NAMES})


@R.needs_kill
class CopiedFolder(R.Scratch):
    """cp -a of a folder holding a half-converted file and its journal:
    the copy is restored from the copied journal."""

    def test_the_copy_is_restored(self):
        big, _ = K.big_recording(2048, 80, b"end")
        d = self.folder("d")
        left = self.killed_mid_file(d, "f.adf", big)
        journal = J.journals(d)
        self.assertEqual(1, len(journal))
        before = {"f.adf": left, journal[0]: get(os.path.join(d, journal[0]))}
        subprocess.run(["cp", "-a", d, self.at("c")], check=True)
        self.assertNotEqual(os.stat(os.path.join(d, "f.adf")).st_ino, os.stat(self.at("c", "f.adf")).st_ino)
        steps = [  # arguments, output after the banner, the copy's files after
            (["--list", "c/f.adf"], K.interrupted(b"c/f.adf"), before),
            (["-o", "-y", "c/f.adf"], K.restored(b"c/f.adf") + K.already(b"c/f.adf", 0), {"f.adf": big}),
        ]
        for args, out, after in steps:
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + out, 0)
                self.assertFolder(self.at("c"), after)
                self.assertFolder(d, before)


@unittest.skipUnless(R.POSIX, "file names and switches of any bytes")
class Texts(R.Scratch):
    """Names that only look like a journal's are ordinary entries; a bad
    switch is shown as names are."""

    def test_names_like_a_journals_are_ordinary_entries(self):
        rec = K.recording(0, 100, seed=90)
        names = [b".SIGNFLIP-JOURNAL.take1.adf", b".signflip-journal.0123456789abcdeF",
                 b".SIGNFLIP-JOURNAL.0123456789ABCDEF", b".signflip-journal.0123456789abcde",
                 b".signflip-journal.0123456789abcdef0", b".signflip-journal.0123456789abcdef.adf"]
        for name in names:
            for args, out, after in (
                    ([b"-y", name], K.converting(name, rec), K.converted(rec)),
                    ([b"-y", b".*"], K.converting(name, rec), K.converted(rec)),
                    ([b"--list", b".*"], K.listed(name, 0, 100), rec)):
                with self.subTest(name=name, args=args):
                    for n in os.listdir(self.dir):
                        os.remove(self.at(n))
                    put(os.path.join(os.fsencode(self.dir), name), rec)
                    self.assertRun(args, K.BANNER + out, 0)
                    self.assertFolder(self.dir, {os.fsdecode(name): after})

    def test_a_bad_switch_is_shown_with_its_control_bytes_escaped(self):
        cases = [  # the switch, as it is shown
            (b"-\x1b]0;x\x07", b"-\\x1B]0;x\\x07"),
            (b"-\xff\xfe", b"-\\xFF\\xFE"),
            (b"-\t\x7f", b"-\\x09\\x7F"),
            (b"-\xc3\xa9", b"-\xc3\xa9"),   # valid UTF-8 is shown as it is
        ]
        rec = K.recording(0, 100, seed=91)
        for arg, shown in cases:
            with self.subTest(arg=arg):
                put(self.at("f.adf"), rec)
                self.assertRun([arg, b"f.adf"], K.BANNER + K.invalid(shown), 1)
                self.assertFolder(self.dir, {"f.adf": rec})


class NoJournalFolder(R.Scratch):
    """--list says of a file in a folder the user cannot write what -y says."""

    def test_list_says_no_journal_can_be_written_as_a_run_does(self):
        command = program_as_nobody(self)
        rec = K.recording(0, 3 * K.BLOCK, seed=95)
        shut, open_ = self.folder("d", 0o755), self.folder("e", 0o777)
        cases = [  # arguments, output after the banner, status, files converted
            (["--list", "d/f.adf"], K.no_journal(b"d/f.adf"), 2, False),
            (["-y", "d/f.adf"], K.no_journal(b"d/f.adf"), 2, False),
            (["--list", "d/*.adf", "e/*.adf"], K.no_journal(b"d/f.adf") + K.listed(b"e/f.adf", 0, 3 * K.BLOCK), 2,
             False),
            (["-y", "d/*.adf", "e/*.adf"], K.no_journal(b"d/f.adf") + K.converting(b"e/f.adf", rec), 2, True),
        ]
        for args, out, status, conv in cases:
            with self.subTest(args=args):
                for d in (shut, open_):
                    put(os.path.join(d, "f.adf"), rec)
                    os.chmod(os.path.join(d, "f.adf"), 0o666)
                self.assertRun(args, K.BANNER + out, status, command=command)
                self.assertFolder(shut, {"f.adf": rec})
                self.assertFolder(open_, {"f.adf": K.converted(rec) if conv else rec})


@R.needs_kill
class Leftovers(R.Scratch):
    """No run ended by a signal, nor a folder renamed under a run, leaves a
    journal behind."""

    def test_a_signal_while_a_batch_journal_is_written_leaves_none(self):
        names = ["s%03d.adf" % i for i in range(100)]
        recs = {n: K.big_recording(32, i, b"")[0] for i, n in enumerate(names)}  # 512 KiB each
        for trial in range(15):
            with self.subTest(trial=trial):
                for n in J.journals(self.dir):
                    os.remove(self.at(n))
                for n in names:
                    put(self.at(n), recs[n])
                p = subprocess.Popen(K.program() + ["-y", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=R.default_signals)
                deadline = time.monotonic() + 30
                while p.poll() is None and time.monotonic() < deadline and \
                        not any(n.endswith(".tmp") for n in J.journals(self.dir)):
                    pass
                time.sleep(random.uniform(0, 0.02))
                p.send_signal(signal.SIGTERM)
                status = p.wait(30)
                self.assertIn(status, (0, -signal.SIGTERM))
                self.assertEqual([], J.journals(self.dir))
                for n in names:
                    self.assertIn(get(self.at(n)), (recs[n], K.converted(recs[n])), n)

    def test_a_folder_renamed_mid_batch_keeps_no_journal(self):
        names = ["r%02d.adf" % i for i in range(20)]
        recs = {n: K.big_recording(64, 100 + i, b"")[0] for i, n in enumerate(names)}  # 1 MiB each
        moments = {  # where the run is stopped: the journal it is writing
            "written": lambda js: any(n.endswith(".tmp") for n in js),
            "in force": lambda js: any(not n.endswith(".tmp") for n in js),
        }
        for moment, now in moments.items():
            with self.subTest(journal=moment):
                for attempt in range(10):
                    for d in ("d", "e"):
                        shutil.rmtree(self.at(d), ignore_errors=True)
                    os.mkdir(self.at("d"))
                    for n in names:
                        put(self.at("d", n), recs[n])
                    p = subprocess.Popen(K.program() + ["-y", "d/*.adf"], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, preexec_fn=R.default_signals)
                    deadline = time.monotonic() + 30
                    caught = False
                    while p.poll() is None and time.monotonic() < deadline:
                        if now(J.journals(self.at("d"))):
                            os.kill(p.pid, signal.SIGSTOP)
                            caught = now(J.journals(self.at("d")))
                            break
                    if caught:
                        os.rename(self.at("d"), self.at("e"))
                    os.kill(p.pid, signal.SIGCONT)
                    out = p.communicate(timeout=30)[0]
                    if caught:
                        break
                else:
                    self.fail("the run was never stopped there")
                # The files the batch reached before the rename are converted;
                # those opened before it but reached after are refused, their
                # folder changed; any opened after it are no longer at their paths.
                shown = [b"d/" + n.encode() for n in names]
                splits = [(k, c) for k in range(len(names), 0, -1) for c in range(len(names) - k + 1)]
                opened = next((k for k, c in splits if out == K.BANNER + b"".join(
                    K.converting(p, recs[n]) for p, n in zip(shown[:k], names[:k])) + b"".join(
                    K.changed_at_question(p) for p in shown[k:k + c])
                    + b"".join(K.cannot_open(p) for p in shown[k + c:])), None)
                self.assertIsNotNone(opened, "output: %r" % out[-300:])
                if moment == "in force":  # the batch had opened them all
                    self.assertEqual(len(names), opened)
                self.assertEqual(0 if opened == len(names) else 2, p.returncode)
                self.assertFolder(self.at("e"), {n: K.converted(recs[n]) if i < opened else recs[n]
                                                 for i, n in enumerate(names)})


if __name__ == "__main__":
    unittest.main(verbosity=2)
