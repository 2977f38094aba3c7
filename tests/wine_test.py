"""Black-box tests of what only the Windows build does, run under wine:
the directory search (prefixes, drives, hidden and system files, short
names, names outside ASCII), binary standard streams, the same file reached
twice, read-only files, the undo on a full disk, Ctrl-C, and keys read from
the console.

SIGNFLIP_CMD is "wine <path>/signflip.exe" with WINEPREFIX and WINEDEBUG=-all
set (tests/wine_tests.sh does this). WINE_USER_PREFIX, if set, is a wine
prefix owned by the user "nobody", for the read-only case (as root, wine
does not enforce the read-only attribute).
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as k  # noqa: E402
import journalkit as J  # noqa: E402
import runkit as R  # noqa: E402

INTERRUPTED = 0xC000013A & 0xFF  # STATUS_CONTROL_C_EXIT, as wine's exit status shows it


def each_already(paths):
    """What a -o run says of each file it finds, in two's complement."""
    return b"".join(k.already(p.encode(), 0) for p in paths)


def squeezed(text):
    """text with each run of blanks as one blank (wine's console draws blanks
    as it likes: as blanks, or as cursor moves)."""
    return re.sub(rb"\s+", b" ", text).strip()


def wine_cmd(cwd, command):
    p = subprocess.run(["wine", "cmd", "/c", command], cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.stdout



def console_output(fd, most):
    """What the program wrote to the console within 50 ms (perhaps nothing), or None once it has ended."""
    if not select.select([fd], [], [], 0.05)[0]:
        return b""
    try:
        chunk = os.read(fd, most)
    except OSError:  # the program has ended
        return None
    return chunk or None

class DirectorySearch(unittest.TestCase):
    """Which files a pattern finds and how their paths are printed. Every file
    is in two's complement and the runs use -o, so each file found is named
    once ("is already 2s complement") and none is changed."""

    RECORDINGS = ["RUN1.ADF", "run2.adf", "ro.adf", "run1.adf_old", "m\u00e9sure.adf",
                  "\u65e5\u672c.adf", "\u03a9mega.adf", "hid.adf", "sys.adf", ".dot.adf",
                  "data/D1.ADF", "hdir/H1.ADF"]
    DRIVE = "y:"

    @classmethod
    def setUpClass(cls):
        cls.dir = R.scratch_folder()
        os.mkdir(os.path.join(cls.dir, "data"))
        os.mkdir(os.path.join(cls.dir, "hdir"))
        os.mkdir(os.path.join(cls.dir, "dir.adf"))
        cls.files = {}
        for seed, name in enumerate(cls.RECORDINGS):
            cls.files[name] = k.recording(0, 20, seed=seed + 1)
            k.put(os.path.join(cls.dir, name), cls.files[name])
        os.chmod(os.path.join(cls.dir, "ro.adf"), 0o444)  # wine: the read-only attribute
        listing = wine_cmd(cls.dir, "attrib +h hid.adf & attrib +s sys.adf & attrib +h hdir & attrib /d")
        cls.attributes_set = (re.search(rb"H +\S*hid\.adf", listing) and re.search(rb"S +\S*sys\.adf", listing)
                              and re.search(rb"H +\S*hdir", listing))
        # Drive Y: is a directory of its own, outside every directory the
        # tests run in (wine would take it as the current drive there).
        cls.ydir = R.scratch_folder()
        cls.files[os.path.join(cls.ydir, "E1.ADF")] = k.recording(0, 20, seed=99)
        k.put(os.path.join(cls.ydir, "E1.ADF"), cls.files[os.path.join(cls.ydir, "E1.ADF")])
        cls.drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", cls.DRIVE)
        os.symlink(cls.ydir, cls.drive)

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.drive)
        shutil.rmtree(cls.dir, ignore_errors=True)
        shutil.rmtree(cls.ydir, ignore_errors=True)

    def check(self, cases):
        if not self.attributes_set:  # hid.adf and sys.adf would count as ordinary
            self.skipTest("wine could not mark files hidden or system here "
                          "(it keeps the marks in extended attributes of the file system)")
        # found: the files found, or what is said in their place.
        for cwd, pattern, found in cases:
            with self.subTest(cwd=cwd, pattern=pattern):
                out, status = k.run(["-o", pattern], cwd=os.path.join(self.dir, cwd))
                said = found if isinstance(found, bytes) else each_already(found)
                self.assertEqual(k.BANNER + said, out)
                self.assertEqual(2 if isinstance(found, bytes) else 0, status)
        for name, data in self.files.items():
            self.assertEqual(data, k.get(os.path.join(self.dir, name)), name)

    def test_names_are_matched_by_their_long_form_as_stored(self):
        everything = ["RUN1.ADF", "m\u00e9sure.adf", "ro.adf", "run2.adf", "\u03a9mega.adf", "\u65e5\u672c.adf"]
        self.check([
            ("", "*.adf", everything),
            ("", "*.ADF", everything),
            ("", "run?.adf", ["RUN1.ADF", "run2.adf"]),
            ("", "run1.adf", ["RUN1.ADF"]),        # not the typed case: the stored one
            ("", "RUN1.ADF", ["RUN1.ADF"]),
            ("", "*.adf_old", ["run1.adf_old"]),
            ("", "RUN1~*", k.no_match(b"RUN1~*")),  # short names are not looked at
            ("", "*~*.ADF", k.no_match(b"*~*.ADF")),
            ("", "m?sure.adf", ["m\u00e9sure.adf"]),
            ("", "??.adf", ["ro.adf", "\u65e5\u672c.adf"]),
            ("", "\u65e5\u672c.adf", ["\u65e5\u672c.adf"]),
            ("", "*.txt", k.no_match(b"*.txt")),
        ])

    def test_letters_match_without_case_as_the_file_system_does(self):
        self.check([
            ("", "M\u00c9*", ["m\u00e9sure.adf"]),          # É against é
            ("", "M\u00c9SURE.ADF", ["m\u00e9sure.adf"]),   # typed in another case: as stored
            ("", "m\u00e9*", ["m\u00e9sure.adf"]),
            ("", "\u03c9*", ["\u03a9mega.adf"]),            # ω against Ω
            ("", "?MEGA.adf", ["\u03a9mega.adf"]),           # one character, two bytes
            ("", "M?SURE.*", ["m\u00e9sure.adf"]),
            ("", "me*", k.no_match(b"me*")),                # é is no e
        ])

    def test_hidden_and_system_entries_are_found_by_exact_names_only(self):
        self.check([
            ("", "hid.adf", ["hid.adf"]),
            ("", "HID.ADF", ["hid.adf"]),             # the stored name, as for any other file
            ("", "h*", k.no_match(b"h*")),
            ("", "h?d.adf", k.no_match(b"h?d.adf")),
            ("", "sys.adf", ["sys.adf"]),
            ("", "s*.adf", k.no_match(b"s*.adf")),
            ("", ".dot.adf", [".dot.adf"]),           # wine marks dot files hidden
            ("", ".*", k.no_match(b".*")),
            ("", "hdir\\H1.ADF", ["hdir\\H1.ADF"]),   # a hidden folder typed
            ("", "hdir\\*", ["hdir\\H1.ADF"]),
            ("", "h*\\*", k.no_match(b"h*\\*")),      # ... passed over by a wildcard
            ("", "**\\H1.ADF", k.no_match(b"**\\H1.ADF")),
            ("", "dir.adf", k.cannot_open(b"dir.adf")),  # named exactly
            ("", "d*", k.no_match(b"d*")),
            ("", "data", k.cannot_open(b"data")),
        ])

    def test_a_hidden_file_named_exactly_is_converted(self):
        if not self.attributes_set:
            self.skipTest("wine could not mark files hidden or system here "
                          "(it keeps the marks in extended attributes of the file system)")
        for name, attribute in [("hid.adf", b"H"), ("sys.adf", b"S")]:
            with self.subTest(name=name):
                path = os.path.join(self.dir, name)
                out, status = k.run(["-y", name], cwd=self.dir)
                try:
                    self.assertEqual(k.BANNER + k.converting(name.encode(), self.files[name]), out)
                    self.assertEqual(0, status)
                    self.assertEqual(k.converted(self.files[name]), k.get(path))
                finally:
                    out, _ = k.run(["-y", name], cwd=self.dir)  # and back again
                self.assertEqual(self.files[name], k.get(path))
                self.assertEqual(0, status)
                listing = wine_cmd(self.dir, "attrib " + name)  # the mark is kept
                self.assertTrue(re.search(attribute + rb" +\S*" + re.escape(name.encode()), listing), listing)

    def test_directory_part_is_kept_as_typed(self):
        z = "Z:" + self.dir.replace("/", "\\")
        self.check([
            ("", "data\\*.adf", ["data\\D1.ADF"]),
            ("", "data/*.adf", ["data/D1.ADF"]),
            ("", "data\\d1.adf", ["data\\D1.ADF"]),
            ("", "DATA/D1.ADF", ["DATA/D1.ADF"]),
            ("data", "..\\r*.adf", ["..\\RUN1.ADF", "..\\ro.adf", "..\\run2.adf"]),
            ("data", "../RUN1.ADF", ["../RUN1.ADF"]),
            ("data", "..\\data\\..\\ro.adf", ["..\\data\\..\\ro.adf"]),
            ("", "Y:*.adf", ["Y:E1.ADF"]),
            ("", "y:e1.adf", ["y:E1.ADF"]),
            ("data", "Y:E*", ["Y:E1.ADF"]),
            ("", "Y:\\*", ["Y:\\E1.ADF"]),
            ("", "Y:/E1.ADF", ["Y:/E1.ADF"]),
            ("", z + "\\ro.*", [z + "\\ro.adf"]),
            ("", z.replace("\\", "/") + "/data/*.adf", [z.replace("\\", "/") + "/data/D1.ADF"]),
            ("", "d*\\*.ADF", ["data\\D1.ADF"]),
            ("", "**\\D?.adf", ["data\\D1.ADF"]),
            ("data", "..\\**\\d1.ADF", ["..\\data\\D1.ADF"]),
            ("", "nothere\\*.adf", k.no_match(b"nothere\\*.adf")),
            ("", "Y:", k.cannot_open(b"Y:")),
            ("", "data\\", k.cannot_open(b"data\\")),
        ])


class StandardStreams(R.Scratch):
    """Output and redirected input are binary: "\\n" stays "\\n", and a
    Ctrl-Z byte is a character, not the end of the input."""

    def setUp(self):
        super().setUp()
        self.orig = self.write({n: k.recording(0, lenpnt, seed=i + 1)
                               for i, (n, lenpnt) in enumerate([("a.adf", 5), ("b.adf", 8193), ("c.adf", 0)])})

    def expected(self, keys, yes):
        """Output, status and files after a run whose standard input holds keys."""
        out, files, pos = k.BANNER, dict(self.orig), 0
        for name in ["a.adf", "b.adf", "c.adf"]:
            data = self.orig[name]
            if yes:
                if pos < len(keys):
                    out += k.ABORT
                    pos += 1
                    if keys[pos:pos + 1] in (b"y", b"Y"):
                        return out, 1, files
                    pos += 1
            else:
                out += k.question(name.encode(), 0)
                answer = keys[pos:pos + 1]
                pos += 1
                if answer not in (b"y", b"Y"):
                    continue
            out += k.converting(name.encode(), data)
            files[name] = k.converted(data)
        return out, 0, files

    def run_with(self, how, keys, args):
        if how == "pipe":
            p = subprocess.run(k.program() + args, cwd=self.dir, input=keys,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            return p.stdout, p.returncode
        if how == "file":
            k.put(self.at("keys"), keys)
            with open(self.at("keys"), "rb") as f:
                return k.run(args, cwd=self.dir, stdin=f)
        if how == "null":
            return k.run(args, cwd=self.dir, stdin=subprocess.DEVNULL)
        p = subprocess.run(k.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: os.close(0),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.stdout, p.returncode

    def test_redirected_input(self):
        cases = [(how, keys, yes)
                 for how in ["pipe", "file"]
                 for keys, yes in [(b"y\x1ay", False), (b"\x1ayn", False), (b"Y\rY", False),
                                   (b"", False), (b"\x1a", True), (b"\x1ay", True),
                                   (b"n\x1a", True), (b"", True)]]
        cases += [(how, b"", yes) for how in ["null", "closed"] for yes in [False, True]]
        for how, keys, yes in cases:
            with self.subTest(stdin=how, keys=keys, yes=yes):
                for name, data in self.orig.items():
                    k.put(self.at(name), data)
                out, status = self.run_with(how, keys, (["-y"] if yes else []) + ["*.adf"])
                want_out, want_status, want_files = self.expected(keys, yes)
                self.assertEqual(want_out, out)
                self.assertEqual(want_status, status)
                self.assertNamed(want_files)

    def test_output_has_no_carriage_return_before_line_feeds(self):
        out, status = k.run(["--help"])
        self.assertEqual(k.BANNER + k.HELP, out)
        self.assertEqual(0, status)
        out, status = k.run(["-x", "*.adf"])
        self.assertEqual(k.BANNER + k.invalid(b"-x"), out)
        self.assertEqual(1, status)


class OutputFailure(R.Scratch):
    """A write to standard output that fails (a full device, a pipe whose
    reader is gone) leaves the work done, and is told on standard error with
    status 2; a run that ends with 1 keeps it."""

    def test_a_failed_write_to_standard_output(self):
        orig = {"a.adf": k.recording(0, 100, seed=1), "b.adf": k.recording(0, 9000, seed=2)}
        cases = [  # arguments, status, converted
            (["-y", "*.adf"], 2, ["a.adf", "b.adf"]),
            (["--help"], 2, []),
            ([], 1, []),
        ]
        for stdout in ("/dev/full", "closed pipe"):
            for args, status, done in cases:
                with self.subTest(stdout=stdout, args=args):
                    self.write(orig)
                    if stdout == "/dev/full":
                        out = os.open("/dev/full", os.O_WRONLY)
                    else:
                        r, out = os.pipe()
                        os.close(r)
                    try:
                        p = subprocess.run(k.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=subprocess.PIPE, timeout=60)
                    finally:
                        os.close(out)
                    self.assertEqual(k.OUTPUT_FAILED, p.stderr)
                    self.assertEqual(status, p.returncode)
                    self.assertNamed({n: k.converted(d) if n in done else d for n, d in orig.items()})

    def test_a_closed_standard_output(self):
        """Descriptor 1 closed when wine starts the program: the run does its
        work and ends as after a failed write."""
        orig = {"a.adf": k.recording(0, 100, seed=1), "b.adf": k.recording(0, 9000, seed=2)}
        for args, status, done in [(["-y", "*.adf"], 2, ["a.adf", "b.adf"]), (["-x", "a.adf"], 1, []),
                                   (["--list", "*.adf"], 2, [])]:
            with self.subTest(args=args):
                self.write(orig)
                p = subprocess.run(k.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: os.close(1), timeout=60)
                self.assertEqual(k.OUTPUT_FAILED, p.stderr)
                self.assertEqual(status, p.returncode)
                self.assertNamed({n: k.converted(d) if n in done else d for n, d in orig.items()})


class SameFileTwice(R.Scratch):
    """The identity of a file (volume serial number and file index) is what
    the check for a file converted earlier in the run goes by."""

    def test_other_paths_to_a_converted_file(self):
        z = "Z:" + self.dir.replace("/", "\\")
        for second, setup in [("b.adf", "link"), (z + "\\a.adf", None),
                              (self.dir + "/a.adf", None), ("A.ADF", None)]:
            with self.subTest(second=second):
                orig = self.write({"a.adf": k.recording(0, 300, seed=3)})
                if setup == "link":
                    if os.path.exists(self.at("b.adf")):
                        os.unlink(self.at("b.adf"))
                    os.link(self.at("a.adf"), self.at("b.adf"))
                shown = "a.adf" if second == "A.ADF" else second  # as stored
                out, status = k.run(["-y", "a.adf", second], cwd=self.dir)
                self.assertEqual(k.BANNER + k.converting(b"a.adf", orig["a.adf"]) + k.seen(shown.encode()), out)
                self.assertEqual(0, status)
                self.assertNamed({"a.adf": k.converted(orig["a.adf"])})


class ReadOnly(R.Scratch):
    """A file marked read-only cannot be opened for writing. Wine enforces
    the mark through the file's permissions, so this runs as "nobody"."""

    def test_read_only_file_cannot_be_opened(self):
        prefix = os.environ.get("WINE_USER_PREFIX")
        if not prefix:
            self.skipTest("no wine prefix for an unprivileged user (needs root and setpriv); "
                          "read-only files are covered by the POSIX suite")
        os.chmod(self.dir, 0o755)
        orig = self.write({"ro.adf": k.recording(0, 40, seed=1), "rw.adf": k.recording(0, 40, seed=2)})
        for name in orig:
            os.chown(self.at(name), R.NOBODY, R.NOBODY)
        os.chmod(self.at("ro.adf"), 0o444)
        os.chown(self.dir, R.NOBODY, R.NOBODY)
        cmd = R.as_user() + ["env", "HOME=" + os.path.dirname(prefix), "WINEPREFIX=" + prefix] + \
            k.program_for_others(self)
        p = subprocess.run(cmd + ["-y", "*.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(k.BANNER + k.cannot_open(b"ro.adf") + k.converting(b"rw.adf", orig["rw.adf"]), p.stdout)
        self.assertEqual(2, p.returncode)
        self.assertNamed({"ro.adf": orig["ro.adf"], "rw.adf": k.converted(orig["rw.adf"])})


class FullDisk(R.Scratch):
    """A sparse recording on a small tmpfs: the block write runs out of
    space part-way, and the undo puts every byte back."""

    def test_write_failure_is_undone(self):
        mnt = self.at("mnt")
        os.mkdir(mnt)
        m = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", mnt],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if m.returncode != 0:
            self.skipTest("cannot mount a tmpfs here (needs root): " + m.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        lenpnt = 1 << 18  # 512 KiB of holes on a disk of 128 KiB
        big = os.path.join(mnt, "big.adf")
        with open(big, "wb") as f:
            f.write(k.recording(0, lenpnt, words=0))
            f.truncate(k.SAMPLES_AT + 2 * lenpnt)
        orig = k.get(big)
        after = self.write({"after.adf": k.recording(0, 10, seed=2)})["after.adf"]
        path = "Z:" + big.replace("/", "\\")
        out, status = k.run(["-y", path, "after.adf"], cwd=self.dir)
        p = path.encode()
        self.assertEqual(k.BANNER + k.converting_to(p, 0) + k.error_writing(p) + k.left_unchanged(p)
                         + k.converting(b"after.adf", after), out)
        self.assertEqual(2, status)
        self.assertEqual(orig, k.get(big))
        self.assertNamed({"after.adf": k.converted(after)})


class Interrupt(R.Scratch):
    """Ctrl-C (wine turns SIGINT into a Ctrl-C event) ends the program with
    STATUS_CONTROL_C_EXIT; during a conversion only with the file whole, and
    without waiting for output that nobody reads. A run holds its file: a
    second one is refused, and a run killed midway leaves a file that the
    next run restores."""

    def wait_for(self, what, cond, timeout=60, step=0.01):
        end = time.time() + timeout
        while not cond():
            self.assertLess(time.time(), end, "timed out waiting for " + what)
            time.sleep(step)

    def big_file_stopped_mid_file(self, big, lenpnt, program=None):
        """A run of -y big.adf after.adf (by program, the Windows build unless
        told), its standard output a one-page pipe that nobody reads, stopped
        (SIGSTOP) in the middle of big.adf: the in-progress mark written, the
        last word not yet. Returns it and the pipe."""
        program = program or k.program()
        for _ in range(5):
            with open(big, "wb") as f:
                f.write(k.recording(0, lenpnt, words=0))
                f.truncate(k.SAMPLES_AT + 2 * lenpnt)
            r, w = os.pipe()
            fcntl.fcntl(w, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)  # one page
            p = subprocess.Popen(program + ["-y", "big.adf", "after.adf"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.DEVNULL)
            os.close(w)
            self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))

            def word(at):
                with open(big, "rb") as f:
                    f.seek(at)
                    return f.read(2)
            self.wait_for("the in-progress mark", lambda: word(2) == b"\x00\x48",
                          step=0.01 if program[0] == "wine" else 0)
            os.kill(p.pid, signal.SIGSTOP)
            self.wait_for("the stop", lambda: R.process_state(p.pid) == "T")
            if word(k.SAMPLES_AT + 2 * lenpnt - 2) == b"\x00\x00":
                return p, r
            os.kill(p.pid, signal.SIGCONT)
            p.kill()
            p.wait()
            os.close(r)
        self.fail("the run was never caught in the middle of big.adf")

    def test_ctrl_c_during_a_conversion_ends_with_the_file_whole(self):
        lenpnt = 24 << 20  # 48 MiB: far more progress output than the pipe and buffer hold
        big = self.at("big.adf")
        after = self.write({"after.adf": k.recording(0, 10, seed=2)})["after.adf"]
        p, r = self.big_file_stopped_mid_file(big, lenpnt)
        try:
            p.send_signal(signal.SIGINT)
            os.kill(p.pid, signal.SIGCONT)
            p.wait(timeout=60)  # nobody reads the pipe meanwhile
            out = b""
            while True:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(r)
        with open(big, "rb") as f:
            data = f.read()
        original = k.recording(0, lenpnt, words=0) + bytes(2 * lenpnt)
        self.assertEqual(INTERRUPTED, p.returncode)
        self.assertTrue(data == k.converted(original) or data == original,
                        "big.adf is neither as it was nor converted in full")
        head = k.BANNER + k.converting_to(b"big.adf", 0)
        end = b"\r100%" if data != original else k.left_unchanged(b"big.adf")
        figures = [b"\r%d%%" % (n * 100 // lenpnt) for n in range(0, lenpnt, k.BLOCK)]
        self.assertEqual(head[:len(out)], out[:len(head)])
        self.assertTrue(k.in_order_but_cut(out[len(head):], figures + [end]),
                        "output out of order: %r" % out[-80:])
        self.assertNamed({"after.adf": after})

    def test_a_second_run_is_refused_and_a_killed_run_is_restored(self):
        lenpnt = 24 << 20
        big = self.at("big.adf")
        after = self.write({"after.adf": k.recording(0, 10, seed=2)})["after.adf"]
        p, r = self.big_file_stopped_mid_file(big, lenpnt)
        self.addCleanup(os.close, r)
        head = k.recording(0, lenpnt, words=0)[:k.SAMPLES_AT]
        out, status = k.run(["-y", "big.adf"], cwd=self.dir)
        self.assertEqual(k.BANNER + k.in_use(b"big.adf"), out)
        self.assertEqual(2, status)
        p.kill()
        p.wait(timeout=60)
        for _ in range(50):  # until the wine server has noticed and let go of the file
            out, status = k.run(["big.adf"], cwd=self.dir)  # the question is declined
            if b"in use" not in out:
                break
            time.sleep(0.2)
        self.assertEqual(k.BANNER + k.restored(b"big.adf") + k.question(b"big.adf", 0), out)
        self.assertEqual(0, status)
        data = k.get(big)
        self.assertEqual(head, data[:k.SAMPLES_AT])
        self.assertTrue(data[k.SAMPLES_AT:] == b"\x00\x00" * lenpnt, "not restored")
        self.assertNamed({"after.adf": after})
        self.assertEqual([], J.journals(self.dir))

    def test_a_conversion_cut_off_on_one_platform_is_restored_on_the_other(self):
        """Journals are the same bytes on both, and an entry that names
        another identity is matched by the name it recorded."""
        linux = os.environ.get("SIGNFLIP_LINUX_CMD")
        if not linux:
            self.skipTest("SIGNFLIP_LINUX_CMD (the Linux build) is not set")
        lenpnt = 24 << 20
        big = self.at("big.adf")
        head = k.recording(0, lenpnt, words=0)[:k.SAMPLES_AT]
        for cut, restore in ((k.program(), [linux]), ([linux], k.program())):
            with self.subTest(cut_by=cut[0]):
                self.write({"after.adf": k.recording(0, 10, seed=2)})
                p, r = self.big_file_stopped_mid_file(big, lenpnt, cut)
                p.kill()
                p.wait(timeout=60)
                os.close(r)
                for _ in range(50):  # until the wine server has let go of the file
                    q = subprocess.run(restore + ["big.adf"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    if b"in use" not in q.stdout:
                        break
                    time.sleep(0.2)
                self.assertEqual(k.BANNER + k.restored(b"big.adf") + k.question(b"big.adf", 0), q.stdout)
                self.assertEqual(0, q.returncode)
                data = k.get(big)
                self.assertEqual(head, data[:k.SAMPLES_AT])
                self.assertTrue(data[k.SAMPLES_AT:] == b"\x00\x00" * lenpnt, "not restored")
                self.assertEqual([], J.journals(self.dir))

    def test_the_in_progress_mark_without_a_journal_is_refused(self):
        rec = k.recording(0, 100, seed=4)
        marked = rec[:2] + b"\x00\x48" + rec[4:]
        self.write({"m.adf": marked})
        out, status = k.run(["-y", "m.adf"], cwd=self.dir)
        self.assertEqual(k.BANNER + k.journal_missing(b"m.adf"), out)
        self.assertEqual(2, status)
        self.assertNamed({"m.adf": marked})

    def test_ctrl_c_at_a_question_ends_at_once(self):
        orig = self.write({"a.adf": k.recording(0, 10, seed=1), "b.adf": k.recording(0, 10, seed=2)})
        p = subprocess.Popen(k.program() + ["*.adf"], cwd=self.dir, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            def a_is_open():  # opened, so the program is at (or just before) its question
                try:
                    fds = os.listdir("/proc/%d/fd" % p.pid)
                    return any(os.readlink("/proc/%d/fd/%s" % (p.pid, fd)) == self.at("a.adf")
                               for fd in fds)
                except OSError:
                    return False
            self.wait_for("a.adf to be opened", a_is_open)
            p.send_signal(signal.SIGINT)
            p.wait(timeout=60)  # standard input stays open: no end of input
            out = p.stdout.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
            p.stdout.close()
        self.assertEqual(INTERRUPTED, p.returncode)
        full = k.BANNER + k.question(b"a.adf", 0)
        self.assertEqual(full[:len(out)], out)  # what left the buffer, nothing after
        self.assertNamed(orig)


class ConsoleKeys(R.Scratch):
    """Keys from the console (wine makes one of a terminal): a function key
    gives two codes, keys typed ahead wait for the next question, Ctrl-C is
    no key, names print in UTF-8, and the question shows before a key is
    read. Wine's console draws the screen with escape sequences of its own
    (and the terminal may echo keys before wine's console takes them), so
    only the text is looked at, not its exact bytes."""

    CSI = re.compile(rb"\x1b\[[0-9;?]*([A-Za-z])")

    def screen_text(self, raw):
        def one(m):
            return b" " if m.group(1) == b"C" else b""
        return self.CSI.sub(one, raw).replace(b"\r", b"")

    @staticmethod
    def reap(pid, grace=10):
        """The program's wait status; killed if it has not ended by then."""
        end = time.time() + grace
        while time.time() < end:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                return st
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        return os.waitpid(pid, 0)[1]

    def run_console(self, args, keys, steps=None):
        """Runs on a terminal; sends keys once the first question shows, or
        else each step's keys once the screen text matches its pattern (the
        next step's pattern is looked for after it); no steps: types nothing."""
        steps = list([(rb"\?\s*$", keys)] if steps is None else steps)
        typing = bool(steps)
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.dir)
            os.execvp(k.program()[0], k.program() + args)
        raw, sent, seen = b"", False, 0
        try:
            end = time.time() + 60
            while time.time() < end:
                text = self.screen_text(raw)
                if steps and re.search(steps[0][0], text[seen:], re.S):
                    os.write(fd, steps.pop(0)[1])
                    sent, seen = True, len(text)
                chunk = console_output(fd, 4096)
                if chunk is None:
                    break
                raw += chunk
        finally:
            st = self.reap(pid)
            os.close(fd)
        self.assertTrue(sent or not typing, "no question on the console: " + repr(self.screen_text(raw)))
        return self.screen_text(raw), os.waitstatus_to_exitcode(st)

    def test_keys(self):
        orig = self.write({"a.adf": k.recording(0, 10, seed=1), "b.adf": k.recording(0, 10, seed=2),
                          "\u00e9.adf": k.recording(0, 10, seed=3)})
        # F1 is two codes, 0 and its scan code: the answers to a.adf and b.adf.
        text, status = self.run_console(["*.adf"], b"\x1bOPy")
        self.assertEqual(0, status)
        e = "\u00e9.adf".encode()  # printed as one character, not as its two bytes
        self.assertIn(k.question(e, 0).rstrip(), text)
        self.assertIn(k.converting_to(e, 0).rstrip(), text)
        self.assertNamed({"a.adf": orig["a.adf"], "b.adf": orig["b.adf"],
                          "\u00e9.adf": k.converted(orig["\u00e9.adf"])})

    def big(self, name, lenpnt):
        """A recording of zero words that takes a while to convert, and what
        a conversion makes of it (every word 2048), put together fast."""
        head = k.recording(0, lenpnt, words=0)
        with open(self.at(name), "wb") as f:
            f.write(head)
            f.truncate(k.SAMPLES_AT + 2 * lenpnt)
        done = head[:2] + struct.pack("<h", 2048) + head[4:] + b"\x00\x08" * lenpnt
        return k.get(self.at(name)), done

    def test_a_key_during_a_yes_run_asks_abort_and_is_not_echoed(self):
        """Wine's console takes its terminal at the program's first look at
        the input: a key typed during a conversion is neither echoed nor kept
        back until Enter, and "Abort?" comes before the next file. (Each file
        is a pattern of its own: the files of one pattern go in batches.)"""
        orig = self.write({"a.adf": k.recording(0, 10, seed=1), "c.adf": k.recording(0, 10, seed=3)})
        orig["b.adf"], b_done = self.big("b.adf", 24 << 20)
        text, status = self.run_console(["-y", "a.adf", "b.adf", "c.adf"], None,
                                        steps=[(rb"<b\.adf>", b"x"), (rb"Abort\?\s*$", b"y")])
        self.assertEqual(1, status, text[-300:])
        # Both converted toward offset binary: -2 goes on without converting them back.
        account = k.stopped(2, 0, 0, b"-2")
        self.assertTrue(squeezed(text).endswith(squeezed(k.ABORT + account)), text[-300:])
        self.assertNotIn(b"x", text.replace(b"ADF file", b"").replace(b"versa", b""))
        self.assertNamed({"a.adf": k.converted(orig["a.adf"]), "b.adf": b_done, "c.adf": orig["c.adf"]})

    def test_ctrl_c_during_a_conversion_shows_how_it_ended(self):
        """Ctrl-C past the middle of b.adf: b.adf is finished and its 100% is
        the last thing on the screen before the account; c.adf is not begun."""
        orig = self.write({"a.adf": k.recording(0, 10, seed=1), "c.adf": k.recording(0, 10, seed=3)})
        orig["b.adf"], b_done = self.big("b.adf", 24 << 20)
        text, status = self.run_console(["-y", "a.adf", "b.adf", "c.adf"], None, steps=[(rb"<b\.adf>.*(6\d|[7-9]\d)%", b"\x03")])
        self.assertEqual(INTERRUPTED, status)
        done = k.get(self.at("b.adf"))
        self.assertTrue(done in (orig["b.adf"], b_done), "b.adf is half-converted")
        last = b"100%" if done != orig["b.adf"] else k.left_unchanged(b"b.adf")
        account = k.stopped(2 if done != orig["b.adf"] else 1, 0, 0, b"-2")
        self.assertTrue(squeezed(text).endswith(squeezed(last + account)), text[-300:])
        self.assertNotIn(b"<c.adf>", text)
        self.assertNamed({"a.adf": k.converted(orig["a.adf"]), "c.adf": orig["c.adf"]})

    def test_the_output_ends_with_a_line_feed_on_the_console(self):
        """What does not end with a line feed gets one on the console (a
        pipe keeps the exact texts, as the shared suites check): the prompt
        after the program starts a line of its own."""
        self.write({"a.adf": k.recording(0, 10, seed=1)})
        cases = [  # arguments, the end of the screen's text, status
            (["-x", "a.adf"], b"\n\nfile.adf may be a wildcard\n", 1),
            (["--help"], b"--version show the banner only\n", 0),
            (["--version"], b"vice versa\n", 0),  # the banner ends with one: no second
            (["-y", "a.adf"], k.account(1, 0, 0), 0),
        ]
        for args, end, status in cases:
            with self.subTest(args=args):
                text, got = self.run_console(args, None, steps=[])
                self.assertEqual(status, got)
                self.assertTrue(text.endswith(end) and not text.endswith(b"\n\n"), text[-120:])

    def test_list_check_draws_each_histogram_on_the_console(self):
        """--list --check on the console: the block characters of each
        file's histogram (written as wide characters, shown by wine's
        console in UTF-8), "<" and ">" where words lie outside the
        coding's range; the account with the files at odds. Wine draws
        blanks as cursor moves, so the text is compared without blanks."""
        import check_test as C
        files = self.write({"a.adf": C.TABLE["twos-inside.adf"], "b.adf": C.TABLE["twos-flipped.adf"],
                           "c.adf": C.TABLE["twos-16-bit.adf"]})
        text, status = self.run_console(["--list", "--check", "*.adf"], None, steps=[])
        self.assertEqual(3, status)

        def bare(text):
            return re.sub(rb"\s", b"", text)
        shown = bare(text)
        for name in ("a.adf", "b.adf", "c.adf"):
            self.assertIn(bare(C.checked(name.encode(), files[name]) + C.drawn(files[name])), shown, name)
        self.assertIn("\u2588".encode(), shown)  # the full block, in UTF-8
        self.assertTrue(shown.endswith(bare(C.check_account(3, 0, 2))), shown[-200:])

    def test_a_long_batch_shows_its_status_line_on_the_console(self):
        """1,200 files, the run stopped for 2.5 s once it converts (it has
        been at work for more than a few seconds then): the console shows
        the status line below the texts while the run goes on, and it ends
        with the account, every file converted. Wine draws the console's rows
        as it likes: the line's text is looked for, not its bytes."""
        files = {"s%04d.adf" % i: k.recording(0, 100, seed=i & 0xFF) for i in range(1200)}
        for attempt in range(5):
            self.write(files)
            pid, fd = pty.fork()
            if pid == 0:
                os.chdir(self.dir)
                os.execvp(k.program()[0], k.program() + ["-y", "*.adf"])
            raw, caught, held = b"", False, False
            try:
                end = time.time() + 120
                while time.time() < end:
                    if not held and b"\nconverting <" in self.screen_text(raw):
                        os.kill(pid, signal.SIGSTOP)
                        time.sleep(2.5)
                        caught = any(k.get(self.at(n)) == d for n, d in files.items())
                        os.kill(pid, signal.SIGCONT)
                        held = True
                    chunk = console_output(fd, 65536)
                    if chunk is None:
                        break
                    raw += chunk
            finally:
                st = self.reap(pid)
                os.close(fd)
            text = self.screen_text(raw)
            self.assertEqual(0, os.waitstatus_to_exitcode(st), text[-300:])
            self.assertNamed({n: k.converted(d) for n, d in files.items()})
            self.assertTrue(squeezed(text).endswith(squeezed(k.account(1200, 0, 0))), text[-300:])
            if caught:
                break
        else:
            self.skipTest("every run got past its files before it was stopped")
        self.assertTrue(re.search(rb"\n\d+ of 1200 files, [\d.]+ [kM]B of [\d.]+ [kM]B", text), text[-300:])

    def test_ctrl_c_is_no_key(self):
        orig = self.write({"a.adf": k.recording(0, 10, seed=1), "b.adf": k.recording(0, 10, seed=2)})
        text, status = self.run_console(["*.adf"], b"\x03y")
        self.assertEqual(INTERRUPTED, status)
        self.assertNotIn(b"<b.adf>", text)
        self.assertNamed(orig)


if __name__ == "__main__":
    k.main()
