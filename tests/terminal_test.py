"""Black-box tests of what a terminal gets: every text line, in order, however
slowly its reader takes them or when it stops reading for a while; the status
line of a long batch, drawn below the texts and erased before each text line;
and the line after the account of a stopped run that says how to go on.

A terminal is a pseudo-terminal whose other side this test reads (see
runkit.Terminal). Its progress figures may be coalesced while it is
slow (the latest figure of a file stands for those before it): output is
compared after each run of figures is cut to its last one, on both sides.
Everything else is compared byte for byte. Pipes and files are compared
exactly, against the texts alone.

Run with the program named by SIGNFLIP_CMD; skipped under wine (the console
has its own case in wine_test.py).
"""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import check_test as C  # noqa: E402
import faults_test as F  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get, put  # noqa: E402
from journalkit import journals  # noqa: E402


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


def setUpModule():
    # A terminal that draws (runkit.Terminal passes the environment on).
    os.environ["TERM"] = "xterm"


COLUMNS, ROWS = 100, 30


def screen(out, columns=COLUMNS, rows=ROWS):
    """The lines a terminal of that size holds after out (its scrollback and
    its screen), as far as the program uses one: characters (a byte each),
    carriage return, line feed, index (ESC D), reverse index (ESC M), save
    and restore the cursor (ESC 7, ESC 8), clear to the end of the row
    (ESC [ K); a line wraps at the last column. Anything else fails."""
    lines = [[]]   # every row ever shown; the screen is the last `rows`
    top = 0        # lines[top] is the screen's first row
    row = col = 0  # the cursor, on the screen
    saved = (0, 0, False)
    wrap = False   # the cursor past the last column: the next character wraps

    def down():
        nonlocal row, top
        if row == rows - 1:
            top += 1  # the screen moves up a row
        else:
            row += 1
        while len(lines) <= top + row:
            lines.append([])

    i = 0
    while i < len(out):
        c = out[i:i + 1]
        if c == b"":
            seq = out[i + 1:i + 2]
            if seq == b"[" and out[i + 2:i + 3] == b"K":
                del lines[top + row][col:]
                i += 3
                continue
            if seq == b"D":
                down()
            elif seq == b"M":
                assert row > 0, "reverse index at the top"
                row -= 1
            elif seq == b"7":
                saved = (row, col, wrap)
            elif seq == b"8":
                row, col, wrap = saved
            else:
                raise AssertionError("an escape sequence the program does not use: %r" % out[i:i + 8])
            i += 2
            if seq in (b"D", b"M"):
                wrap = False
            continue
        if c == b"\r":
            col, wrap = 0, False
        elif c == b"\n":
            down()
            wrap = False
        else:
            if wrap:
                col, wrap = 0, False
                down()
            line = lines[top + row]
            line.extend([b" "] * (col - len(line) + 1))
            line[col] = c
            if col == columns - 1:
                wrap = True
            else:
                col += 1
        i += 1
    text = [b"".join(l).rstrip() for l in lines]
    while text and not text[-1]:
        text.pop()
    return text


def status_drawings(out):
    """Each status line drawn in out, in order; fails where a text starts a
    line while one is on the screen, or one is left there at the end."""
    drawn, shown = [], False
    at = 0
    tokens = re.compile(R.STATUS_DRAWN.pattern + b"|" + re.escape(R.STATUS_ERASED))
    for m in tokens.finditer(out):
        assert not (shown and b"\n" in out[at:m.start()]), "a text line while the status line is shown"
        if m.group(0) == R.STATUS_ERASED:
            shown = False
        else:
            drawn.append(m.group(1))
            shown = True
        at = m.end()
    assert not (shown and b"\n" in out[at:]), "a text line while the status line is shown"
    assert not shown, "the status line is left on the screen"
    return drawn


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
            files[n] = (data, K.shorter(n), "refused")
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


@R.posix_only("a pseudo-terminal")
class SlowReader(R.Scratch):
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
        # More than a terminal holds, many times over.
        self.assertGreater(len(self.want), 3 * pty_capacity())

    def lay_out(self):
        for n, (data, _, _) in self.files.items():
            put(os.path.join(self.dir.encode(), n), data)

    def start(self, jobs):
        t = R.Terminal(self.dir, ["-y", "-2", "--check", "--jobs=%d" % jobs, "*.adf"])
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
        return journals(self.dir) == []

    def check_end(self, t):
        out, status = t.finish()
        self.assertEqual(2, status)
        got = K.last_figures(R.without_status(out))
        want = K.last_figures(R.on_terminal(self.want))
        if got != want:
            i = R.first_difference(want, got)
            self.fail("the texts differ from byte %d of %d: want %r, got %r"
                      % (i, len(want), want[i - 60:i + 100], got[i - 60:i + 100]))
        self.assertTrue(self.all_whole(), "files not converted as they should be")

    def test_every_line_reaches_a_slow_reader(self):
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                self.lay_out()
                t = self.start(jobs)
                self.read_slowly(t)
                self.check_end(t)

    def test_every_line_reaches_a_reader_that_stops_for_two_seconds(self):
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                self.lay_out()
                t = self.start(jobs)
                head = R.on_terminal(K.BANNER + b"\n<")
                self.read_slowly(t, lambda out: len(out) > len(head))
                # Nothing read: the run gets every file whole without its reader.
                stopped = time.monotonic()
                while not self.all_whole():
                    self.assertLess(time.monotonic(), stopped + 60, "files not whole while the terminal is not read")
                    time.sleep(0.05)
                time.sleep(max(0.0, stopped + 2 - time.monotonic()))
                self.read_slowly(t)
                self.check_end(t)


@R.posix_only("a pseudo-terminal")
class FarBehind(R.Scratch):
    """8,000 files with 185-byte names say some 1.8 MB: a terminal that
    reads nothing falls more than 1 MiB behind. The run then waits for it
    where no file is half converted: the batches under way ended, every
    file whole, no journal left, the rest not begun. Read again, it gets
    every text, in order."""

    N = 8000

    def test_a_terminal_far_behind_holds_the_run_between_batches(self):
        files = {F.ManyLongNames.name(i): K.recording(0, 10, seed=i & 0xFF) for i in range(self.N)}
        for n, d in files.items():
            put(self.at(n), d)
        want = K.BANNER + b"".join(K.converting(n.encode(), files[n]) for n in sorted(files)) + K.account(self.N, 0, 0)
        self.assertGreater(len(want), (1 << 20) + 2 * pty_capacity())
        t = R.Terminal(self.dir, ["-y", "*.adf"])
        self.addCleanup(t.close)
        # Nothing read until the run has stopped moving (or has ended).
        count, since, deadline = -1, time.monotonic(), time.monotonic() + 120
        while time.monotonic() - since < 2 and t.proc.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the run never waits for its terminal")
            now = sum(get(self.at(n))[2:4] == b"\x00\x08" for n in files)
            if now != count:
                count, since = now, time.monotonic()
            time.sleep(0.2)
        self.assertIsNone(t.proc.poll(), "the run ended without its terminal")
        self.assertLess(count, self.N, "every file converted while the terminal read nothing")
        self.assertEqual([], journals(self.dir), "a batch under way while the run waits")
        for n, d in files.items():
            self.assertIn(get(self.at(n)), (d, K.converted(d)), n + " is half converted")
        out, status = t.finish(timeout=120)
        self.assertEqual(0, status)
        self.assertEqual(K.last_figures(R.on_terminal(want)), K.last_figures(R.without_status(out)))
        for n, d in files.items():
            self.assertEqual(K.converted(d), get(self.at(n)), n)


STATUS = re.compile(rb"(\d+) of (\d+) files, [\d.]+ [kMGTP]B of [\d.]+ [kMGTP]B(, [\d.]+ [kMGTP]B/s, [\d:]+ left)?"
                    rb"|waiting for the disk: [\d.]+ [kMGTP]B to go")


def drain(t):
    """Reads the terminal t all along into t.out, to the end of its output."""
    while True:
        if not select.select([t.master], [], [], 0.05)[0]:
            if t.proc.poll() is not None and not select.select([t.master], [], [], 0.2)[0]:
                return
            continue
        try:
            piece = os.read(t.master, 65536)
        except OSError:  # EIO: the program has ended
            return
        if not piece:
            return
        t.out += piece


@R.posix_only("a pseudo-terminal")
class StatusLine(R.Scratch):
    """A long batch (3,000 files) that has been at work for more than a few
    seconds (stopped for 2.5 s after its first file): on a terminal a status
    line below the texts, erased before each text line, so that the
    terminal's screen holds the texts alone at the end; a pipe and a file
    get the texts alone, byte for byte."""

    N = 3000

    @classmethod
    def setUpClass(cls):
        cls.files = {"s%04d.adf" % i: K.recording(0, 100, seed=i & 0xFF) for i in range(cls.N)}
        cls.texts = K.BANNER + b"".join(K.converting(n.encode(), cls.files[n]) for n in sorted(cls.files))

    def lay_out(self):
        for n, d in self.files.items():
            put(self.at(n), d)

    def converted(self):
        return all(get(self.at(n)) == K.converted(d) for n, d in self.files.items())

    def hold_mid_run(self, proc, shown):
        """Once shown() says the run is under way: stopped for 2.5 s, then
        let go on. Returns whether it was stopped before every file was
        converted (a run that got past them first shows no line after)."""
        deadline = time.monotonic() + 60
        while not shown():
            self.assertLess(time.monotonic(), deadline, "the run shows nothing")
            self.assertIsNone(proc.poll(), "the run ended at once")
            time.sleep(0.005)
        os.kill(proc.pid, signal.SIGSTOP)
        while R.process_state(proc.pid) != "T":
            time.sleep(0.001)
        caught = not self.converted()
        time.sleep(2.5)
        os.kill(proc.pid, signal.SIGCONT)
        return caught

    def test_a_long_batch_shows_its_status_line_on_a_terminal_only(self):
        for attempt in range(5):
            self.lay_out()
            t = R.Terminal(self.dir, ["-y", "*.adf"])
            self.addCleanup(t.close)
            fcntl.ioctl(t.master, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
            reader = threading.Thread(target=drain, args=(t,))
            reader.start()  # read all along: the terminal is never behind for long
            caught = self.hold_mid_run(t.proc, lambda: b"\nconverting <" in t.out)
            reader.join(timeout=120)
            out, status = t.out, t.proc.wait(timeout=60)
            self.assertEqual(0, status)
            self.assertTrue(self.converted())
            texts = self.texts + K.account(self.N, 0, 0)
            # Without the line's drawing and erasing, the texts byte for byte
            # (a file's figures perhaps coalesced where the terminal was behind).
            want = K.last_figures(R.on_terminal(texts))
            self.assertEqual(want, K.last_figures(R.without_status(out)))
            drawn = status_drawings(out)
            self.assertEqual(screen(R.on_terminal(texts)), screen(out), "the screen at the end")
            if caught:
                break
        else:
            self.skipTest("every run got past its files before it was stopped")
        self.assertTrue(drawn, "no status line in a long batch")
        for line in drawn:
            self.assertRegex(line, STATUS)
            self.assertLess(len(line), COLUMNS)
        counts = [(int(m.group(1)), int(m.group(2))) for m in map(STATUS.fullmatch, drawn) if m.group(1)]
        self.assertTrue(counts, "no line with the counts")
        self.assertEqual([self.N] * len(counts), [total for _, total in counts])
        done = [n for n, _ in counts]
        self.assertEqual(sorted(done), done, "the files done go back")
        # The line is drawn again after the texts that erase it, in place:
        # the texts never show it, the screen at the end neither.
        self.assertNotIn(b"files,", b"".join(screen(out)))

    def test_a_pipe_and_a_file_get_the_texts_alone(self):
        for via in ("pipe", "file"):
            with self.subTest(via=via):
                self.lay_out()
                if via == "pipe":
                    sink = subprocess.PIPE
                    got = [b""]
                else:
                    sink = open(os.path.join(self.dir, "..", os.path.basename(self.dir) + ".out"), "w+b")
                    self.addCleanup(os.remove, sink.name)
                    self.addCleanup(sink.close)
                p = subprocess.Popen(K.program() + ["-y", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=sink, stderr=subprocess.PIPE, preexec_fn=R.default_signals)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                if via == "pipe":
                    reader = threading.Thread(target=lambda: got.__setitem__(0, p.stdout.read()))
                    reader.start()
                    self.hold_mid_run(p, lambda: any(get(self.at(n)) != d for n, d in self.files.items()))
                    reader.join(timeout=120)
                    p.stdout.close()
                    out = got[0]
                else:
                    self.hold_mid_run(p, lambda: b"\nconverting <" in get(sink.name))
                    out = None
                err = p.stderr.read()
                p.stderr.close()
                self.assertEqual((0, b""), (p.wait(timeout=120), err))
                if out is None:
                    out = get(sink.name)
                self.assertEqual(self.texts, out)
                self.assertTrue(self.converted())


@R.posix_only("a pseudo-terminal")
class GoOn(R.Scratch):
    """A run without -2 or -o stopped after converting files in one
    direction: on a terminal, the account's line is followed by the one that
    names the switch that converts the rest without converting those back.
    Not after a run with a direction, one that converted both ways, an undo,
    or on a pipe."""

    TWOS = {n: K.recording(0, 100 + i, seed=i) for i, n in enumerate(["a.adf", "b.adf", "c.adf"])}
    OFFSET = {n: K.recording(2048, 100 + i, seed=i) for i, n in enumerate(["a.adf", "b.adf", "c.adf"])}
    MIXED = {"a.adf": TWOS["a.adf"], "b.adf": OFFSET["b.adf"], "c.adf": TWOS["c.adf"]}

    def test_a_stopped_run_names_the_switch_that_goes_on(self):
        # The abort test: a key typed ahead (x) is thrown away, "Abort?" asked;
        # n goes on (the file is converted), y stops the run.
        cases = [  # files, switches, keys typed ahead, converted, what follows the stopped line
            ("twos", ["-y"], b"xnxy", ["a.adf"], b"-2"),
            ("offset", ["-y"], b"xnxy", ["a.adf"], b"-o"),
            ("twos", ["-y"], b"xnxnxy", ["a.adf", "b.adf"], b"-2"),
            ("mixed", ["-y"], b"xnxnxy", ["a.adf", "b.adf"], None),  # both ways: no switch does it
            ("twos", ["-y", "-2"], b"xnxy", ["a.adf"], None),  # the direction given already
            ("twos", ["-y"], b"xy", [], None),  # nothing converted
        ]
        for kind, switches, keys, done, go_on in cases:
            files = {"twos": self.TWOS, "offset": self.OFFSET, "mixed": self.MIXED}[kind]
            with self.subTest(files=kind, switches=switches, keys=keys):
                self.fresh(files)
                t = R.Terminal(self.dir, switches + ["*.adf"], keys)
                self.addCleanup(t.close)
                out = K.BANNER + b"".join(K.ABORT + K.converting(n.encode(), files[n]) for n in done) + K.ABORT
                out += K.stopped(len(done), 0, 0, go_on)
                self.assertEqual((R.on_terminal(out), 1), t.finish())
                self.assertFiles(K.with_converted(files, *done))
                # A pipe gets nothing new: neither the account nor the switch.
                self.fresh(files)
                self.assertEqual((out[:-len(K.stopped(len(done), 0, 0, go_on))], 1),
                                 self.signflip(switches + ["*.adf"], keys=keys))
                self.assertFiles(K.with_converted(files, *done))

    def test_ctrl_c_at_a_question_after_a_conversion_names_it_too(self):
        files = self.TWOS
        self.fresh(files)
        t = R.Terminal(self.dir, ["*.adf"])
        self.addCleanup(t.close)
        asked = K.BANNER + K.question(b"a.adf", 0)
        self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
        t.send(b"y")
        asked += K.converting(b"a.adf", files["a.adf"]) + K.question(b"b.adf", 0)
        self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
        t.send(b"\x03")
        self.assertEqual((R.on_terminal(asked + K.stopped(1, 0, 0, b"-2")), -signal.SIGINT), t.finish())
        self.assertFiles(K.with_converted(files, "a.adf"))

    def test_a_stopped_undo_names_no_switch(self):
        files = self.TWOS
        self.fresh(files)
        self.assertEqual(0, self.signflip(["-y", "--log=run.log", "*.adf"])[1])
        converted = K.with_converted(files, *files)
        t = R.Terminal(self.dir, ["--undo=run.log"], b"xnxy")
        self.addCleanup(t.close)
        out, status = t.finish()
        self.assertEqual(1, status)
        # a.adf converted back, then the abort: the undo itself goes on.
        self.assertTrue(out.endswith(R.on_terminal(K.ABORT + K.stopped(1, 0, 0))), out[-200:])
        self.assertFiles(dict(converted, **{"a.adf": files["a.adf"], "run.log": get(self.at("run.log"))}))


if __name__ == "__main__":
    K.main()
