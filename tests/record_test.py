"""Black-box tests of the account, the record (--log=FILE) and the undo
(--undo=FILE).

The account: the counts at the end of a run on a pseudo-terminal, over a
tree of every kind of entry, after an abort and after a signal mid-batch;
nothing added when the output is a pipe or a file. The record: a line for
each entry with what became of it, names of any bytes kept exactly, valid
JSON lines. The undo: every file back byte for byte, and each file that is
no longer what the logged run left is said and left alone.

Run with the program named by SIGNFLIP_CMD; POSIX only (pseudo-terminals,
locks, signals, other users).
"""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402
import shards_test as S  # noqa: E402
from adfkit import get, put  # noqa: E402
from journalkit import journals  # noqa: E402

if R.UNDER_WINE:
    raise unittest.SkipTest("pseudo-terminals, locks and signals of POSIX")


def earlier_record(log):
    """A log as a build before the content's hash wrote it: no mtime_before
    and no hash in its lines."""
    log = re.sub(rb',"mtime_before":-?[0-9]+', b"", log)
    return re.sub(rb',"hash":"[0-9a-f]{16}"', b"", log)


def keep_time(path, change):
    """change(path), its modification time put back as it was."""
    st = os.stat(path)
    change(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def write_at(path, at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def log_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n"), "the log ends with a whole line"
    return [json.loads(line) for line in data.split(b"\n")[:-1]]


class MixedTree(R.Scratch):
    """Every kind of entry: converted, already, declined, packed, in use,
    and a pattern that reaches nothing. The run asks (no -y): a.adf is
    answered yes, c.adf no."""

    FILES = {
        "a.adf": K.recording(0, 100, seed=1),
        "b.adf": K.recording(2048, 300, seed=2),
        "c.adf": K.recording(0, 50, seed=3),
        "p.adf": K.recording(0, 10, bpack=b"n", seed=4),
        "u.adf": K.recording(0, 20, seed=5),
    }
    ARGS = ["-2", "*.adf", "none*"]
    KEYS = b"yn"

    def expected(self):
        return (K.BANNER + K.question(b"a.adf", 0) + K.converting(b"a.adf", self.FILES["a.adf"])
                + K.already(b"b.adf", 2048) + K.question(b"c.adf", 0) + K.packed(b"p.adf")
                + K.in_use(b"u.adf") + K.no_match(b"none*"))

    def start_tree(self):
        self.fresh(self.FILES)
        R.Holder(self, self.at("u.adf"))


class AccountTest(MixedTree):
    def test_a_terminal_gets_the_counts_a_pipe_or_a_file_does_not(self):
        self.start_tree()
        t = R.Terminal(self.dir, self.ARGS, self.KEYS)
        self.addCleanup(t.close)
        out, status = t.finish()
        # Declined, already and packed are skipped; in use and no match refused.
        self.assertEqual(R.on_terminal(self.expected() + K.account(1, 3, 2)), out)
        self.assertEqual(2, status)
        self.assertFiles(K.with_converted(self.FILES, "a.adf"))
        for via in ("pipe", "file"):
            with self.subTest(via=via):
                self.start_tree()
                if via == "pipe":
                    out, status = self.signflip(self.ARGS, keys=self.KEYS)
                else:
                    with open(os.path.join(self.dir, "..", os.path.basename(self.dir) + ".out"), "w+b") as f:
                        self.addCleanup(os.remove, f.name)
                        fd = R.keys_in_pipe(self.KEYS)
                        status = subprocess.run(K.program() + self.ARGS, cwd=self.dir, stdin=fd,
                                                stdout=f, timeout=60).returncode
                        os.close(fd)
                        f.seek(0)
                        out = f.read()
                self.assertEqual(self.expected(), out)
                self.assertEqual(2, status)
                self.assertFiles(K.with_converted(self.FILES, "a.adf"))

    def test_list_counts_what_it_listed_and_refused(self):
        self.start_tree()
        t = R.Terminal(self.dir, ["--list", "-2", "*.adf", "none*"])
        self.addCleanup(t.close)
        out, status = t.finish()
        expected = (K.BANNER + K.listed(b"a.adf", 0, 100) + K.already(b"b.adf", 2048)
                    + K.listed(b"c.adf", 0, 50) + K.packed(b"p.adf") + K.in_use(b"u.adf") + K.no_match(b"none*"))
        self.assertEqual(R.on_terminal(expected + K.list_account(4, 2)), out)
        self.assertEqual(2, status)
        self.assertFiles(self.FILES)

    def test_a_run_that_reaches_no_entry_has_no_account(self):
        self.fresh({"a.adf": self.FILES["a.adf"]})
        # A line feed ends the output on a terminal (the banner has one).
        for args, out in ((["-x", "a.adf"], K.invalid(b"-x") + b"\n"), (["--help"], K.HELP + b"\n"),
                          (["--version"], b""), (["--log=a.adf", "a.adf"], K.cannot_open_log(b"a.adf") + b"\n"),
                          (["--undo=missing.log"], K.cannot_open_log(b"missing.log") + b"\n")):
            with self.subTest(args=args):
                t = R.Terminal(self.dir, args)
                self.addCleanup(t.close)
                self.assertEqual(R.on_terminal(K.BANNER + out), t.finish()[0])


class SignalMidBatch(R.Scratch):
    """A signal while a -y batch converts its big file: the run ends by it,
    the account says how far it got, and the record ends with the signal."""

    @classmethod
    def setUpClass(cls):
        if len(K.program()) != 1:
            raise unittest.SkipTest("the signals must reach the program itself")
        cls.big, cls.big_done = K.big_recording(2048, 3, b"")
        cls.small = K.recording(0, 100, seed=6)

    def files(self):
        return {"a.adf": self.small, "big.adf": self.big, "c.adf": self.small}

    def run_stopped(self, sig):
        """A run on a terminal, stopped with SIGSTOP once big.adf shows
        progress, then sent sig. Returns the output, the status, or None if
        big.adf was finished first."""
        self.fresh(self.files())
        t = R.Terminal(self.dir, ["-y", "--log=run.log", "*.adf"])
        self.addCleanup(t.close)
        head = R.on_terminal(K.BANNER + K.converting(b"a.adf", self.small) + K.converting_to(b"big.adf", 0))
        t.wait_for(len(head) + 4)
        os.kill(t.proc.pid, signal.SIGSTOP)
        while R.process_state(t.proc.pid) != "T":
            time.sleep(0.001)
        with open(self.at("big.adf"), "rb") as f:
            f.seek(len(self.big) - 2)
            if f.read(2) != self.big[-2:]:
                os.kill(t.proc.pid, signal.SIGCONT)
                t.finish()
                return None
        t.proc.send_signal(sig)
        os.kill(t.proc.pid, signal.SIGCONT)
        return t.finish()

    def test_sigint_and_sigterm_mid_batch(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                for _ in range(5):
                    got = self.run_stopped(sig)
                    if got is not None:
                        break
                else:
                    self.fail("the run was never caught in big.adf")
                out, status = got
                self.assertEqual(-sig, status)
                big_done = get(self.at("big.adf")) == self.big_done
                self.assertTrue(big_done or get(self.at("big.adf")) == self.big, "big.adf half converted")
                self.assertEqual(K.converted(self.small), get(self.at("a.adf")))
                # c.adf is in big.adf's batch: on several threads it may be
                # begun beside big.adf's chunks, and a begun file is
                # finished. Whole either way, and counted and recorded as
                # it ended.
                c_done = get(self.at("c.adf")) == K.converted(self.small)
                self.assertTrue(c_done or get(self.at("c.adf")) == self.small, "c.adf half converted")
                self.assertEqual([], journals(self.dir))
                self.assertTrue(out.endswith(R.on_terminal(K.stopped(1 + big_done + c_done, 0, 0, b"-2"))),
                                "no stopped line for %d converted: %r" % (1 + big_done + c_done, out[-120:]))
                lines = log_lines(self.at("run.log"))
                entries = [(e["path"], e["outcome"]) for e in lines[1:-1]]
                self.assertEqual([("a.adf", "converted")] + [("big.adf", "converted")] * big_done
                                 + [("c.adf", "converted")] * c_done, entries)
                self.assertEqual({"run": lines[0]["run"], "end": 128 + sig, "signal": sig.name}, lines[-1])


class RecordTest(MixedTree):
    def test_every_entry_in_its_line(self):
        self.start_tree()
        before = os.stat(self.at("a.adf")).st_mtime_ns - 10**9  # a time of its own, kept until the run
        os.utime(self.at("a.adf"), ns=(before, before))
        fd = R.keys_in_pipe(self.KEYS)
        p = subprocess.run(K.program() + ["--log=run.log"] + self.ARGS, cwd=self.dir, stdin=fd,
                           stdout=subprocess.PIPE, timeout=60)
        os.close(fd)
        self.assertEqual(self.expected(), p.stdout)
        self.assertEqual(2, p.returncode)
        lines = log_lines(self.at("run.log"))
        run = lines[0]["run"]
        self.assertTrue(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z/\d+", run), run)
        self.assertEqual({"run": run, "args": ["--log=run.log"] + self.ARGS, "version": "1.01",
                          "cwd": os.path.realpath(self.dir)}, lines[0])
        st = os.stat(self.at("a.adf"))
        a = get(self.at("a.adf"))

        def entry(name, outcome, text, **more):
            e = {"run": run, "path": name, "outcome": outcome, "text": text}
            if name != "none*":
                e["abs"] = os.path.join(os.path.realpath(self.dir), name)
            e.update(more)
            return e
        expected = [
            entry("a.adf", "converted", (K.question(b"a.adf", 0) + K.converting(b"a.adf", self.FILES["a.adf"]))
                  .decode(), **{"from": "2s complement", "to": "offset binary", "words": 100,
                                "volume": st.st_dev, "index": st.st_ino, "size": len(a),
                                "header": a[:98].hex(), "mtime": st.st_mtime_ns, "mtime_before": before,
                                "hash": J.content_hash(a)}),
            entry("b.adf", "skipped", K.already(b"b.adf", 2048).decode(), **{"from": "offset binary", "words": 300}),
            entry("c.adf", "declined", K.question(b"c.adf", 0).decode(),
                  **{"from": "2s complement", "to": "offset binary", "words": 50}),
            entry("p.adf", "skipped", K.packed(b"p.adf").decode(), **{"from": "2s complement", "words": 10}),
            entry("u.adf", "refused", K.in_use(b"u.adf").decode()),
            entry("none*", "refused", K.no_match(b"none*").decode()),
        ]
        for got, want in zip(lines[1:-1], expected):
            self.assertEqual(want, got)
        self.assertEqual(len(expected), len(lines) - 2)
        self.assertEqual({"run": run, "end": 2}, lines[-1])
        # Whole JSON lines, as another tool reads them.
        check = subprocess.run([sys.executable, "-m", "json.tool", "--json-lines", self.at("run.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertEqual(0, check.returncode, check.stderr)

    def test_a_name_of_any_bytes_is_kept_exactly_and_undone(self):
        cases = [  # the name, as it is shown
            (b"bad\xff\nname.adf", b"bad\\xFF\\x0Aname.adf"),
            ("rev\u202efda.adf".encode(), b"rev\\xE2\\x80\\xAEfda.adf"),   # shown reversed if not escaped
        ]
        data = K.recording(0, 300, seed=8)
        for name, shown in cases:
            with self.subTest(name=name):
                self.fresh()
                put(os.path.join(self.dir.encode(), name), data)
                out, status = self.signflip(["-y", "--log=run.log", "*.adf"])
                self.assertEqual(K.BANNER + K.converting(shown, data), out)
                self.assertEqual(0, status)
                e = log_lines(self.at("run.log"))[1]
                self.assertEqual(shown.decode(), e["path"])
                self.assertEqual(name, bytes.fromhex(e["path_hex"]))
                self.assertEqual(os.path.join(os.path.realpath(self.dir).encode(), name),
                                 bytes.fromhex(e["abs_hex"]))
                out, status = self.signflip(["--undo=run.log"])
                self.assertEqual(K.BANNER + K.converting(shown, K.converted(data)), out)
                self.assertEqual(0, status)
                self.assertEqual(data, get(os.path.join(self.dir.encode(), name)))


class UndoTest(R.Scratch):
    # Two files offset binary already: an undo must leave them so.
    FILES = {
        "lab/a.adf": K.recording(0, 100, seed=1),
        "lab/b.adf": K.recording(2048, 200, seed=2),
        "lab/x/c.adf": K.recording(0, 9000, seed=3, tail=b"the tail"),
        "lab/x/d.adf": K.recording(2048, 50, seed=4),
        "lab/x/y/e.adf": K.recording(0, 10, seed=5),
    }
    DONE = ["lab/a.adf", "lab/x/c.adf", "lab/x/y/e.adf"]

    def first_run(self, earlier=False):
        """The files converted with a record; earlier: the record as a
        build before the hash wrote it (no mtime_before, no hash)."""
        self.fresh(self.FILES)
        out, status = self.signflip(["-y", "-2", "--log=run.log", "lab/**/*.adf"])
        self.assertEqual(0, status, out)
        if earlier:
            put(self.at("run.log"), earlier_record(get(self.at("run.log"))))
        self.assertFiles(dict(K.with_converted(self.FILES, *self.DONE), **{"run.log": get(self.at("run.log"))}))
        return get(self.at("run.log"))

    def undo_output(self, names, texts=None):
        texts = texts or {}
        return K.BANNER + b"".join(texts.get(n, K.converting(n.encode(), K.converted(self.FILES[n])))
                                   for n in names)

    def test_the_undo_puts_every_file_back_byte_for_byte(self):
        log = self.first_run()
        out, status = self.signflip(["--undo=run.log"])
        self.assertEqual(self.undo_output(self.DONE), out)
        self.assertEqual(0, status)
        self.assertFiles(dict(self.FILES, **{"run.log": log}))

    def test_an_undo_from_another_folder_takes_the_absolute_paths(self):
        log = self.first_run()
        out, status = K.run(["--undo=" + self.at("run.log")], cwd=self.at("lab/x"))
        real = os.path.realpath(self.dir).encode() + b"/"
        self.assertEqual(K.BANNER + b"".join(K.converting(real + n.encode(), K.converted(self.FILES[n]))
                                             for n in self.DONE), out)
        self.assertEqual(0, status)
        self.assertFiles(dict(self.FILES, **{"run.log": log}))

    def test_a_file_no_longer_as_left_is_said_and_left_alone(self):
        c = "lab/x/c.adf"
        changed = K.not_undone(b"lab/x/c.adf")
        undone = K.converting(b"lab/x/c.adf", K.converted(self.FILES[c]))
        tail_at = len(self.FILES[c]) - 3

        def edit_samples(path):
            write_at(path, 600, b"\x01\x02")

        def edit_header(path):
            write_at(path, 40, b"EDIT")

        def touch_only(path):
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))

        def put_in_place(path):  # the same bytes and time, another file
            data, st = get(path), os.stat(path)
            os.rename(path, path + ".old")  # kept meanwhile, so that its inode is not given again
            put(path, data)
            os.remove(path + ".old")
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def grow(path):
            with open(path, "ab") as f:
                f.write(b"more")

        cases = [  # what happens to lab/x/c.adf between, the record's kind, its text
            ("edited samples", edit_samples, "", changed),
            ("edited header", edit_header, "", changed),
            # The content decides, whatever the time says.
            ("touched", touch_only, "", undone),
            ("edited samples, its time kept", lambda p: keep_time(p, edit_samples), "", changed),
            ("edited bytes 98-511, its time kept", lambda p: keep_time(p, lambda q: write_at(q, 300, b"x")), "",
             changed),
            ("edited tail, its time kept", lambda p: keep_time(p, lambda q: write_at(q, tail_at, b"TAI")), "",
             changed),
            ("another file in its place", put_in_place, "", changed),
            ("grown, its time kept", lambda p: keep_time(p, grow), "", changed),
            ("deleted", os.remove, "", K.cannot_open(b"lab/x/c.adf")),
            # A record of a build before the hash: the four checks of then.
            ("untouched", lambda p: None, "earlier", undone),
            ("touched", touch_only, "earlier", changed),
            ("edited header", edit_header, "earlier", changed),
            ("grown, its time kept", lambda p: keep_time(p, grow), "earlier", changed),
        ]
        for what, change, record, text in cases:
            with self.subTest(what, record=record):
                log = self.first_run(earlier=record == "earlier")
                change(self.at(c))
                between = self.state()
                out, status = self.signflip(["--undo=run.log"])
                self.assertEqual(self.undo_output(self.DONE, {c: text}), out)
                self.assertEqual(0 if text == undone else 2, status)
                after = dict(self.FILES, **{"run.log": log})
                if text == undone:
                    pass
                elif c in between:
                    after[c] = between[c]
                else:
                    del after[c]
                self.assertFiles(after)

    def test_a_file_put_back_by_a_journal_is_judged_by_its_content(self):
        # After the logged run, c.adf as a run converting it back left it
        # when killed: marked, with the journal written for it, no sample
        # written yet. The recovery puts its header back, and so changes
        # its time. Its content is as the logged run left it: undone,
        # whichever run's journal put it back. By a record of a build
        # before the hash, its time decides: a plain run's journal vouches
        # for nothing (changed since), an undo's journal of the caller's own
        # (an undo cut off) does (undone).
        changed = K.not_undone(b"lab/x/c.adf")
        restored = K.restored(b"lab/x/c.adf")
        c = self.FILES["lab/x/c.adf"]
        undone = (restored + K.converting(b"lab/x/c.adf", K.converted(c)), 0, c)
        for earlier, flags, (text, code, c_after) in (
                (False, 0, undone), (False, J.UNDO, undone),
                (True, 0, (restored + changed, 2, K.converted(c))), (True, J.UNDO, undone)):
            with self.subTest(earlier=earlier, flags=flags):
                log = self.first_run(earlier)
                path = self.at("lab/x/c.adf")
                tag = 0x5EC0DE0FF1CE0001 + flags
                J.plant(self.at("lab/x"), tag, J.build(tag, time.time_ns(), [J.entry_for(path)], flags), mode=0o600)
                data = get(path)
                put(path, data[:2] + K.struct.pack("<h", 16384) + data[4:])
                out, status = self.signflip(["--undo=run.log"])
                self.assertEqual(self.undo_output(self.DONE, {"lab/x/c.adf": text}), out)
                self.assertEqual(code, status)
                self.assertFiles(dict(self.FILES, **{"lab/x/c.adf": c_after, "run.log": log}))

    def test_list_with_undo_shows_what_it_would_do_and_changes_nothing(self):
        listed = [K.listed(n.encode(), 2048, words) for n, words in zip(self.DONE, (100, 9000, 10))]
        self.first_run()
        before = self.state()
        out, status = self.signflip(["--list", "--undo=run.log"])
        self.assertEqual(K.BANNER + b"".join(listed), out)
        self.assertEqual(0, status)
        self.assertFiles(before)
        # It reads each file's content for its hash, as the undo would.
        keep_time(self.at("lab/x/c.adf"), lambda p: write_at(p, 9000, b"\x01"))
        before = self.state()
        out, status = self.signflip(["--list", "--undo=run.log"])
        self.assertEqual(K.BANNER + listed[0] + K.not_undone(b"lab/x/c.adf") + listed[2], out)
        self.assertEqual(2, status)
        self.assertFiles(before)

    def test_the_last_run_counts_and_a_log_of_a_list_undoes_nothing(self):
        self.first_run()
        out, status = self.signflip(["--list", "--log=run.log", "lab/*.adf"])
        self.assertEqual(0, status)
        before = self.state()
        out, status = self.signflip(["--undo=run.log"])
        self.assertEqual(K.BANNER, out)
        self.assertEqual(0, status)
        self.assertFiles(before)

    def test_an_undo_recorded_is_undone_by_the_next(self):
        log = self.first_run()
        out, status = self.signflip(["--log=run.log", "--undo=run.log"])
        self.assertEqual(self.undo_output(self.DONE), out)
        self.assertEqual(0, status)
        out, status = self.signflip(["--undo=run.log"])  # the undo's own run is the last now
        self.assertEqual(K.BANNER + b"".join(K.converting(n.encode(), self.FILES[n]) for n in self.DONE), out)
        self.assertEqual(0, status)
        after = K.with_converted(self.FILES, *self.DONE)
        self.assertEqual(sorted(after) + ["run.log"], sorted(self.state()))
        for n in after:
            self.assertEqual(after[n], get(self.at(n)), n)
        self.assertTrue(get(self.at("run.log")).startswith(log))

    def test_what_is_no_log_is_said_and_nothing_is_touched(self):
        log = self.first_run()
        run = json.loads(log.split(b"\n")[0])["run"]
        entry = log.split(b"\n")[1]
        cases = [  # the log's bytes ("None": no such file)
            ("empty", b""),
            ("text", b"hello\n"),
            ("no run line", entry + b"\n"),
            ("an entry of an unknown run", log.split(b"\n")[0] + b"\n" + entry.replace(run.encode(), b"other") + b"\n"),
            ("a JSON array", b"[1, 2]\n"),
            ("invalid UTF-8 in a string", log.replace(b'"version":"1.01"', b'"version":"1.\xff"')),
            ("a converted entry without its header",
             log.replace(b',"header":"', b',"heder":"')),
            ("a header of the wrong length", re.sub(rb'"header":"[0-9a-f]+"', b'"header":"00"', log)),
            ("a blank line", log + b"\n"),
            # Opened, but refused for what it is: a link at the name, even
            # to a good log, and what is no regular file.
            ("a link to a log", lambda p: (put(self.at("good.log"), log), os.symlink("good.log", p))),
            ("a dangling link", lambda p: os.symlink("nothing.log", p)),
            ("a folder", os.mkdir),
            ("a FIFO", os.mkfifo),
        ]
        for what, data in cases:
            with self.subTest(what):
                self.fresh(K.with_converted(self.FILES, *self.DONE))
                if callable(data):
                    data(self.at("bad.log"))
                else:
                    put(self.at("bad.log"), data)
                before = self.state()
                out, status = self.signflip(["--log=new.log", "--undo=bad.log"])
                self.assertEqual(K.BANNER + K.not_a_log(b"bad.log"), out)
                self.assertEqual(2, status)
                self.assertFiles(before)  # new.log not made either

    def test_a_log_that_cannot_be_opened_says_so_as_for_log(self):
        self.first_run()
        for name in ("missing.log", "nowhere/run.log", "run.log/x", ""):
            with self.subTest(name=name):
                before = self.state()
                self.assertRun(["--log=new.log", "--undo=" + name], K.BANNER + K.cannot_open_log(name.encode()),
                               1, before)

    def test_a_log_that_may_not_be_read_cannot_be_opened(self):
        self.first_run()
        if os.geteuid() == 0:  # root reads everything: the log is read as nobody
            os.chmod(self.dir, 0o777)
            os.chmod(self.at("run.log"), 0o600)
            cmd = self.program_as()
        else:
            os.chmod(self.at("run.log"), 0)
            self.addCleanup(os.chmod, self.at("run.log"), 0o600)
            cmd = K.program()
        before = self.state()
        p = subprocess.run(cmd + ["--undo=run.log"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(K.BANNER + K.cannot_open_log(b"run.log"), p.stdout)
        self.assertEqual(1, p.returncode)
        self.assertFiles(before)

    def test_a_last_line_cut_off_is_passed_over(self):
        log = self.first_run()
        put(self.at("run.log"), log + b'{"run":"x","pa')
        out, status = self.signflip(["--undo=run.log"])
        self.assertEqual(self.undo_output(self.DONE), out)
        self.assertEqual(0, status)

    def test_the_command_line_of_an_undo(self):
        self.first_run()
        before = self.state()
        for args in (["--undo=run.log", "lab/a.adf"], ["-y", "--undo=run.log"], ["--undo=run.log", "-2"],
                     ["--undo=run.log", "--undo=run.log"], ["--log=a.log", "--log=b.log", "--undo=run.log"],
                     ["--undo=run.log", "--"], ["--list", "--list", "--undo=run.log"]):
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + K.USAGE, 1, before)
        # After "--" it is a pattern like any other.
        self.assertRun(["--", "--undo=run.log"], K.BANNER + K.no_match(b"--undo=run.log"), 2, before)

    @unittest.skipUnless(os.geteuid() == 0, "a log of another user needs root")
    def test_a_log_of_another_user(self):
        files = {"a.adf": K.recording(0, 100, seed=1)}
        self.fresh(files)
        os.chmod(self.dir, 0o777)
        os.chmod(self.at("a.adf"), 0o666)
        nobody = self.program_as()
        p = subprocess.run(nobody + ["-y", "--log=run.log", "a.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(0, p.returncode, p.stdout)
        self.assertEqual(65534, os.stat(self.at("run.log")).st_uid)
        before = self.state()
        self.assertRun(["--undo=run.log"], K.BANNER + K.not_a_log(b"run.log") + K.writable_by_others(b"run.log"), 2,
                       before)
        self.assertRun(["-y", "--log=run.log", "a.adf"], K.BANNER + K.cannot_open_log(b"run.log"), 1, before)

    @unittest.skipUnless(len(K.program()) == 1, "kill -9 must reach the program itself")
    def test_kill_during_an_undo_then_the_next_run_restores(self):
        big, big_done = K.big_recording(2048, 7, b"")
        for _ in range(5):
            self.fresh({"big.adf": big})
            out, status = self.signflip(["-y", "--log=run.log", "big.adf"])
            self.assertEqual(0, status)
            p = subprocess.Popen(K.program() + ["--undo=run.log"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL)
            caught = False
            with open(self.at("big.adf"), "rb") as f:
                deadline = time.monotonic() + 30
                while not caught and p.poll() is None and time.monotonic() < deadline:
                    head = os.pread(f.fileno(), 4, 0)
                    caught = (K.struct.unpack_from("<h", head, 2)[0] == 16384
                              and os.pread(f.fileno(), 2, len(big) - 2) == big_done[-2:])
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            if caught and get(self.at("big.adf")) not in (big, big_done):
                break
        else:
            self.fail("no undo was caught part-way")
        self.assertEqual(1, len(journals(self.dir)))
        out, status = self.signflip(["-y", "-2", "big.adf"])
        self.assertEqual(K.BANNER + K.restored(b"big.adf") + K.already(b"big.adf", 2048), out)
        self.assertEqual(0, status)
        self.assertEqual(big_done, get(self.at("big.adf")))
        self.assertEqual([], journals(self.dir))


class UndoAgainTest(R.Scratch):
    """An undo killed (kill -9) in any phase, over a batch of small files
    and a file of many chunks, and then the same undo again: every file as
    it was before the logged run, status 0. The files the killed undo left
    half-converted are put back by the second one's recovery, which changes
    their time; files anybody else changed are still "changed since"."""

    @classmethod
    def setUpClass(cls):
        big, _ = K.big_recording(1024, 17, b"end")  # 16 chunks
        cls.files = {"lab/%s.adf" % n: K.recording(0, 30000 + 77 * i, seed=i) for i, n in enumerate("abcdefgh")}
        cls.files["lab/z_big.adf"] = big
        cls.names = sorted(cls.files)

    def undo_killed(self, moment):
        """The files converted with a record, then an undo of it killed at
        moment (a test of the folder, or seconds after its start)."""
        self.fresh(self.files)
        out, status = self.signflip(["-y", "-2", "--log=run.log", "lab/*.adf"])
        self.assertEqual(0, status, out)
        p = subprocess.Popen(K.program() + ["--undo=run.log"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, preexec_fn=R.default_signals)
        deadline = time.monotonic() + 30
        if isinstance(moment, float):
            time.sleep(moment)
        else:
            while p.poll() is None and not moment() and time.monotonic() < deadline:
                pass
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        return {n: get(self.at(n)) for n in self.names}

    def expected_second(self, left, edited=()):
        out, status = K.BANNER, 0
        for n in self.names:
            p, was, conv = n.encode(), self.files[n], K.converted(self.files[n])
            if n in edited:
                out += K.not_undone(p)
                status = 2
            elif left[n] == was:
                out += K.already(p, 0)
            elif left[n] == conv:
                out += K.converting(p, conv)
            else:  # marked, perhaps part converted back
                out += K.restored(p) + K.converting(p, conv)
        return out, status

    def test_an_undo_killed_anywhere_is_finished_by_the_same_undo(self):
        lab = self.at("lab")

        def journal_written():
            return any(n.endswith(".tmp") for n in journals(lab))

        def journal_in_force():
            return any(not n.endswith(".tmp") for n in journals(lab))

        def big_marked():
            with open(self.at("lab/z_big.adf"), "rb") as f:
                return K.struct.unpack_from("<h", f.read(4), 2)[0] == 16384

        moments = [("the journal written", journal_written), ("the journal in force", journal_in_force),
                   ("the big file begun", big_marked), ("soon", 0.01), ("later", 0.05)]
        for what, moment in moments:
            with self.subTest(killed=what):
                left = self.undo_killed(moment)
                want, status = self.expected_second(left)
                self.assertEqual((want, status), self.signflip(["--undo=run.log"]))
                self.assertFiles(dict(self.files, **{"run.log": get(self.at("run.log"))}))

    def test_a_file_changed_between_the_two_undos_is_left_alone(self):
        lab = self.at("lab")
        for attempt in range(10):  # killed while its journal is written: no file touched yet
            left = self.undo_killed(lambda: any(n.endswith(".tmp") for n in journals(lab)))
            untouched = [n for n in self.names if left[n] == K.converted(self.files[n])]
            if untouched:
                break
        else:
            self.fail("the undo was never killed before a file")
        edited = untouched[-1]
        data = bytearray(left[edited])
        data[K.SAMPLES_AT] ^= 1
        put(self.at(edited), bytes(data))
        want, status = self.expected_second(left, edited=[edited])
        self.assertEqual((want, status), self.signflip(["--undo=run.log"]))
        self.assertFiles(dict(self.files, **{edited: bytes(data), "run.log": get(self.at("run.log"))}))


class UndoChainTest(R.Scratch):
    """Two runs over the same files, each with a record, then their undos
    in the opposite order: each undo finds the files as its run left them
    (by their content, whatever their times), and puts back the time each
    had before that run, so that the next undo finds them too."""

    FILES = {"a.adf": K.recording(0, 9000, seed=1, tail=b"t"), "sub/b.adf": K.recording(2048, 300, seed=2)}

    def times(self):
        return {n: os.stat(self.at(n)).st_mtime_ns for n in self.FILES}

    def test_run_a_run_b_undo_b_undo_a(self):
        for keep in ([], ["--keep-time"]):
            with self.subTest(keep=keep):
                self.fresh(self.FILES)
                for i, n in enumerate(sorted(self.FILES)):  # times of their own, long ago
                    os.utime(self.at(n), ns=(10**18 + i, 10**18 + i))
                first = self.times()
                conversions = b"".join(K.converting(n.encode(), self.FILES[n]) for n in sorted(self.FILES))
                both = ["*.adf", "sub/*.adf"]
                self.assertEqual((K.BANNER + conversions, 0), self.signflip(["-y", "--log=a.log"] + keep + both))
                after_a = self.times()
                if keep:
                    self.assertEqual(first, after_a)
                else:
                    self.assertTrue(all(after_a[n] > first[n] for n in after_a), after_a)
                done = K.with_converted(self.FILES, *self.FILES)
                back = b"".join(K.converting(n.encode(), done[n]) for n in sorted(self.FILES))
                self.assertEqual((K.BANNER + back, 0), self.signflip(["-y", "--log=b.log"] + keep + both))
                logs = {"a.log": get(self.at("a.log")), "b.log": get(self.at("b.log"))}
                self.assertEqual((K.BANNER + conversions, 0), self.signflip(["--undo=b.log"]))
                self.assertFiles(dict(done, **logs))
                self.assertEqual(after_a, self.times())
                self.assertEqual((K.BANNER + back, 0), self.signflip(["--undo=a.log"]))
                self.assertFiles(dict(self.FILES, **logs))
                self.assertEqual(first, self.times())


class UndoRerunAtAbortTest(R.Scratch):
    """An undo cut off after its journal leaves that journal beside the
    file, as the undo found it; the rerun judges the file's content after
    "Abort?", in the pass that reads its samples for its own journal, so a
    file changed while the run waits there is refused."""

    DATA = K.recording(0, 9000, seed=3, tail=b"end")

    def undo_waiting_at_abort(self, change):
        """The undo of a run over c.adf asked "Abort?" (a key waiting),
        change(path) made while it waits, then answered no; returns its
        output and status."""
        keys, typed = os.pipe()
        os.write(typed, b"x")  # waiting before the run begins
        p = subprocess.Popen(K.program() + ["--undo=run.log"], cwd=self.dir, stdin=keys,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(p.wait)
        os.close(keys)
        out = R.read_until(p.stdout.fileno(), lambda d: d.endswith(K.ABORT), 30)
        change(self.at("c.adf"))
        os.write(typed, b"n")
        os.close(typed)
        out += p.stdout.read()
        p.stdout.close()
        return out, p.wait(timeout=30)

    def test_a_file_changed_at_abort_is_refused(self):
        changed = K.not_undone(b"c.adf")

        def edit(path):
            write_at(path, 700, b"\x05\x06")
        for cut, change in ((True, edit), (True, lambda p: keep_time(p, edit)), (False, edit)):
            with self.subTest(leftover_journal=cut):
                self.fresh({"c.adf": self.DATA})
                self.assertEqual(0, self.signflip(["-y", "-2", "--log=run.log", "c.adf"])[1])
                if cut:  # the undo's journal of the file as that undo found it
                    tag = 0x5EC0DE0FF1CE00AB
                    J.plant(self.dir, tag, J.build(tag, time.time_ns(), [J.entry_for(self.at("c.adf"))], J.UNDO),
                            mode=0o600)
                log = get(self.at("run.log"))
                out, status = self.undo_waiting_at_abort(change)
                self.assertEqual(K.BANNER + K.ABORT + changed, out)
                self.assertEqual(2, status)
                edited = bytearray(K.converted(self.DATA))
                edited[700:702] = b"\x05\x06"
                # The journal found the file whole: it goes at the run's end.
                self.assertFiles({"c.adf": bytes(edited), "run.log": log})


class StrangersUndoJournalTest(R.Scratch):
    """The owner of a group-shared recording that the caller converted
    edits it, then plants an undo's journal describing his edit as the
    file an undo began from: the file as it is, or marked as if that undo
    had been cut off, for the recovery to put his edit back. The caller's
    undo refuses the file: by the hash of its record, and by a record of
    an earlier build as well, where only an undo's journal of the caller's
    own (or root's) could vouch for a time that changed."""

    def test_another_users_undo_journal_vouches_for_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("another user's recording and journal need root")
        data = K.recording(0, 9000, seed=4)
        changed = K.not_undone(b"group/c.adf")
        restored = K.restored(b"group/c.adf")
        for earlier in (False, True):
            for marked in (False, True):
                with self.subTest(earlier_record=earlier, marked=marked):
                    self.fresh({"group/c.adf": data})
                    group, path = self.at("group"), self.at("group/c.adf")
                    os.chown(group, 65534, 65534)
                    os.chmod(group, 0o775)
                    os.chown(path, 65534, 65534)
                    os.chmod(path, 0o666)
                    self.assertEqual(0, self.signflip(["-y", "-2", "--log=run.log", "group/c.adf"])[1])
                    if earlier:
                        put(self.at("run.log"), earlier_record(get(self.at("run.log"))))
                    write_at(path, 800, b"\x07\x08")  # his edit: its time is his edit's
                    edited = get(path)
                    tag = 0x5EC0DE0FF1CE00CD
                    J.plant(group, tag, J.build(tag, time.time_ns(), [J.entry_for(path)], J.UNDO), uid=65534,
                            mode=0o600)
                    if marked:  # on its way to 2s complement
                        write_at(path, 2, K.struct.pack("<h", 16384))
                    before = self.state()
                    out, status = self.signflip(["--undo=run.log"])
                    self.assertEqual(K.BANNER + (restored if marked else b"") + changed, out)
                    self.assertEqual(2, status)
                    # His journal counts for his files: the one it restores
                    # accounts for it, and it goes; one that finds his file
                    # whole is his own run's to remove (another user's
                    # entries of whole files are never kept).
                    if marked:
                        del before["group/" + J.name_of(tag)]
                    before["group/c.adf"] = edited
                    self.assertFiles(before)


class ShardUndoTest(R.Scratch):
    """Shards of one command written into one log, a shard retried among
    them: one undo puts back what all of them converted."""

    def logged_conversions(self, runs):
        """The paths that the undo of the log takes when it undoes the runs
        with these indices (in the order of the run lines): their
        conversions in the order of the log's lines, each path once, where
        it was converted last."""
        lines = log_lines(self.at("sh.log"))
        ids = [line["run"] for line in lines if "args" in line]
        undone = {ids[i] for i in runs}
        paths = [line["path"] for line in lines if line.get("outcome") == "converted" and line["run"] in undone]
        last = {p: i for i, p in enumerate(paths)}
        return [p for i, p in enumerate(paths) if last[p] == i], paths

    def undo_and_check(self, runs, cwd="."):
        """The undo of sh.log from cwd, which must undo the runs given (see
        logged_conversions): its output, status 0, every file after it."""
        paths, _ = self.logged_conversions(runs)
        before = self.state()

        def key(p):
            return os.path.normpath(os.path.join(cwd, p))
        out, status = K.run(["--undo=" + self.at("sh.log")], cwd=self.at(cwd))
        self.assertEqual(K.BANNER + b"".join(K.converting(p.encode(), before[key(p)]) for p in paths), out)
        self.assertEqual(0, status)
        after = dict(before)
        for p in paths:
            after[key(p)] = K.converted(before[key(p)])
        self.assertFiles(after)

    def test_every_shard_and_a_retried_one_are_undone_together(self):
        files = S.tree()
        self.fresh(files)
        log = "--log=" + self.at("sh.log")

        def shard_run(k):
            return K.program() + ["-y", "-2", "--shard=%d/4" % k, log, "lab/**/*.adf"]
        # The four at once, as a job array or GNU parallel runs them: their
        # lines mingle in the log.
        procs = [subprocess.Popen(shard_run(k), cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for k in range(1, 5)]
        for p in procs:
            out = p.communicate(timeout=120)[0]
            self.assertEqual(0, p.returncode, out[-300:])
        # Files added since, then the shard of the first retried: it finds
        # its old files already and converts the new ones.
        new = {"lab/new/n%02d.adf" % i: K.recording(0, 40 + i, seed=200 + i) for i in range(8)}
        for name, data in new.items():
            os.makedirs(os.path.dirname(self.at(name)), exist_ok=True)
            put(self.at(name), data)
        retried = S.shard(S.below_lab("lab/new/n00.adf"), 4)

        def run_shard(k):
            p = subprocess.run(shard_run(k), cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               timeout=120)
            self.assertEqual(0, p.returncode, p.stdout[-300:])
        run_shard(retried)
        # A file of another shard converted back by hand without a record,
        # then converted again by its shard's retry: recorded twice, undone
        # once, as the second conversion left it. A last retry of that shard
        # converts nothing.
        twice = next(n for n in sorted(files) if n.endswith(".adf") and K.coding_of(files[n]) == 0
                     and S.shard(S.below_lab(n), 4) != retried)
        self.assertEqual(0, self.signflip(["-y", "-o", twice])[1])
        run_shard(S.shard(S.below_lab(twice), 4))
        run_shard(S.shard(S.below_lab(twice), 4))
        _, every = self.logged_conversions(range(7))
        self.assertEqual(2, every.count(twice))
        self.assertIn("lab/new/n00.adf", every)
        log_bytes = get(self.at("sh.log"))
        self.undo_and_check(range(7))
        self.assertFiles(dict(files, **new, **{"sh.log": log_bytes}))

    def test_only_the_runs_of_the_last_sharded_command_back_to_another_run(self):
        files = {"lab/a%d.adf" % i: K.recording(0, 20 + i, seed=i) for i in range(6)}
        files.update({"lab/x/b%d.adf" % i: K.recording(2048 * (i % 2), 30 + i, seed=10 + i) for i in range(6)})
        files.update({"more/m%d.adf" % i: K.recording(0, 40 + i, seed=20 + i) for i in range(3)})
        files.update({"sub/" + n: d for n, d in files.items() if n.startswith("lab/")})

        def shard(k, *extra, cwd=".", pattern="lab/**/*.adf"):
            return cwd, ["-y", "-2"] + list(extra) + ["--shard=%s" % k, "--log=" + self.at("sh.log"), pattern]
        more = (".", ["-y", "-2", "--log=" + self.at("sh.log"), "more/*.adf"])
        first = [shard("1/4"), shard("2/4"), shard("3/4")]
        cases = [  # the runs into the log, in order; the indices of those the undo takes
            ("a run without a shard after them", first + [shard("4/4"), more], [4]),
            ("another sharded command after them", first + [shard("1/1", pattern="more/*.adf")], [3]),
            ("the same command from another folder", first + [shard("4/4", cwd="sub")], [3]),
            ("the same command with one more switch", first + [shard("4/4", "--jobs=2")], [3]),
            ("the same command with its switches in another order",
             first + [(".", ["-2", "-y", "--shard=4/4", "--log=" + self.at("sh.log"), "lab/**/*.adf"])], [3]),
            ("another run between them", [first[0], more] + first[1:] + [shard("4/4")], [2, 3, 4]),
            ("every shard, then one again", first + [shard("4/4"), shard("2/4")], [0, 1, 2, 3, 4]),
            ("shards of another count after them", first + [shard("2/2")], [0, 1, 2, 3]),
        ]
        for what, runs, undone in cases:
            with self.subTest(what):
                self.fresh(files)
                for cwd, args in runs:
                    out, status = K.run(args, cwd=self.at(cwd))
                    self.assertEqual(0, status, out)
                self.undo_and_check(undone, cwd=runs[-1][0])

    def test_folders_whose_names_print_alike_are_two_commands(self):
        # d\x01 (a backslash and "x01") and d<0x01> print alike: the same
        # arguments as shown, two sharded commands all the same.
        files = {"d\\x01/a.adf": K.recording(0, 60, seed=1), "d\x01/b.adf": K.recording(0, 70, seed=2)}
        self.fresh(files)
        for folder in ("d\\x01", "d\x01"):
            out, status = self.signflip(["-y", "-2", "--shard=1/1", "--log=sh.log", folder + "/*.adf"])
            self.assertEqual(0, status, out)
        runs = [line["args"] for line in log_lines(self.at("sh.log")) if "args" in line]
        self.assertEqual(2, len(runs))
        self.assertEqual(runs[0], runs[1])
        log = get(self.at("sh.log"))
        out, status = self.signflip(["--undo=sh.log"])
        self.assertEqual((K.BANNER + K.converting(b"d\\x01/b.adf", K.converted(files["d\x01/b.adf"])), 0),
                         (out, status))
        self.assertFiles(dict(K.with_converted(files, "d\\x01/a.adf"), **{"sh.log": log}))


class LogNameTest(R.Scratch):
    A = K.recording(0, 100, seed=1)

    def test_a_log_that_may_not_be_written_is_refused_with_nothing_touched(self):
        cases = [  # what lies at the log's name, the name
            ("a link to a file", "run.log", lambda p: os.symlink("target.txt", p)),
            ("a dangling link", "run.log", lambda p: os.symlink("nothing.txt", p)),
            ("a recording", "b.adf", lambda p: put(p, K.recording(0, 30, seed=2))),
            ("a recording's name in capitals", "NEW.ADF", None),
            ("a recording's name, mixed case", "b.aDf", lambda p: put(p, K.recording(0, 30, seed=2))),
            ("a journal", ".signflip-journal.0123456789abcdef", lambda p: put(p, b"\x89SFJRNL\n" + bytes(56))),
            ("a journal being written", ".signflip-journal.0123456789abcdef.tmp", None),
            ("a folder", "sub", os.mkdir),
            ("a FIFO", "fifo", os.mkfifo),
        ]
        for what, name, make in cases:
            with self.subTest(what):
                self.fresh({"a.adf": self.A, "target.txt": b"keep\n"})
                if make:
                    make(self.at(name))
                before = self.state()
                links = sorted(os.listdir(self.dir))
                self.assertRun(["-y", "--log=" + name, "*.adf"],
                               K.BANNER + K.cannot_open_log(name.encode()), 1, before)
                self.assertEqual(links, sorted(os.listdir(self.dir)))
                if make is None:
                    self.assertFalse(os.path.lexists(self.at(name)))
                elif what == "a FIFO":
                    self.assertTrue(stat.S_ISFIFO(os.lstat(self.at(name)).st_mode))


if __name__ == "__main__":
    unittest.main(verbosity=2)
