"""Black-box tests of when a journal may go: only once every file it names
is found in its folder, by its identity or by its recorded name, fitting
the entry, and whole or restored. A crashed file renamed, deleted or
copied; the names a journal may hold; whose files a journal speaks for;
the journal's own mode; folders of any depth.

Run with the program named by SIGNFLIP_CMD. The cases that kill the
program need it to run natively; those with another user's files need
root (uid 65534 is the other user) and setpriv.
"""
import collections
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import blackbox_test as B  # noqa: E402
import journalkit as J  # noqa: E402
import trust_test as T  # noqa: E402
from adfkit import get, put  # noqa: E402

MARK = T.MARK
NOBODY = T.NOBODY
OTHER = 65533  # a second user besides uid 65534
STRACE = shutil.which("strace")
# LeakSanitizer cannot work under ptrace: a sanitizer build under strace runs without it.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
needs_users = unittest.skipUnless(T.ROOT and T.SETPRIV and T.DIRECT,
                                  "needs root, setpriv and a native program to run as other users")
needs_strace = unittest.skipUnless(STRACE and T.DIRECT, "needs strace and a native program")


def elsewhere(path, journal):
    """What a run says of a journal entry whose file is not in its folder."""
    return (b"\n<%s> has a journal entry but is not in its folder; move it back, or remove %s if it is gone"
            b" for good" % (path, journal))


def restored(path):
    return T.restored(path)


class Scratch(T.Scratch):

    def as_user(self, uid):
        """The program's command run as uid (its group the same number)."""
        os.chmod(self.dir, 0o755)
        return [T.SETPRIV, "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + K.program_for_others(self)

    def killed_batch(self, folder, names, data, pattern="f?.adf", command=None, owners=None):
        """Writes data under each of names in folder (owned by owners[k] if
        given, every file then writable by all), starts a -y run over
        pattern, which matches them (one batch), and kills it (SIGKILL) once
        every file carries the mark (their samples perhaps part converted);
        returns the bytes left of each. Its writes are in the page cache,
        as after a real crash of the program."""
        paths = [os.path.join(folder, n) for n in names]
        for _ in range(10):
            for n in J.journals(folder):
                os.remove(os.path.join(folder, n))
            for k, p in enumerate(paths):
                put(p, data)
                if owners:
                    os.chown(p, owners[k], owners[k])
                    os.chmod(p, 0o666)
            p = subprocess.Popen((command or K.program()) + ["-y", pattern], cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=B.default_signals)
            fds = [os.open(path, os.O_RDONLY) for path in paths]
            try:
                deadline = time.monotonic() + 30
                while p.poll() is None and time.monotonic() < deadline:
                    if all(T.ictln_of(os.pread(fd, 4, 0)) >= MARK for fd in fds):
                        break
                p.kill()
                p.wait()
            finally:
                for fd in fds:
                    os.close(fd)
            left = [get(path) for path in paths]
            if all(T.ictln_of(b) >= MARK for b in left) and J.journals(folder):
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


def opens(trace):
    """The files an strace -f -y log shows opened: (path as asked, flags,
    the file the descriptor it returned holds), each open that succeeded."""
    out, unfinished = [], {}
    for line in trace.splitlines():
        pid, _, call = line.partition(" ")
        call = call.lstrip()
        if call.endswith(" <unfinished ...>"):  # another thread's call came between
            unfinished[pid] = call[:-len(" <unfinished ...>")]
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", call)
        if resumed:
            line = unfinished.pop(pid, "") + resumed.group(1)
        m = re.search(r'open(?:at)?\((?:[^,]*, )?"([^"]*)", ([A-Z_|]+).*\)\s+=\s+\d+<([^>]*)>', line)
        if m:
            out.append((m.group(1), m.group(2), m.group(3)))
    return out


def writable_opens(trace):
    """The files opened for writing (or created)."""
    return [held for _, flags, held in opens(trace) if "O_RDWR" in flags or "O_WRONLY" in flags]


def unit_prints_of(data):
    lenpnt = T.lenpnt_of(data)
    return J.unit_prints(data[K.SAMPLES_AT:K.SAMPLES_AT + 2 * lenpnt])


def marked(data):
    """data's header with the mark toward the other coding (samples untouched)."""
    ictln = T.ictln_of(data)
    return data[:2] + struct.pack("<h", MARK + (2048 if ictln == 0 else 0)) + data[4:]


class Traced(Scratch):

    def traced(self, args, cwd, command=None):
        """Runs the program under strace; its output, status and the trace."""
        log = os.path.join(self.dir, "strace.log")
        cmd = [STRACE, "-f", "-y", "-qq", "-e", "trace=open,openat,openat2", "-o", log] + \
            (command or K.program()) + args
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120, preexec_fn=B.default_signals, env=TRACED_ENV)
        with open(log) as f:
            trace = f.read()
        os.remove(log)
        return p.stdout, p.returncode, trace


@needs_users
@needs_strace
class OthersFiles(Traced):
    """A journal owned by another user counts for that user's files alone:
    its entries for the caller's files are neither restored nor opened,
    and it stays until a run for which every entry counts."""

    @classmethod
    def setUpClass(cls):
        cls.big, _ = K.big_recording(1024, 21, b"t")   # 16 MiB

    def test_a_journal_speaks_only_for_its_owners_files(self):
        shared = self.folder("shared", 0o1777)
        # The other user's batch over his m.adf and the caller's p.adf, both
        # writable by all, killed part-way.
        left = self.killed_batch(shared, ["m.adf", "p.adf"], self.big, pattern="?.adf",
                                 command=self.as_user(NOBODY), owners=[NOBODY, 0])
        journal = J.journals(shared)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(shared, journal[0]))
        self.assertEqual(NOBODY, os.stat(os.path.join(shared, journal[0])).st_uid)
        # The caller's run over m.adf: restored by his journal, which stays
        # for p.adf; p.adf is not even opened.
        out, status, trace = self.traced(["-y", "-o", "m.adf"], shared)
        self.assertEqual(K.BANNER + restored(b"m.adf") + B.already(b"m.adf", 0), out)
        self.assertEqual(0, status)
        self.assertEqual([], [o for o in opens(trace) if o[2].endswith("/p.adf")])
        self.assertEqual([os.path.join(os.path.realpath(shared), "m.adf")],
                         sorted(set(h for h in writable_opens(trace) if h.endswith(".adf"))))
        self.assertFolder(shared, {"m.adf": self.big, "p.adf": left[1], journal[0]: journal_bytes})
        # The caller's run over p.adf: only another user's journal fits it.
        self.assertRun(["-y", "-o", "p.adf"], T.stranger(b"p.adf"), 2, cwd=shared)
        self.assertFolder(shared, {"m.adf": self.big, "p.adf": left[1], journal[0]: journal_bytes})
        # The journal's owner: every entry counts for him.
        self.assertRun(["-y", "-o", "*.adf"], B.already(b"m.adf", 0) + restored(b"p.adf") + B.already(b"p.adf", 0),
                       0, cwd=shared, command=self.as_user(NOBODY))
        self.assertFolder(shared, {"m.adf": self.big, "p.adf": self.big})

    def test_two_users_files_in_one_batch(self):
        shared = self.folder("shared", 0o1777)
        left = self.killed_batch(shared, ["a.adf", "b.adf"], self.big, pattern="?.adf",
                                 command=self.as_user(OTHER), owners=[OTHER, NOBODY])
        journal = J.journals(shared)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(shared, journal[0]))
        # b.adf's owner restores what counts for him, keeps the journal.
        self.assertRun(["-y", "-o", "*.adf"],
                       restored(b"a.adf") + B.already(b"a.adf", 0) + T.stranger(b"b.adf"), 2,
                       cwd=shared, command=self.as_user(NOBODY))
        self.assertFolder(shared, {"a.adf": self.big, "b.adf": left[1], journal[0]: journal_bytes})
        # The journal's owner restores the rest; the journal goes.
        self.assertRun(["-y", "-o", "*.adf"], B.already(b"a.adf", 0) + restored(b"b.adf") + B.already(b"b.adf", 0),
                       0, cwd=shared, command=self.as_user(OTHER))
        self.assertFolder(shared, {"a.adf": self.big, "b.adf": self.big})


@needs_users
@needs_strace
class NamesOutside(Traced):
    """A journal whose names reach outside its folder is no journal: no
    file outside the folder is ever opened, and nothing for writing but
    the file the run itself reached."""

    def test_names_outside_the_folder(self):
        rec = K.recording(0, 3 * K.BLOCK, seed=31)
        top = self.folder("home", 0o755)
        priv = self.folder(os.path.join("home", "priv"), 0o700)
        shared = self.folder(os.path.join("home", "shared"), 0o1777)
        p = os.path.join(priv, "p.adf")
        put(p, rec)
        os.mkfifo(os.path.join(priv, "fifo"))
        m = os.path.join(shared, "m.adf")
        put(m, marked(rec))
        os.chown(m, NOBODY, NOBODY)
        os.chmod(m, 0o666)
        entry = J.entry_for(m, raw=rec[:K.ADH_SIZE])
        entry["prints"] = unit_prints_of(rec)
        others = [J.entry_for(p, number=k + 1, name=n) for k, n in enumerate(
            [p.encode(), b"../priv/fifo", b"/proc/self/fd/0"])]
        tag = T.new_tag()
        data = J.build(tag, T.now_ns(), [entry] + others)
        J.plant(shared, tag, data, uid=NOBODY)
        out, status, trace = self.traced(["-y", "-o", "m.adf"], shared)
        self.assertEqual(K.BANNER + T.said(b"m.adf", b"was left half-converted by an interrupted run and its journal is"
                                                      b" missing, not processing"), out)
        self.assertEqual(2, status)
        outside = [o for o in opens(trace) if "priv" in o[0] or "priv" in o[2] or o[0] == "/proc/self/fd/0"]
        self.assertEqual([], outside)
        self.assertEqual([os.path.realpath(m)], sorted(set(h for h in writable_opens(trace) if h.startswith(top))))
        self.assertFolder(shared, {"m.adf": marked(rec), J.name_of(tag): data})
        self.assertFolder(priv, {"p.adf": rec})


@unittest.skipUnless(T.ROOT and T.DIRECT, "needs root to give uid 65534 journals, and a native program")
class StrangersCostALook(Traced):
    """Another user's journals cost the caller's run neither memory nor
    reading: they are read only for that user's files, each once."""

    @unittest.skipUnless(os.access(T.GNU_TIME, os.X_OK), "needs GNU time to measure memory")
    def test_planted_journals_cost_no_memory(self):
        shared = self.folder("shared", 0o1777)
        tag = T.new_tag()
        # 1,000 entries with names of 4 KiB each, naming no file there, one
        # journal copied under 250 names: 1 GB.
        entries = [dict(number=i, volume=1, index=1000 + i, size=1 << 40, lenpnt=1000, delta=2048,
                        raw=K.header(0, 1000, seed=i), name=(b"%04d" % i) * 1024, prints=[])
                   for i in range(1000)]
        data = J.build(tag, T.now_ns(), entries)
        for k in range(250):
            path = os.path.join(shared, J.name_of(tag + k + 1))
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, NOBODY, NOBODY)
        rec = K.recording(0, 1000, seed=5)
        plain = self.folder("plain")
        for d in (plain, shared):
            put(os.path.join(d, "f.adf"), rec)
        base = T.measured(K.program() + ["-y", "-2", "f.adf"], plain, 60, memory=True)[3]
        got, status, took, peak, _ = T.measured(K.program() + ["-y", "-2", "f.adf"], shared, 60, memory=True)
        self.assertEqual(K.BANNER + K.converting(b"f.adf", rec), got)
        self.assertEqual(0, status)
        # 16 MiB in all in a release or debug build (a sanitizer's costs more
        # of its own), and little more than beside no journal.
        self.assertLess(peak - base, 4 << 10, "peak memory in KiB, %d beside no journal" % base)
        if base < 8 << 10:
            self.assertLess(peak, 16 << 10, "peak memory in KiB")
        self.assertEqual(K.converted(rec), get(os.path.join(shared, "f.adf")))
        self.assertEqual(250, len(J.journals(shared)))

    @unittest.skipUnless(STRACE, "needs strace")
    def test_each_journal_is_opened_once(self):
        # 800 of his marked files, a quarter of them in his 20 journals: the
        # caller's survey reads each journal once, and no more for the
        # marked files that none of them has.
        shared = self.folder("shared", 0o1777)
        recs, entries, out = {}, [[] for _ in range(20)], b""
        for i in range(800):
            name = "s%03d.adf" % i
            rec = K.recording(0, 2048, seed=i)
            recs[name] = marked(rec)
            path = os.path.join(shared, name)
            put(path, recs[name])
            os.chown(path, NOBODY, NOBODY)
            os.chmod(path, 0o666)
            if i % 4 == 0:
                mine = entries[i // 4 % 20]
                e = J.entry_for(path, number=len(mine), raw=rec[:K.ADH_SIZE])
                e["prints"] = unit_prints_of(rec)
                mine.append(e)
            out += T.said(name.encode(), b"was left half-converted by an interrupted run" +
                          (b"" if i % 4 == 0 else b" and its journal is missing, not processing"))
        tags = []
        for k in range(20):
            tag = T.new_tag()
            J.plant(shared, tag, J.build(tag, T.now_ns(), entries[k]), uid=NOBODY)
            tags.append(tag)
        got, status, trace = self.traced(["--list", "*.adf"], shared)
        self.assertEqual(K.BANNER + out, got)
        self.assertEqual(2, status)
        opened = [o[0] for o in opens(trace) if J.PREFIX in o[0]]
        self.assertEqual(sorted(J.name_of(t) for t in tags), sorted(opened))
        self.assertFolder(shared, dict(recs, **{J.name_of(t): get(os.path.join(shared, J.name_of(t)))
                                               for t in tags}))


@T.needs_kill
class Depth(Scratch):
    """A folder deeper than any path the system takes at once: a run writes
    its journal there and lists it like any other."""

    def test_a_folder_4300_bytes_deep(self):
        rec = K.recording(0, 3 * K.BLOCK, seed=7)
        fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        depth = len(os.path.realpath(self.dir))
        while depth < 4300:
            os.mkdir("d" * 200, dir_fd=fd)
            nfd = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            depth += 201
        self.addCleanup(os.close, fd)
        with open(os.open("f.adf", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
            f.write(rec)

        def run(args):
            p = subprocess.run(K.program() + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               preexec_fn=lambda: os.fchdir(fd), timeout=60)
            return p.stdout, p.returncode

        def file_there():
            with open(os.open("f.adf", os.O_RDONLY, dir_fd=fd), "rb") as f:
                return f.read()

        self.assertEqual((K.BANNER + T.listed(b"f.adf", 0, 3 * K.BLOCK), 0), run(["--list", "*.adf"]))
        self.assertEqual((K.BANNER + K.converting(b"f.adf", rec), 0), run(["-y", "*.adf"]))
        self.assertEqual(K.converted(rec), file_there())
        self.assertEqual(["f.adf"], os.listdir(fd))


@T.needs_kill
class JournalMode(Scratch):
    """A journal is readable by no more users than every recording it names."""

    def test_its_mode_follows_its_recordings(self):
        big, _ = K.big_recording(1024, 9, b"")
        cases = [  # the recordings' modes, the journal's
            ((0o600,), 0o600),
            ((0o644,), 0o644),
            ((0o664, 0o644), 0o644),
            ((0o640, 0o604), 0o600),
            ((0o666, 0o640), 0o640),
        ]
        for modes, want in cases:
            with self.subTest(modes=modes):
                d = self.folder("m" + "".join("%o" % m for m in modes))
                names = ["f%d.adf" % k for k in range(len(modes))]
                for n, mode in zip(names, modes):
                    put(os.path.join(d, n), big)
                    os.chmod(os.path.join(d, n), mode)
                if len(modes) == 1:
                    self.killed_mid_file(d, names[0], big)
                else:
                    paths = [os.path.join(d, n) for n in names]
                    self.killed_batch(d, names, big)
                    for path, mode in zip(paths, modes):
                        os.chmod(path, mode)
                journal = [n for n in J.journals(d) if not n.endswith(".tmp")]
                self.assertEqual(1, len(journal))
                self.assertEqual(want, stat.S_IMODE(os.stat(os.path.join(d, journal[0])).st_mode))


@T.needs_kill
class WhatAJournalMustBe(Scratch):
    """Journals a broken build would believe: a link under a journal's
    name, a file grown since, a journal padded past its bound, sizes that
    overflow a sum; and one longer than the reader's buffer."""

    @classmethod
    def setUpClass(cls):
        cls.big, _ = K.big_recording(1024, 13, b"tail")

    def killed(self):
        d = self.folder("d")
        left = self.killed_mid_file(d, "f.adf", self.big)
        journal = J.journals(d)[0]
        return d, left, journal, get(os.path.join(d, journal))

    def test_a_link_named_like_a_journal_is_never_followed(self):
        d, left, journal, data = self.killed()
        os.rename(os.path.join(d, journal), self.at("real-journal"))
        os.symlink(self.at("real-journal"), os.path.join(d, journal))
        missing = T.said(b"d/f.adf", b"was left half-converted by an interrupted run and its journal is missing,"
                                     b" not processing")
        for args in (["--list", "d/f.adf"], ["-y", "-o", "d/f.adf"]):
            with self.subTest(args=args):
                self.assertRun(args, missing, 2)
                self.assertEqual(left, get(os.path.join(d, "f.adf")))
                self.assertTrue(os.path.islink(os.path.join(d, journal)))
        self.assertEqual(data, get(self.at("real-journal")))

    def test_a_byte_appended_since_is_no_fit(self):
        d, left, journal, data = self.killed()
        with open(os.path.join(d, "f.adf"), "ab") as f:
            f.write(b"!")
        out = elsewhere(b"d/f.adf", b"d/" + journal.encode()) + T.said(
            b"d/f.adf", b"was left half-converted by an interrupted run and its journal is missing, not processing")
        self.assertRun(["-y", "-o", "d/f.adf"], out, 2)
        self.assertFolder(d, {"f.adf": left + b"!", journal: data})

    def test_a_journal_padded_past_its_bound_is_none(self):
        d, left, journal, data = self.killed()
        tag, created, records, entries = J.parse(data)
        # Cancel records of no file, 4 KiB of them before the entry that
        # would allow for them: past the bound where they stand.
        one = J.record(J.CANCEL, tag, struct.pack("<I", 999))
        pad = one * (4096 // len(one) + 1)
        padded = J.head(tag, created) + pad + data[J.HEAD:]
        put(os.path.join(d, journal), padded)
        self.assertRun(["-y", "-o", "d/f.adf"], T.said(b"d/f.adf", b"was left half-converted by an interrupted run"
                                                                  b" and its journal is missing, not processing"), 2)
        self.assertFolder(d, {"f.adf": left, journal: padded})
        put(os.path.join(d, journal), data)  # the same records unpadded: believed
        self.assertRun(["-y", "-o", "d/f.adf"], restored(b"d/f.adf") + B.already(b"d/f.adf", 0), 0)
        self.assertFolder(d, {"f.adf": self.big})

    def test_sizes_near_the_top_of_a_64_bit_number(self):
        d = self.folder("d")
        rec = K.recording(0, 100, seed=3)
        put(os.path.join(d, "f.adf"), rec)
        entries = [dict(number=i, volume=1, index=7 + i, size=(1 << 63) - 1 - i, lenpnt=100, delta=2048,
                        raw=rec[:K.ADH_SIZE], name=b"g%d.adf" % i, prints=[]) for i in range(3)]
        tag = T.new_tag()
        data = J.build(tag, T.now_ns(), entries)
        J.plant(d, tag, data)
        journal = b"d/" + J.name_of(tag).encode()
        self.assertRun(["-y", "d/*.adf"], b"".join(elsewhere(b"d/g%d.adf" % i, journal) for i in range(3))
                       + K.converting(b"d/f.adf", rec), 2)
        self.assertFolder(d, {"f.adf": K.converted(rec), J.name_of(tag): data})

    def test_a_journal_longer_than_the_read_buffer(self):
        names = ["f%03d.adf" % i for i in range(320)]
        recs = {n: K.recording(0, 32768, seed=i) for i, n in enumerate(names)}  # 64 KiB each
        for attempt in range(10):
            for n in os.listdir(self.dir):
                os.remove(self.at(n))
            for n in names:
                put(self.at(n), recs[n])
            p = subprocess.Popen(K.program() + ["-y", "-2", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=B.default_signals)
            deadline = time.monotonic() + 30
            while p.poll() is None and time.monotonic() < deadline:
                if [n for n in J.journals(self.dir) if not n.endswith(".tmp")]:
                    os.kill(p.pid, signal.SIGKILL)
                    break
            p.wait()
            journal = [n for n in J.journals(self.dir) if not n.endswith(".tmp")]
            if journal and os.path.getsize(self.at(journal[0])) > 64 << 10:
                break
        else:
            self.fail("no batch was caught with its journal")
        codes = {n: T.ictln_of(get(self.at(n))) for n in names}
        out = b"".join(B.already(n.encode(), 2048) if codes[n] == 2048 else
                       (restored(n.encode()) if codes[n] >= MARK else b"") + K.converting(n.encode(), recs[n])
                       for n in names)
        self.assertRun(["-y", "-2", "*.adf"], out, 0)
        self.assertFolder(self.dir, {n: K.converted(recs[n]) for n in names})


@needs_strace
class LogBeforeJournalGoes(Traced):
    """Whenever a batch's journal is gone from the disk, the record's lines
    of the batch's conversions are on it: the log is flushed after them and
    before the journal is removed, on one thread and with the pool."""

    def test_each_journal_goes_after_its_lines_are_flushed(self):
        recs = {"%s/%s.adf" % (d, n): K.recording(0, 3000 + 100 * i, seed=i)
                for i, (d, n) in enumerate((d, n) for d in ("d1", "d2") for n in ("a", "b", "c"))}
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                for name, data in recs.items():
                    os.makedirs(os.path.dirname(self.at(name)), exist_ok=True)
                    put(self.at(name), data)
                log = os.path.join(self.dir, "strace.log")
                p = subprocess.run([STRACE, "-f", "-y", "-qq", "-s", "4096", "-o", log,
                                    "-e", "trace=write,fdatasync,fsync,unlinkat"] + K.program() +
                                   ["-y", "--jobs=" + jobs, "--log=run.log", "d1/*.adf", "d2/*.adf"],
                                   cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120,
                                   env=TRACED_ENV)
                self.assertEqual(0, p.returncode)
                with open(log) as f:
                    trace = f.read()
                os.remove(log)
                os.remove(self.at("run.log"))
                written, flushed, removed = [], [], []
                for line in trace.splitlines():
                    if re.search(r"write\(\d+<[^>]*/run\.log>", line):
                        written += re.findall(r'\\"path\\":\\"([^\\]*)\\"', line)
                    elif re.search(r"f(data)?sync\(\d+<[^>]*/run\.log>", line):
                        flushed = list(written)
                    m = re.search(r'unlinkat\(\d+<[^>]*/(d\d)>, "(\.signflip-journal\.[0-9a-f]{16})", 0\)', line)
                    if m:
                        removed.append((m.group(1), sorted(n for n in flushed if n.startswith(m.group(1) + "/"))))
                self.assertEqual([("d1", ["d1/a.adf", "d1/b.adf", "d1/c.adf"]),
                                  ("d2", ["d2/a.adf", "d2/b.adf", "d2/c.adf"])], removed)
                self.assertEqual({n: K.converted(d) for n, d in recs.items()},
                                 {n: get(self.at(n)) for n in recs})


@needs_strace
class FlushesThatReachTheDisk(Traced):
    """What FAT and exFAT need of the flushes (the power-cut stage,
    tests/realfs_test.sh, found it on a real kernel): Linux's syncfs sends
    them no cache flush, so every syncfs is followed by an fdatasync of a
    file of the batch, which does; and a renamed journal's folder entry
    holds its length and first cluster only once the journal itself is
    written back, so the journal is flushed again after its rename, before
    the folder. On one thread and with the pool."""

    def test_each_syncfs_is_followed_by_a_flush_and_the_journal_by_its_own(self):
        recs = {"d/%s.adf" % n: K.recording(0, 3000 + 100 * i, seed=i) for i, n in enumerate("abcd")}
        os.mkdir(self.at("d"))
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                for name, data in recs.items():
                    put(self.at(name), data)
                log = os.path.join(self.dir, "strace.log")
                p = subprocess.run([STRACE, "-f", "-y", "-qq", "-o", log, "-e",
                                    "trace=syncfs,fdatasync,fsync,renameat,renameat2"] + K.program() +
                                   ["-y", "--jobs=" + jobs, "d/*.adf"],
                                   cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120,
                                   env=TRACED_ENV)
                self.assertEqual(0, p.returncode)
                with open(log) as f:
                    trace = f.read()
                os.remove(log)
                calls = collections.defaultdict(list)  # each thread's calls, in its order
                unfinished = {}
                for line in trace.splitlines():
                    pid, _, call = line.partition(" ")
                    call = call.lstrip()
                    if call.endswith(" <unfinished ...>"):
                        unfinished[pid] = call[:-len(" <unfinished ...>")]
                        continue
                    resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", call)
                    if resumed:
                        call = unfinished.pop(pid, "") + resumed.group(1)
                    calls[pid].append(call)
                synced = renamed = 0
                for seq in calls.values():
                    for k, call in enumerate(seq):
                        m = re.match(r"syncfs\((\d+<[^>]*>)\)\s+= 0", call)
                        if m:
                            synced += 1
                            self.assertRegex(seq[k + 1] if k + 1 < len(seq) else "",
                                             r"^fdatasync\(%s\)\s+= 0" % re.escape(m.group(1)), call)
                        m = re.match(r'renameat2?\(\d+<([^>]*)>, "(\.signflip-journal\.[0-9a-f]{16})\.tmp", '
                                     r'\d+<[^>]*>, "\2".*\)\s+= 0', call)
                        if m:
                            renamed += 1
                            journal = re.escape(os.path.join(m.group(1), m.group(2)))
                            self.assertRegex(" | ".join(seq[k + 1:k + 3]),
                                             r"^fdatasync\(\d+<%s>\)\s+= 0 \| fsync\(\d+<%s>\)\s+= 0"
                                             % (journal, re.escape(m.group(1))), call)
                self.assertGreaterEqual(synced, 2)
                self.assertEqual(1, renamed)
                self.assertEqual({n: K.converted(d) for n, d in recs.items()}, {n: get(self.at(n)) for n in recs})


@needs_strace
class TinyFilesBatch(Traced):
    """A journal allows each file 512 bytes beside 2% of its size and its
    name, so that batches of tiny files reach their 1,000 files; a batch's
    looks ahead that it did not come to serve the next batch."""

    def test_a_batch_of_tiny_files_takes_a_thousand(self):
        rec = K.recording(0, 1792, seed=4)  # 4 KiB
        # 1,200 in one folder, then 100 in the next, where the second
        # batch's looks ahead reach over its end.
        names = ["a/t%04d.adf" % i for i in range(1200)] + ["b/t%04d.adf" % i for i in range(100)]
        for d in ("a", "b"):
            os.mkdir(self.at(d))
        for n in names:
            put(self.at(n), rec)
        log = os.path.join(self.dir, "strace.log")
        p = subprocess.run([STRACE, "-f", "-qq", "-o", log, "-e", "trace=openat,renameat,renameat2"] + K.program() +
                           ["-y", "--jobs=1", "?/*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, timeout=120, env=TRACED_ENV)
        self.assertEqual(0, p.returncode)
        self.assertEqual(K.BANNER + b"".join(K.converting(n.encode(), rec) for n in names), p.stdout)
        with open(log) as f:
            trace = f.read()
        self.assertEqual(3, len(re.findall(r"rename.*\.signflip-journal\.[0-9a-f]{16}\.tmp", trace)),
                         "journals made for 1,200 files and 100")
        # Each file looked at once (its O_PATH open), across the batches too.
        looked = collections.Counter(re.findall(r'"(\w/t\d{4}\.adf)", [A-Z_|]*O_PATH', trace))
        self.assertEqual({n: 1 for n in names}, dict(looked))
        self.assertEqual({n: K.converted(rec) for n in names}, {n: get(self.at(n)) for n in names})


if __name__ == "__main__":
    K.main(verbosity=2)
