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
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get, put  # noqa: E402

OTHER = 65533  # a second user besides uid 65534
STRACE = shutil.which("strace")
# LeakSanitizer cannot work under ptrace: a sanitizer build under strace runs without it.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
needs_users = unittest.skipUnless(R.ROOT and R.SETPRIV and R.DIRECT,
                                  "needs root, setpriv and a native program to run as other users")
needs_strace = unittest.skipUnless(STRACE and R.DIRECT, "needs strace and a native program")


def run_as(test, uid):
    """The program's command run as uid (its group the same number), the
    case's folder open to him."""
    os.chmod(test.dir, 0o755)
    return test.program_as(uid)


@R.needs_kill
class RenamedCrashedFile(R.Scratch):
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
             K.interrupted(b"d/a-crashed.adf")
             + K.listed(b"d/a.adf", 0, 3 * K.BLOCK), 0,
             {"a.adf": self.other, "a-crashed.adf": left, journal[0]: journal_bytes}),
            (["-y", "-2", "d/a.adf"], K.converting(b"d/a.adf", self.other), 0,
             {"a.adf": K.converted(self.other), "a-crashed.adf": left, journal[0]: journal_bytes}),
            (["-y", "-o", "d/a-crashed.adf"], K.restored(b"d/a-crashed.adf") + K.already(b"d/a-crashed.adf", 0), 0,
             {"a.adf": K.converted(self.other), "a-crashed.adf": self.big}),
        ]
        for args, out, status, after in steps:
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + out, status)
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
                               K.BANNER + b"".join(K.restored(n) + K.already(n, 0) for n in shown), 0)
                self.assertFolder(d, {n: self.big for n in left})

    def test_a_crashed_file_deleted_keeps_its_journal_and_says_so(self):
        d = self.folder("d")
        left = self.killed_batch(d, ["f1.adf", "f2.adf"], self.big)
        journal = J.journals(d)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(d, journal[0]))
        os.remove(os.path.join(d, "f2.adf"))
        gone = K.elsewhere(b"d/f2.adf", b"d/" + journal[0].encode())
        steps = [  # arguments, output after the banner, status, the folder after
            (["--list", "d/*.adf"],
             gone + K.interrupted(b"d/f1.adf"), 2,
             {"f1.adf": left[0], journal[0]: journal_bytes}),
            (["-y", "-o", "--log=run.log", "d/*.adf"],
             gone + K.restored(b"d/f1.adf") + K.already(b"d/f1.adf", 0), 2,
             {"f1.adf": self.big, journal[0]: journal_bytes}),
            (["-y", "-o", "d/*.adf"], gone + K.already(b"d/f1.adf", 0), 2,
             {"f1.adf": self.big, journal[0]: journal_bytes}),
        ]
        for args, out, status, after in steps:
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + out, status)
                self.assertFolder(d, after)
        with open(self.at("run.log"), "rb") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([("d/f2.adf", "refused", gone.decode()), ("d/f1.adf", "restored",
                                                                     (K.restored(b"d/f1.adf")
                                                                      + K.already(b"d/f1.adf", 0)).decode())],
                         [(e["path"], e["outcome"], e["text"]) for e in lines[1:-1]])
        # Put back under its name, it is restored and the journal goes.
        put(os.path.join(d, "f2.adf"), left[1])
        self.assertRun(["-y", "-o", "d/*.adf"], K.BANNER + K.already(b"d/f1.adf", 0) + K.restored(b"d/f2.adf")
                       + K.already(b"d/f2.adf", 0), 0)
        self.assertFolder(d, {"f1.adf": self.big, "f2.adf": self.big})


@R.needs_kill
class CopiedCrashedFile(R.Scratch):
    """A copy made of a crashed file (a user's backup before trying again)
    is as half-converted as the file: the journal restores it too, at any
    name, and stays while a copy that fits it still carries the mark."""

    @classmethod
    def setUpClass(cls):
        cls.big, _ = K.big_recording(2048, 17, b"tail")   # 32 MiB

    def test_a_copy_is_restored_and_keeps_the_journal_until_then(self):
        cases = [  # the copy's name, then each step: arguments, output after the banner, status, the folder
                   # after (c: the copy's name, j: the journal; None: what the crash left)
            ("a-copy.adf", [  # met before the file
                (["--list", "d/*.adf"], K.interrupted(b"d/a-copy.adf") + K.interrupted(b"d/a.adf"), 0,
                 {"a.adf": None, "c": None, "j": None}),
                (["-y", "-2", "d/*.adf"], K.restored(b"d/a-copy.adf") + K.converting(b"d/a-copy.adf", self.big)
                 + K.restored(b"d/a.adf") + K.converting(b"d/a.adf", self.big), 0,
                 {"a.adf": K.converted(self.big), "c": K.converted(self.big)}),
            ]),
            ("b.adf", [  # met after it
                (["-y", "-2", "d/*.adf"], K.restored(b"d/a.adf") + K.converting(b"d/a.adf", self.big)
                 + K.restored(b"d/b.adf") + K.converting(b"d/b.adf", self.big), 0,
                 {"a.adf": K.converted(self.big), "c": K.converted(self.big)}),
            ]),
            ("a.bak", [  # not in the run: the journal stays for it, then restores it alone
                (["-y", "-2", "d/a.adf"], K.restored(b"d/a.adf") + K.converting(b"d/a.adf", self.big), 0,
                 {"a.adf": K.converted(self.big), "c": None, "j": None}),
                (["-y", "-2", "d/*.adf"], K.already(b"d/a.adf", 2048), 0,
                 {"a.adf": K.converted(self.big), "c": None, "j": None}),
                (["-y", "-o", "d/a.bak"], K.restored(b"d/a.bak") + K.already(b"d/a.bak", 0), 0,
                 {"a.adf": K.converted(self.big), "c": self.big}),
            ]),
        ]
        for copy, steps in cases:
            d = self.folder("d-" + copy)
            shown = os.path.basename(d).encode()
            left = self.killed_mid_file(d, "a.adf", self.big)
            journal = J.journals(d)
            self.assertEqual(1, len(journal))
            kept = get(os.path.join(d, journal[0]))
            shutil.copyfile(os.path.join(d, "a.adf"), os.path.join(d, copy))
            for args, out, status, after in steps:
                with self.subTest(copy=copy, args=args):
                    args = [a.replace("d/", shown.decode() + "/") for a in args]
                    self.assertRun(args, K.BANNER + out.replace(b"<d/", b"<" + shown + b"/"), status)
                    names = {"a.adf": "a.adf", "c": copy, "j": journal[0]}
                    was = {"a.adf": left, "c": left, "j": kept}
                    self.assertFolder(d, {names[k]: was[k] if v is None else v for k, v in after.items()})


def opens(trace):
    """The files an strace -f -y log shows opened: (path as asked, flags,
    the file the descriptor it returned holds), each open that succeeded."""
    out = []
    for _, _, _, line in R.strace_calls(trace):
        m = re.search(r'open(?:at)?\((?:[^,]*, )?"([^"]*)", ([A-Z_|]+).*\)\s+=\s+\d+<([^>]*)>', line)
        if m:
            out.append((m.group(1), m.group(2), m.group(3)))
    return out


def writable_opens(trace):
    """The files opened for writing (or created)."""
    return [held for _, flags, held in opens(trace) if "O_RDWR" in flags or "O_WRONLY" in flags]


def unit_prints_of(data):
    lenpnt = K.lenpnt_of(data)
    return J.unit_prints(data[K.SAMPLES_AT:K.SAMPLES_AT + 2 * lenpnt])


def marked(data):
    """data's header with the mark toward the other coding (samples untouched)."""
    ictln = K.coding_of(data)
    return data[:2] + struct.pack("<h", K.MARK + (2048 if ictln == 0 else 0)) + data[4:]


class Traced(R.Scratch):

    def traced(self, args, cwd, command=None, calls="open,openat,openat2", act=None, keys=b""):
        """Runs the program, under strace where calls are given (else the
        trace is None); its output, status and the trace. With act, its
        input is a pipe: once it has asked its first question act() is
        called, then keys are typed and the input closed."""
        log = os.path.join(self.dir, "strace.log")
        cmd = (command or K.program()) + args
        if calls:
            cmd = [STRACE, "-f", "-y", "-qq", "-e", "trace=" + calls, "-o", log] + cmd
        r, w = os.pipe()
        p = subprocess.Popen(cmd, cwd=cwd, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=R.default_signals, env=TRACED_ENV)
        os.close(r)
        out = b""
        if act:
            while b"? " not in out:  # the first question, flushed before the keys are read
                piece = p.stdout.read1(65536)
                if not piece:
                    break
                out += piece
            act()
        os.write(w, keys)
        os.close(w)
        rest = p.communicate(timeout=120)[0]
        trace = None
        if calls:
            with open(log) as f:
                trace = f.read()
            os.remove(log)
        return out + rest, p.returncode, trace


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
                                 command=run_as(self, R.NOBODY), owners=[R.NOBODY, 0])
        journal = J.journals(shared)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(shared, journal[0]))
        self.assertEqual(R.NOBODY, os.stat(os.path.join(shared, journal[0])).st_uid)
        # The caller's run over m.adf: restored by his journal, which stays
        # for p.adf; p.adf is not even opened.
        out, status, trace = self.traced(["-y", "-o", "m.adf"], shared)
        self.assertEqual(K.BANNER + K.restored(b"m.adf") + K.already(b"m.adf", 0), out)
        self.assertEqual(0, status)
        self.assertEqual([], [o for o in opens(trace) if o[2].endswith("/p.adf")])
        self.assertEqual([os.path.join(os.path.realpath(shared), "m.adf")],
                         sorted(set(h for h in writable_opens(trace) if h.endswith(".adf"))))
        self.assertFolder(shared, {"m.adf": self.big, "p.adf": left[1], journal[0]: journal_bytes})
        # The caller's run over p.adf: only another user's journal fits it.
        self.assertRun(["-y", "-o", "p.adf"], K.BANNER + K.stranger(b"p.adf"), 2, cwd=shared)
        self.assertFolder(shared, {"m.adf": self.big, "p.adf": left[1], journal[0]: journal_bytes})
        # The journal's owner: every entry counts for him.
        self.assertRun(["-y", "-o", "*.adf"],
                       K.BANNER + K.already(b"m.adf", 0) + K.restored(b"p.adf") + K.already(b"p.adf", 0),
                       0, cwd=shared, command=run_as(self, R.NOBODY))
        self.assertFolder(shared, {"m.adf": self.big, "p.adf": self.big})

    def test_two_users_files_in_one_batch(self):
        shared = self.folder("shared", 0o1777)
        left = self.killed_batch(shared, ["a.adf", "b.adf"], self.big, pattern="?.adf",
                                 command=run_as(self, OTHER), owners=[OTHER, R.NOBODY])
        journal = J.journals(shared)
        self.assertEqual(1, len(journal))
        journal_bytes = get(os.path.join(shared, journal[0]))
        # b.adf's owner restores what counts for him, keeps the journal.
        self.assertRun(["-y", "-o", "*.adf"],
                       K.BANNER + K.restored(b"a.adf") + K.already(b"a.adf", 0) + K.stranger(b"b.adf"), 2,
                       cwd=shared, command=run_as(self, R.NOBODY))
        self.assertFolder(shared, {"a.adf": self.big, "b.adf": left[1], journal[0]: journal_bytes})
        # The journal's owner restores the rest; the journal goes.
        self.assertRun(["-y", "-o", "*.adf"],
                       K.BANNER + K.already(b"a.adf", 0) + K.restored(b"b.adf") + K.already(b"b.adf", 0),
                       0, cwd=shared, command=run_as(self, OTHER))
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
        os.chown(m, R.NOBODY, R.NOBODY)
        os.chmod(m, 0o666)
        entry = J.entry_for(m, raw=rec[:K.ADH_SIZE])
        entry["prints"] = unit_prints_of(rec)
        others = [J.entry_for(p, number=k + 1, name=n) for k, n in enumerate(
            [p.encode(), b"../priv/fifo", b"/proc/self/fd/0"])]
        tag = J.new_tag()
        data = J.build(tag, J.now_ns(), [entry] + others)
        J.plant(shared, tag, data, uid=R.NOBODY)
        out, status, trace = self.traced(["-y", "-o", "m.adf"], shared)
        self.assertEqual(K.BANNER + K.journal_missing(b"m.adf"), out)
        self.assertEqual(2, status)
        outside = [o for o in opens(trace) if "priv" in o[0] or "priv" in o[2] or o[0] == "/proc/self/fd/0"]
        self.assertEqual([], outside)
        self.assertEqual([os.path.realpath(m)], sorted(set(h for h in writable_opens(trace) if h.startswith(top))))
        self.assertFolder(shared, {"m.adf": marked(rec), J.name_of(tag): data})
        self.assertFolder(priv, {"p.adf": rec})


@unittest.skipUnless(R.ROOT and R.DIRECT, "needs root to give uid 65534 journals, and a native program")
class StrangersCostALook(Traced):
    """Another user's journals cost the caller's run neither memory nor
    reading: they are read only for that user's files, each once."""

    @unittest.skipUnless(os.access(R.GNU_TIME, os.X_OK), "needs GNU time to measure memory")
    def test_planted_journals_cost_no_memory(self):
        shared = self.folder("shared", 0o1777)
        tag = J.new_tag()
        # 1,000 entries with names of 4 KiB each, naming no file there, one
        # journal copied under 250 names: 1 GB.
        entries = [dict(number=i, volume=1, index=1000 + i, size=1 << 40, lenpnt=1000, delta=2048,
                        raw=K.header(0, 1000, seed=i), name=(b"%04d" % i) * 1024, prints=[])
                   for i in range(1000)]
        data = J.build(tag, J.now_ns(), entries)
        for k in range(250):
            path = os.path.join(shared, J.name_of(tag + k + 1))
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, R.NOBODY, R.NOBODY)
        rec = K.recording(0, 1000, seed=5)
        plain = self.folder("plain")
        for d in (plain, shared):
            put(os.path.join(d, "f.adf"), rec)
        base = R.measured(K.program() + ["-y", "-2", "f.adf"], plain, 60, memory=True)[3]
        got, status, took, peak, _ = R.measured(K.program() + ["-y", "-2", "f.adf"], shared, 60, memory=True)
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
            os.chown(path, R.NOBODY, R.NOBODY)
            os.chmod(path, 0o666)
            if i % 4 == 0:
                mine = entries[i // 4 % 20]
                e = J.entry_for(path, number=len(mine), raw=rec[:K.ADH_SIZE])
                e["prints"] = unit_prints_of(rec)
                mine.append(e)
            out += K.interrupted(name.encode()) if i % 4 == 0 else K.journal_missing(name.encode())
        tags = []
        for k in range(20):
            tag = J.new_tag()
            J.plant(shared, tag, J.build(tag, J.now_ns(), entries[k]), uid=R.NOBODY)
            tags.append(tag)
        got, status, trace = self.traced(["--list", "*.adf"], shared)
        self.assertEqual(K.BANNER + out, got)
        self.assertEqual(2, status)
        opened = [o[0] for o in opens(trace) if J.PREFIX in o[0]]
        self.assertEqual(sorted(J.name_of(t) for t in tags), sorted(opened))
        self.assertFolder(shared, dict(recs, **{J.name_of(t): get(os.path.join(shared, J.name_of(t)))
                                               for t in tags}))


def bytes_read(trace, path):
    """The bytes an strace -f -y log shows read from the file at path."""
    n = 0
    for m in re.finditer(r'(?:pread64|read)\(\d+<([^>]*)>, .*\) = (\d+)$', trace, re.M):
        n += int(m.group(2)) if m.group(1) == path else 0
    return n


def calls_on(trace, call, name):
    """How often an strace log shows call with a path argument that ends
    in name, whatever it returned (an open reaches a name once, reopened
    through /proc after)."""
    return len([l for l in trace.splitlines() if re.search(r'\b%s\(.*"(?:[^"]*/)?%s"' % (call, re.escape(name)), l)])


@unittest.skipUnless(R.ROOT and R.DIRECT and STRACE, "needs root to give other users journals, strace, and a"
                     " native program")
class StrangersReadOnce(Traced):
    """Another user's journal costs a bounded amount a run: it is read at
    most once, no further than the files it names allow, keeps nothing of
    what cannot count for the run, and a removal of it that fails is not
    tried again. Counted in calls, not in time."""

    def test_a_journal_of_a_third_user_is_read_once_and_no_further_than_its_files_allow(self):
        # 30 marked files of uid 65534; a journal of uid 65533 of 4 MiB of
        # prints records, its one entry claiming a file of 1 TiB at the
        # name of one of them.
        shared = self.folder("shared", 0o1777)
        out = b""
        for i in range(30):
            path = os.path.join(shared, "s%02d.adf" % i)
            put(path, marked(K.recording(0, 2048, seed=i)))
            os.chown(path, R.NOBODY, R.NOBODY)
            os.chmod(path, 0o666)
            out += K.journal_missing(os.path.basename(path).encode())
        tag, lenpnt = J.new_tag(), 0x7FFFFF00
        prints = J.record(J.PRINTS, tag, struct.pack("<IIQ", 0, J.CHUNK_UNITS, 0) + bytes(8 * J.CHUNK_UNITS))
        data = (J.head(tag, J.now_ns()) + J.record(J.FILE, tag, J.file_payload(dict(
            number=0, volume=1, index=2, size=1 << 40, lenpnt=lenpnt, delta=2048, raw=K.header(0, lenpnt, seed=1),
            name=b"s00.adf"))) + prints * 256 + J.record(J.END, tag, struct.pack("<I", 1)))
        journal = J.plant(shared, tag, data, uid=OTHER)
        got, status, trace = self.traced(["--list", "*.adf"], shared, calls="openat,read,pread64")
        self.assertEqual(K.BANNER + out, got)
        self.assertEqual(2, status)
        self.assertEqual(1, calls_on(trace, "openat", J.name_of(tag)))
        self.assertLessEqual(bytes_read(trace, os.path.realpath(journal)), 64 << 10)
        self.assertEqual(data, get(journal))

    def test_entries_of_a_strangers_whole_file_cost_no_reading_and_no_removals(self):
        # A sticky folder: uid 65534's whole s.adf (writable by all) and 20
        # journals of his, 200 entries each naming it; five files of uid
        # 65533, whose run meets s.adf too.
        command = run_as(self, OTHER)
        shared = self.folder("shared", 0o1777)
        s = os.path.join(shared, "s.adf")
        small = K.recording(0, 1000, seed=3)
        put(s, small)
        os.chown(s, R.NOBODY, R.NOBODY)
        os.chmod(s, 0o666)
        names = ["c%d.adf" % i for i in range(5)]
        mine = K.recording(0, 1000, seed=4)
        for n in names:
            put(os.path.join(shared, n), mine)
            os.chown(os.path.join(shared, n), OTHER, OTHER)
        entries = [J.entry_for(s, number=i) for i in range(200)]
        tags = [J.new_tag() for _ in range(20)]
        planted = {J.name_of(t): J.build(t, J.now_ns(), entries) for t in tags}
        for t in tags:
            J.plant(shared, t, planted[J.name_of(t)], uid=R.NOBODY)
        got, status, trace = self.traced(["-y", "-2", "*.adf"], shared, command=command, calls="openat,unlinkat")
        self.assertEqual(K.BANNER + b"".join(K.converting(n.encode(), mine) for n in names)
                         + K.converting(b"s.adf", small), got)
        self.assertEqual(0, status)
        for name in planted:
            self.assertLessEqual(calls_on(trace, "openat", name), 1, name)
            self.assertLessEqual(calls_on(trace, "unlinkat", name), 1, name)
        self.assertLessEqual(calls_on(trace, "openat", "s.adf"), 4)
        self.assertFolder(shared, dict(planted, **{n: K.converted(mine) for n in names}, **{"s.adf": K.converted(small)}))

    def test_a_journal_changed_since_it_was_listed_counts_no_more_this_run(self):
        # uid 65534's marked m.adf and his journal that restores it; the
        # journal grows by a byte and the folder is touched while the run
        # asks about a.adf: it is not read again, and not believed.
        shared = self.folder("shared", 0o1777)
        a, m = os.path.join(shared, "a.adf"), os.path.join(shared, "m.adf")
        offset = K.recording(2048, 3 * K.BLOCK, seed=5)
        rec = K.recording(0, 3 * K.BLOCK, seed=6)
        put(a, offset)
        put(m, marked(rec))
        os.chown(m, R.NOBODY, R.NOBODY)
        os.chmod(m, 0o666)
        entry = J.entry_for(m, raw=rec[:K.ADH_SIZE])
        entry["prints"] = unit_prints_of(rec)
        tag = J.new_tag()
        journal = J.plant(shared, tag, J.build(tag, J.now_ns(), [entry]), uid=R.NOBODY)

        def grow():
            with open(journal, "ab") as f:
                f.write(b"\0")
            os.utime(shared)

        got, status, trace = self.traced(["-o", "a.adf", "m.adf"], shared, act=grow, keys=b"n")
        self.assertEqual(K.BANNER + K.question(b"a.adf", 2048) + K.journal_missing(b"m.adf"), got)
        self.assertEqual(2, status)
        self.assertLessEqual(calls_on(trace, "openat", J.name_of(tag)), 1)
        grown = get(journal)
        self.assertFolder(shared, {"a.adf": offset, "m.adf": marked(rec), J.name_of(tag): grown})
        # The next run believes it as it is now.
        self.assertRun(["-y", "-o", "m.adf"], K.BANNER + K.restored(b"m.adf") + K.already(b"m.adf", 0), 0, cwd=shared)
        self.assertFolder(shared, {"a.adf": offset, "m.adf": rec})


@R.needs_kill
class Depth(R.Scratch):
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

        self.assertEqual((K.BANNER + K.listed(b"f.adf", 0, 3 * K.BLOCK), 0), run(["--list", "*.adf"]))
        self.assertEqual((K.BANNER + K.converting(b"f.adf", rec), 0), run(["-y", "*.adf"]))
        self.assertEqual(K.converted(rec), file_there())
        self.assertEqual(["f.adf"], os.listdir(fd))


class ChainOfLinks(R.Scratch):
    """A file reached through a chain of relative links: its folder is the
    one at the chain's end, named as the chain spells it."""

    def test_an_entry_beside_it_is_named_by_the_folder_the_chain_reaches(self):
        rec = K.recording(0, 3 * K.BLOCK, seed=51)
        b = os.path.join(self.folder("a"), "b")
        os.mkdir(b)
        put(os.path.join(b, "f.adf"), rec)
        entry = J.entry_for(os.path.join(b, "f.adf"), name=b"g.adf")
        entry["index"] = (1 << 40) + 7  # a g.adf that is gone: no file there has it
        tag = J.new_tag()
        data = J.build(tag, J.now_ns(), [entry])
        J.plant(b, tag, data)
        os.symlink("b/f.adf", self.at("a", "l2"))
        os.symlink("a/l2", self.at("l1"))
        gone = K.elsewhere(b"a/b/g.adf", b"a/b/" + J.name_of(tag).encode())
        self.assertRun(["-y", "-2", "l1"], K.BANNER + gone + K.converting(b"l1", rec), 2)
        self.assertFolder(b, {"f.adf": K.converted(rec), J.name_of(tag): data})


@R.needs_kill
class JournalMode(R.Scratch):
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


@R.needs_kill
class WhatAJournalMustBe(R.Scratch):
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
        missing = K.journal_missing(b"d/f.adf")
        for args in (["--list", "d/f.adf"], ["-y", "-o", "d/f.adf"]):
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + missing, 2)
                self.assertEqual(left, get(os.path.join(d, "f.adf")))
                self.assertTrue(os.path.islink(os.path.join(d, journal)))
        self.assertEqual(data, get(self.at("real-journal")))

    def test_a_byte_appended_since_is_no_fit(self):
        # The file is at its name: it is said to have changed, not to be
        # elsewhere, and its journal stays.
        d, left, journal, data = self.killed()
        with open(os.path.join(d, "f.adf"), "ab") as f:
            f.write(b"!")
        for args in (["--list", "d/f.adf"], ["-y", "-o", "d/f.adf"], ["-y", "-o", "d/*.adf"]):
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + K.unrestorable(b"d/f.adf"), 2)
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
        self.assertRun(["-y", "-o", "d/f.adf"], K.BANNER + K.journal_missing(b"d/f.adf"), 2)
        self.assertFolder(d, {"f.adf": left, journal: padded})
        put(os.path.join(d, journal), data)  # the same records unpadded: believed
        self.assertRun(["-y", "-o", "d/f.adf"], K.BANNER + K.restored(b"d/f.adf") + K.already(b"d/f.adf", 0), 0)
        self.assertFolder(d, {"f.adf": self.big})

    def test_the_allowance_bounds_a_journal_at_both_ends(self):
        # A small file left with its first 40 units converted under the
        # mark, and the caller's journal of it. 2 KiB of cancel records
        # before its file record are within the 4 KiB any journal may hold;
        # 8 KiB after its end record are more than the file allows.
        d = self.folder("d")
        rec = K.recording(0, 20000, seed=14)
        cut = K.SAMPLES_AT + 40 * J.UNIT
        left = marked(rec)[:K.SAMPLES_AT] + J.shifted(rec[K.SAMPLES_AT:cut], 2048) + rec[cut:]
        f = os.path.join(d, "f.adf")
        put(f, left)
        entry = J.entry_for(f, raw=rec[:K.ADH_SIZE])
        entry["prints"] = unit_prints_of(rec)
        tag = J.new_tag()
        data = J.build(tag, J.now_ns(), [entry])
        cancels = J.record(J.CANCEL, tag, struct.pack("<I", 999)) * (2048 // 28)
        missing = K.journal_missing(b"d/f.adf")
        cases = [  # the journal, output after the banner, status, the folder after
            (data[:J.HEAD] + cancels + data[J.HEAD:], K.restored(b"d/f.adf") + K.already(b"d/f.adf", 0), 0,
             {"f.adf": rec}),
            (data + bytes(8 << 10), missing, 2, {"f.adf": left, J.name_of(tag): data + bytes(8 << 10)}),
        ]
        for journal, out, status, after in cases:
            with self.subTest(bytes=len(journal)):
                put(f, left)
                J.plant(d, tag, journal)
                self.assertRun(["-y", "-o", "d/f.adf"], K.BANNER + out, status)
                self.assertFolder(d, after)

    def test_an_undos_journal_that_finds_its_file_whole_goes_after_a_plain_run(self):
        d = self.folder("d")
        rec = K.recording(0, 3 * K.BLOCK, seed=15)
        f = os.path.join(d, "f.adf")
        put(f, rec)
        tag = J.new_tag()
        J.plant(d, tag, J.build(tag, J.now_ns(), [J.entry_for(f)], flags=J.UNDO))  # f.adf as its conversion began
        self.assertRun(["-y", "-o", "d/f.adf"], K.BANNER + K.already(b"d/f.adf", 0), 0)
        self.assertFolder(d, {"f.adf": rec})

    def test_sizes_near_the_top_of_a_64_bit_number(self):
        d = self.folder("d")
        rec = K.recording(0, 100, seed=3)
        put(os.path.join(d, "f.adf"), rec)
        entries = [dict(number=i, volume=1, index=7 + i, size=(1 << 63) - 1 - i, lenpnt=100, delta=2048,
                        raw=rec[:K.ADH_SIZE], name=b"g%d.adf" % i, prints=[]) for i in range(3)]
        tag = J.new_tag()
        data = J.build(tag, J.now_ns(), entries)
        J.plant(d, tag, data)
        journal = b"d/" + J.name_of(tag).encode()
        self.assertRun(["-y", "d/*.adf"], K.BANNER + b"".join(K.elsewhere(b"d/g%d.adf" % i, journal) for i in range(3))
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
                                 preexec_fn=R.default_signals)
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
        codes = {n: K.coding_of(get(self.at(n))) for n in names}
        out = b"".join(K.already(n.encode(), 2048) if codes[n] == 2048 else
                       (K.restored(n.encode()) if codes[n] >= K.MARK else b"") + K.converting(n.encode(), recs[n])
                       for n in names)
        self.assertRun(["-y", "-2", "*.adf"], K.BANNER + out, 0)
        self.assertFolder(self.dir, {n: K.converted(recs[n]) for n in names})


@R.needs_kill
class ChangedAtTheQuestion(Traced):
    """What changes in the folder while the run waits for an answer: a
    journal put in is found (the folder listed again once it changed), and
    a journal rewritten in place is not believed (an entry read again must
    be what was summed up of it)."""

    @classmethod
    def setUpClass(cls):
        cls.big, _ = K.big_recording(1024, 19, b"tail")   # 16 MiB

    def test_a_crashed_file_renamed_and_its_journal_put_in_is_restored(self):
        d = self.folder("d")
        rec = K.recording(0, 3 * K.BLOCK, seed=16)
        put(os.path.join(d, "a.adf"), rec)
        self.killed_mid_file(d, "c.adf", self.big)
        journal = J.journals(d)[0]
        os.rename(os.path.join(d, journal), self.at(journal))
        long_ago = time.time() - 100
        os.utime(d, (long_ago, long_ago))

        def move():
            os.rename(os.path.join(d, "c.adf"), os.path.join(d, "c2.adf"))
            os.rename(self.at(journal), os.path.join(d, journal))

        out, status, _ = self.traced(["-2", "d/a.adf", "d/c*.adf"], self.dir, calls=None, act=move, keys=b"nn")
        self.assertEqual(K.BANNER + K.question(b"d/a.adf", 0) + K.restored(b"d/c2.adf") + K.question(b"d/c2.adf", 0),
                         out)
        self.assertEqual(0, status)
        self.assertFolder(d, {"a.adf": rec, "c2.adf": self.big})

    def test_a_journal_rewritten_in_place_with_another_header_is_not_believed(self):
        d = self.folder("d")
        rec = K.recording(0, 3 * K.BLOCK, seed=17)
        put(os.path.join(d, "a.adf"), rec)
        left = self.killed_mid_file(d, "m.adf", self.big)
        path = os.path.join(d, J.journals(d)[0])
        data = get(path)
        tag, created, _, files = J.parse(data)
        raw = bytearray(files[0]["raw"])
        raw[60] ^= 1  # a byte of the header's text
        forged = J.build(tag, created, [dict(files[0], raw=bytes(raw))])
        self.assertEqual(len(data), len(forged))

        def rewrite():
            with open(path, "r+b") as f:
                f.write(forged)

        out, status, _ = self.traced(["-2", "d/a.adf", "d/m.adf"], self.dir, calls=None, act=rewrite, keys=b"n")
        self.assertEqual(K.BANNER + K.question(b"d/a.adf", 0) + K.journal_missing(b"d/m.adf"), out)
        self.assertEqual(2, status)
        self.assertFolder(d, {"a.adf": rec, "m.adf": left, os.path.basename(path): forged})


class TmpNames(Traced):
    """The names of a run's journals while they are written: drawn afresh
    for each, so that nobody can make the next ones first; and a leftover
    one goes only if it is a regular file of the caller's that no run
    holds, judged by its owner before it is opened, and never opened for
    writing otherwise."""

    @unittest.skipUnless(STRACE and R.DIRECT, "needs strace and a native program")
    def test_each_journal_of_a_run_has_a_name_drawn_afresh(self):
        rec = K.recording(0, 3 * K.BLOCK, seed=18)
        folders = ["d%d" % k for k in range(4)]
        for f in folders:
            os.mkdir(self.at(f))
            put(self.at(f, "f.adf"), rec)
        out, status, trace = self.traced(["-y"] + [f + "/f.adf" for f in folders], self.dir, calls="openat")
        self.assertEqual(K.BANNER + b"".join(K.converting(f.encode() + b"/f.adf", rec) for f in folders), out)
        self.assertEqual(0, status)
        tags = sorted(set(int(t, 16) for t in re.findall(
            r'"%s([0-9a-f]{16})\.tmp", [A-Z_|]*O_CREAT' % re.escape(J.PREFIX), trace)))
        self.assertEqual(len(folders), len(tags), trace[-2000:])
        for a, b in zip(tags, tags[1:]):
            self.assertGreater(b - a, 1 << 32, "tags %x and %x" % (a, b))

    def test_a_leftover_goes_only_if_it_is_ours(self):
        rec = K.recording(0, 3 * K.BLOCK, seed=19)
        traced = STRACE and R.DIRECT
        cases = [  # what lies at the leftover's name, whether it goes
            ("ours", True),
            ("a link to a file", False),
            ("a stranger's, writable by all", False),
        ]
        for what, goes in cases:
            with self.subTest(what):
                if what.startswith("a stranger") and not R.ROOT:
                    self.skipTest("needs root to give uid 65534 a file")
                d = self.folder("d%d" % len(os.listdir(self.dir)), 0o1777)
                target = os.path.join(d, "target")
                put(target, b"not a journal")
                put(os.path.join(d, "f.adf"), rec)
                tmp = os.path.join(d, J.name_of(J.new_tag()) + ".tmp")
                if what.startswith("a link"):
                    os.symlink(target, tmp)
                else:
                    put(tmp, b"half a journal")
                if what.startswith("a stranger"):
                    os.chown(tmp, R.NOBODY, R.NOBODY)
                    os.chmod(tmp, 0o666)
                out, status, trace = self.traced(["-y", "f.adf"], d, calls="open,openat,openat2" if traced else None)
                self.assertEqual(K.BANNER + K.converting(b"f.adf", rec), out)
                self.assertEqual(0, status)
                self.assertEqual(not goes, os.path.lexists(tmp))
                self.assertEqual(b"not a journal", get(target))
                if what.startswith("a link"):
                    self.assertTrue(os.path.islink(tmp))
                if trace is not None and not goes:
                    self.assertEqual([], [h for h in writable_opens(trace)
                                          if h in (os.path.realpath(tmp), os.path.realpath(target))])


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
                for _, _, pid, call in R.strace_calls(trace):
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


def calls(trace):
    """The calls of an strace -f -y log in order: (where it began, where it
    ended, its text with a call another thread's came between put back
    together). A call runs from the line that begins it to the line that
    ends it."""
    return [(began, ended, call) for began, ended, _, call in R.strace_calls(trace)]


@needs_strace
class MarksFlushedOnTheirFileSystem(Traced):
    """With the pool, a batch's marks reach the disk with the headers of the
    batch before it: each mark is on stable storage before any sample of its
    file changes, by a flush that reaches the mark's file system (the
    file's own, or a flush of that file system), never by a flush of
    another file system. Over a small tmpfs of the test's own beside the
    scratch disk."""

    def setUp(self):
        super().setUp()
        if not R.ROOT:
            self.skipTest("needs root to mount a small tmpfs beside the scratch disk")
        self.mnt = self.folder("m")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.mnt],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + p.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])
        if os.stat(self.mnt).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("the tmpfs is on the scratch disk's device")

    def flushed_in_order(self, trace, files):
        """For each of files (as the trace names it): whether its mark was
        on stable storage before its first sample write, and its samples
        before its target header, by a flush that began after the write had
        ended, ended before the next began, and reaches the file's file
        system (its own fdatasync or fsync, a syncfs on a file of the same
        device)."""
        def device(path):
            return os.stat(path if os.path.exists(path) else os.path.dirname(path)).st_dev
        headers, samples, flushes = {f: [] for f in files}, {f: [] for f in files}, {f: [] for f in files}
        for began, ended, call in calls(trace):
            m = re.match(r"(pwrite64|fdatasync|fsync|syncfs)\(\d+<([^>]*)>(.*)", call)
            if not m:
                continue
            what, path, rest = m.groups()
            if what == "pwrite64":
                w = re.search(r", (\d+), (\d+)\)\s+= ", rest)
                if path in files and w:
                    (headers if int(w.group(2)) == 0 else samples)[path].append((began, ended))
            elif rest.rstrip().endswith("= 0"):
                for f in files:
                    if path == f if what != "syncfs" else device(path) == device(f):
                        flushes[f].append((began, ended))
        order = {}
        for f in files:
            self.assertEqual(2, len(headers[f]), "%s: its mark and its target header written" % f)
            self.assertTrue(samples[f], "%s: its samples written" % f)
            mark, target = headers[f]
            first, last = min(samples[f]), max(samples[f], key=lambda w: w[1])

            def between(before, after):
                return any(before[1] < b and e < after[0] for b, e in flushes[f])
            order[f] = (between(mark, first), between(last, target))
        return order

    def test_each_file_is_flushed_on_its_own_file_system(self):
        layouts = [  # (what, pattern, files to make: (path, a link to it or a name bound to it, or None))
            ("folders on the tmpfs and the scratch disk", "?/*.adf",
             [(self.at("a", "f1.adf"), None), (self.at("a", "f2.adf"), None),
              (self.at("m", "f1.adf"), None), (self.at("m", "f2.adf"), None),
              (self.at("z", "f1.adf"), None), (self.at("z", "f2.adf"), None)]),
            ("the caller's links to files on the tmpfs beside files on the scratch disk", "L/*.adf",
             [(self.at("m", "l", "a.adf"), ("link", self.at("L", "a.adf"))), (self.at("L", "b.adf"), None),
              (self.at("m", "l", "c.adf"), ("link", self.at("L", "c.adf"))), (self.at("L", "d.adf"), None)]),
            # one folder, one batch: a file of the tmpfs mounted over a name in it
            ("a file of the tmpfs bound over a name in a folder of the scratch disk", "b/*.adf",
             [(self.at("b", "f1.adf"), None), (self.at("m", "b", "f2.adf"), ("bind", self.at("b", "f2.adf"))),
              (self.at("b", "f3.adf"), None)]),
        ]
        for what, pattern, made in layouts:
            with self.subTest(what):
                recs, shown, undo = {}, [], []
                for i, (path, at) in enumerate(made):
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    recs[path] = K.recording(0, 2000 + 300 * i, seed=i)
                    put(path, recs[path])
                    undo.append(["rm", path])
                    name = at[1] if at else path
                    shown.append(name[len(self.dir) + 1:].encode())
                    if at:
                        os.makedirs(os.path.dirname(name), exist_ok=True)
                        if at[0] == "link":
                            os.symlink(path, name)
                        else:
                            put(name, b"")
                            subprocess.run(["mount", "--bind", path, name], check=True)
                            undo.append(["umount", name])
                        undo.append(["rm", name])
                for cmd in reversed(undo):
                    self.addCleanup(subprocess.run, cmd, stderr=subprocess.DEVNULL)
                log = os.path.join(self.dir, "strace.log")
                p = subprocess.run([STRACE, "-f", "-y", "-qq", "-o", log,
                                    "-e", "trace=pwrite64,fdatasync,fsync,syncfs"] + K.program() +
                                   ["-y", "-2", "--jobs=2", pattern], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, timeout=120, env=TRACED_ENV)
                with open(log) as f:
                    trace = f.read()
                os.remove(log)
                self.assertEqual(K.BANNER + b"".join(K.converting(n, recs[path])
                                                     for n, (path, _) in zip(shown, made)), p.stdout)
                self.assertEqual(0, p.returncode)
                self.assertEqual({path: K.converted(d) for path, d in recs.items()},
                                 {path: get(path) for path in recs})
                # as the trace names them: a link's file by its path, a bound one by where it is bound
                files = [at[1] if at and at[0] == "bind" else os.path.realpath(path) for path, at in made]
                self.assertEqual({f: (True, True) for f in files}, self.flushed_in_order(trace, files),
                                 "(mark before samples, samples before header), each on its file system")


if __name__ == "__main__":
    K.main(verbosity=2)
