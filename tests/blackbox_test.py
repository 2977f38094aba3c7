"""Black-box tests of the built signflip: the command line, the patterns, the
per-file checks and their exit statuses, the conversion of header and sample
words, answers from pipes, files and /dev/null, closed standard descriptors,
and keys from a pseudo-terminal.

Every case runs the program named by SIGNFLIP_CMD in a directory of its own
and compares the whole output, the exit status and every byte of every file
afterwards. Cases that need a pseudo-terminal live in PtyTest; they and the
other POSIX-only cases (closed descriptors, FIFOs, links, mounts, signals)
are skipped when the command runs under wine.
"""
import os
import select
import signal
import stat
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import put  # noqa: E402


# ---- command line ---------------------------------------------------------

class SwitchTest(R.Scratch):
    A = K.recording(0, 100, seed=1)      # two's complement
    B = K.recording(2048, 300, seed=2)   # offset binary

    def files(self):
        return {"a.adf": self.A, "b.adf": self.B}

    def test_no_arguments_prints_the_usage(self):
        self.fresh(self.files())
        self.assertRun([], K.BANNER + K.USAGE, 1, self.files())

    def test_a_bad_switch_stops_the_run_with_the_usage(self):
        cases = [  # arguments, the switch reported
            (["-x", "a.adf"], b"-x"),
            (["-", "a.adf"], b"-"),
            (["-y", "-q", "*.adf"], b"-q"),
            (["--helpx", "a.adf"], b"--helpx"),
            (["---", "a.adf"], b"---"),
            (["-2", "-x", "-o", "a.adf"], b"-x"),   # before the conflict is seen
            (["-Z", "-y", "a.adf", "b.adf"], b"-Z"),
        ]
        for args, bad in cases:
            with self.subTest(args=args):
                self.fresh(self.files())
                self.assertRun(args, K.BANNER + K.invalid(bad), 1, self.files(), keys=b"yy")

    def test_o_with_2_is_refused_without_the_usage(self):
        for args in (["-o", "-2", "*.adf"], ["-2", "-o", "*.adf"], ["-O", "-y", "-2", "a.adf"],
                     ["-2", "-2", "-o", "b.adf"], ["-2", "-o", "-x", "a.adf"],
                     ["-y", "-2", "-o", "a.adf", "b.adf"],
                     # In one group of letters, as in two switches.
                     ["-o2", "a.adf"], ["-2O", "-y", "*.adf"], ["-y2", "-yo", "a.adf"], ["-2yo", "-x", "a.adf"],
                     # Before the switch out of place after the pattern.
                     ["-o", "-2", "a.adf", "-x"]):
            with self.subTest(args=args):
                self.fresh(self.files())
                self.assertRun(args, K.BANNER + K.CONFLICT, 1, self.files(), keys=b"yy")

    def test_a_group_of_switch_letters_sets_each_any_other_switch_counts_by_its_first(self):
        # Letters in either case. A switch of only the letters 2, o and y
        # sets each; any other argument keeps its second character alone.
        A, B = self.A, self.B
        conv_a, conv_b = K.converting(b"a.adf", A), K.converting(b"b.adf", B)
        to_offset = conv_a + K.already(b"b.adf", 2048)
        to_twos = K.already(b"a.adf", 0) + conv_b
        cases = [  # arguments, keys, output after the banner, files converted
            (["-O", "-y", "*.adf"], b"", to_twos, ["b.adf"]),
            (["-Yes", "-2", "*.adf"], b"", to_offset, ["a.adf"]),
            (["-yes", "*.adf"], b"", conv_a + conv_b, ["a.adf", "b.adf"]),
            (["-2nd", "-Y", "-y", "*.adf"], b"", to_offset, ["a.adf"]),
            (["-oo", "-o", "-y", "*.adf"], b"", to_twos, ["b.adf"]),
            (["-y2", "*.adf"], b"", to_offset, ["a.adf"]),
            (["-2y", "*.adf"], b"", to_offset, ["a.adf"]),
            (["-Y2", "*.adf"], b"", to_offset, ["a.adf"]),
            (["-oy", "*.adf"], b"", to_twos, ["b.adf"]),
            (["-yO", "*.adf"], b"", to_twos, ["b.adf"]),
            (["-yy2", "-2", "*.adf"], b"", to_offset, ["a.adf"]),
            # Not a group: the first letter alone, and the questions stay.
            (["-2x", "*.adf"], b"y", K.question(b"a.adf", 0) + conv_a + K.already(b"b.adf", 2048), ["a.adf"]),
            (["-odd.adf", "*.adf"], b"y", K.already(b"a.adf", 0) + K.question(b"b.adf", 2048) + conv_b, ["b.adf"]),
            (["-2y!", "*.adf"], b"y", K.question(b"a.adf", 0) + conv_a + K.already(b"b.adf", 2048), ["a.adf"]),
            (["-2xy", "*.adf"], b"y", K.question(b"a.adf", 0) + conv_a + K.already(b"b.adf", 2048), ["a.adf"]),
        ]
        for args, keys, out, done in cases:
            with self.subTest(args=args):
                self.fresh(self.files())
                self.assertRun(args, K.BANNER + out, 0, K.with_converted(self.files(), *done), keys=keys)

    def test_help_and_version_come_before_every_switch_and_the_first_wins(self):
        helpfile, versionfile = K.recording(0, 10, seed=3), K.recording(2048, 10, seed=4)
        files = {"a.adf": self.A, "--help": helpfile, "--version": versionfile}
        cases = [  # arguments, output, status, files converted
            (["--help"], K.BANNER + K.HELP, 0, []),
            (["--version"], K.BANNER, 0, []),
            (["--help", "--version"], K.BANNER + K.HELP, 0, []),
            (["--version", "--help"], K.BANNER, 0, []),
            (["-x", "--help", "a.adf"], K.BANNER + K.HELP, 0, []),
            (["-o", "-2", "--version", "a.adf"], K.BANNER, 0, []),
            (["-y", "a.adf", "--version"], K.BANNER, 0, []),
            (["-y", "a.adf", "--help"], K.BANNER + K.HELP, 0, []),
            (["a.adf", "-x", "--list", "--help"], K.BANNER + K.HELP, 0, []),
            (["-y", "--help", "--", "a.adf"], K.BANNER + K.HELP, 0, []),
            # After "--" they are patterns, here naming files.
            (["-y", "--", "--help"], K.BANNER + K.converting(b"--help", helpfile), 0, ["--help"]),
            (["-y", "--", "a.adf", "--version"],
             K.BANNER + K.converting(b"a.adf", self.A) + K.converting(b"--version", versionfile),
             0, ["a.adf", "--version"]),
        ]
        for args, out, status, done in cases:
            with self.subTest(args=args):
                self.fresh(files)
                self.assertRun(args, out, status, K.with_converted(files, *done))

    def test_switches_end_at_the_first_other_argument_or_a_double_dash(self):
        # Files named like switches show which arguments were read as patterns.
        A, Y, O = self.A, K.recording(0, 20, seed=5), K.recording(2048, 20, seed=6)
        files = {"a.adf": A, "-y": Y, "-o": O}
        conv = {n: K.converting(n.encode(), files[n]) for n in files}
        cases = [  # arguments, keys, output after the banner, files converted
            (["-y"], b"y", K.question(b"-y", 0) + conv["-y"], ["-y"]),
            (["-2", "-y"], b"y", K.question(b"-y", 0) + conv["-y"], ["-y"]),
            (["a.adf", "--", "-y"], b"", K.question(b"a.adf", 0) + K.question(b"-y", 0), []),
            (["a.adf", "--", "-y"], b"ny", K.question(b"a.adf", 0) + K.question(b"-y", 0) + conv["-y"],
             ["-y"]),
            (["-y", "x", "--", "-o", "a.adf"], b"", K.no_match(b"x") + conv["-o"] + conv["a.adf"],
             ["-o", "a.adf"]),
            (["-y", "--", "-o", "a.adf"], b"", conv["-o"] + conv["a.adf"], ["-o", "a.adf"]),
            (["-y", "--", "a.adf", "-o"], b"", conv["a.adf"] + conv["-o"], ["-o", "a.adf"]),
            (["-y", "a.adf", "--", "--", "-o"], b"", conv["a.adf"] + K.no_match(b"--") + conv["-o"],
             ["-o", "a.adf"]),
            (["--", "-y", "a.adf"], b"", K.question(b"-y", 0) + K.question(b"a.adf", 0), []),
            (["-y", "--", "--", "a.adf"], b"", K.no_match(b"--") + conv["a.adf"], ["a.adf"]),
            (["-o", "--", "-x"], b"", K.no_match(b"-x"), []),
            (["-y", "-x*"], b"", K.no_match(b"-x*"), []),
        ]
        for args, keys, out, done in cases:
            with self.subTest(args=args, keys=keys):
                self.fresh(files)
                status = 2 if b"no file matches" in out else 0
                self.assertRun(args, K.BANNER + out, status, K.with_converted(files, *done), keys=keys)

    def test_a_switch_after_a_pattern_refuses_the_whole_command_line(self):
        # Files named like the switches, and keys that would answer yes: a
        # switch taken as a pattern, or a pattern converted before the
        # refusal, would show in the files.
        A, Y, O = self.A, K.recording(0, 20, seed=5), K.recording(2048, 20, seed=6)
        files = {"a.adf": A, "b.adf": self.B, "-y": Y, "-o": O, "--list": Y, "-odd.adf": O}
        cases = [  # arguments, the argument named
            (["-y", "*.adf", "--list", "--jobs=2"], b"--list"),
            (["-y", "a.adf", "-o"], b"-o"),
            (["*.adf", "-y"], b"-y"),
            (["a.adf", "-y"], b"-y"),
            (["-2", "*.adf", "--log=x.log"], b"--log=x.log"),
            (["-y", "x", "-o", "a.adf"], b"-o"),
            (["-y", "a.adf", "b.adf", "--shard=1/2"], b"--shard=1/2"),
            (["--list", "a.adf", "-2"], b"-2"),
            (["-y", "a.adf", "-o2"], b"-o2"),
            (["-y", "a.adf", "-x"], b"-x"),
            (["-y", "a.adf", "--jobs=0"], b"--jobs=0"),
            (["-y", "a.adf", "-"], b"-"),
            (["-y", "a.adf", "-odd.adf", "--", "b.adf"], b"-odd.adf"),
            (["-x", "a.adf", "-y"], b"-x"),  # the first bad one, left to right
        ]
        for args, bad in cases:
            with self.subTest(args=args):
                self.fresh(files)
                self.assertRun(args, K.BANNER + K.invalid(bad), 1, files, keys=b"yyyyyy")
        if not R.UNDER_WINE:  # control characters in an argument
            self.fresh(files)
            self.assertRun(["-y", "a.adf", "-\x01"], K.BANNER + K.invalid(b"-\\x01"), 1, files)
        # After a "--" a name may begin with "-"; "./" serves as well.
        conv = {n: K.converting(n.encode(), files[n]) for n in files}
        for args in (["-y", "--", "*.adf", "-odd.adf"], ["-y", "*.adf", "./-odd.adf"]):
            with self.subTest(args=args):
                self.fresh(files)
                seen = K.seen(args[-1].encode())
                self.assertRun(args, K.BANNER + conv["-odd.adf"] + conv["a.adf"] + conv["b.adf"] + seen, 0,
                               K.with_converted(files, "-odd.adf", "a.adf", "b.adf"))


# ---- patterns -------------------------------------------------------------

class PatternTest(R.Scratch):
    RECORDINGS = ["a.adf", "b.adf", "c.adf", "sub/d.adf", "sub/e.adf", "a1.adf", "a10.adf", "a2.adf"]

    def files(self):
        f = {n: K.recording(2048 * (i % 2), 40 + i, seed=i) for i, n in enumerate(self.RECORDINGS)}
        f["notes.txt"] = b"not a recording"
        return f

    def test_patterns_in_the_order_given_matches_sorted_within_each(self):
        # Each item is a recording converted, or the bytes said in its place.
        cases = [
            (["-y", "c.adf", "a.adf", "b.adf"], ["c.adf", "a.adf", "b.adf"]),
            (["-y", "sub/*.adf", "?.adf"], ["sub/d.adf", "sub/e.adf", "a.adf", "b.adf", "c.adf"]),
            (["-y", "a*.adf"], ["a.adf", "a1.adf", "a10.adf", "a2.adf"]),
            (["-y", "b.adf", "nothing*", "sub/?.ADF"],
             ["b.adf", K.no_match(b"nothing*"), "sub/d.adf", "sub/e.adf"]),
            (["-y", "--", "c.adf", "sub/e.adf", "a?.adf"],
             ["c.adf", "sub/e.adf", "a1.adf", "a2.adf"]),
        ]
        for args, order in cases:
            with self.subTest(args=args):
                files = self.files()
                self.fresh(files)
                names = [n for n in order if isinstance(n, str)]
                out = K.BANNER + b"".join(n if isinstance(n, bytes) else K.converting(n.encode(), files[n])
                                          for n in order)
                status = 2 if len(names) < len(order) else 0
                self.assertRun(args, out, status, K.with_converted(files, *names))

    def test_a_pattern_that_reaches_nothing_says_so(self):
        cases = [  # arguments, what is said after the banner
            (["none.adf"], K.no_match(b"none.adf")),
            (["-y", "*.xyz"], K.no_match(b"*.xyz")),
            (["-y", "nothing/*.adf"], K.no_match(b"nothing/*.adf")),
            (["-2", "-y", "a.adf/*.adf"], K.no_match(b"a.adf/*.adf")),   # a file on the way
            (["-y", "s*/"], K.no_match(b"s*/")),
            (["-y"], K.no_match(b"-y")),
            # Existing entries named exactly are themselves, never patterns.
            (["-y", "sub"], K.cannot_open(b"sub")),
            (["-y", "sub/"], K.cannot_open(b"sub/")),
            (["-y", "dir.adf"], K.cannot_open(b"dir.adf")),
            (["-y", "s*b"], K.cannot_open(b"s*b")),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                files = self.files()
                self.fresh(files)
                os.mkdir(self.at("dir.adf"))   # a directory is no recording
                if R.UNDER_WINE and (args[-1] == "s*b" or args[-1].endswith("/")):
                    continue  # no name holds '*' there, and "sub/" is not a name
                os.mkdir(self.at("s*b"))
                self.assertRun(args, K.BANNER + said, 2, files, keys=b"yyyy")

    def test_directories_among_the_matches_are_passed_over(self):
        files = {"b.adf": K.recording(0, 30)}
        self.fresh(files)
        os.mkdir(self.at("a.adf"))
        os.mkdir(self.at("c.adf"))
        self.assertRun(["-y", "*.adf", "c.adf"],
                       K.BANNER + K.converting(b"b.adf", files["b.adf"]) + K.cannot_open(b"c.adf"),
                       2, K.with_converted(files, "b.adf"))


@R.posix_only("FIFOs and symbolic links")
class FileKindTest(R.Scratch):
    def test_only_regular_files_and_links_to_them_are_recordings(self):
        rec = K.recording(0, 500)
        cases = [  # how a.adf is made, whether it reaches the recording r.dat
            ("fifo", lambda p: os.mkfifo(p), False),
            ("link to a recording", lambda p: os.symlink("r.dat", p), True),
            ("dangling link", lambda p: os.symlink("gone.dat", p), False),
            ("link to a directory", lambda p: os.symlink("sub", p), False),
            ("link to a fifo", lambda p: (os.mkfifo(self.at("f")), os.symlink("f", p)), False),
        ]
        for what, make, found in cases:
            # Named exactly it is that entry alone, which cannot be opened;
            # a wildcard passes it over, and then matches nothing.
            for pattern, missed in (("a.adf", K.cannot_open(b"a.adf")), ("*.adf", K.no_match(b"*.adf"))):
                with self.subTest(what, pattern=pattern):
                    self.fresh({"r.dat": rec, "sub/x": b""})
                    make(self.at("a.adf"))
                    out = K.BANNER + (K.converting(b"a.adf", rec) if found else missed)
                    after = {"r.dat": K.converted(rec) if found else rec, "sub/x": b""}
                    self.assertRun(["-y", pattern], out, 0 if found else 2, after, timeout=20)


# ---- the checks of each file ----------------------------------------------

class FileCheckTest(R.Scratch):
    def test_each_check_its_message_and_exit_status(self):
        rec = K.recording
        cases = [  # what, file bytes, switches, output after the banner (None: converted), status
            ("empty", b"", [], K.read_error, 2),
            ("50 bytes", rec(0, 0)[:50], [], K.read_error, 2),
            ("97 bytes", rec(0, 0)[:97], [], K.read_error, 2),
            ("98 bytes, no samples", K.header(0, 0), [], None, 0),
            ("98 bytes, negative length", K.header(2048, -7), [], K.negative, 2),
            ("length -1", rec(0, -1, words=0), [], K.negative, 2),
            ("length -8192, samples after", rec(2048, -8192, words=100, tail=b"\x01\x02\x03"), [], K.negative, 2),
            ("length -2^31", rec(0, -0x80000000, words=10), [], K.negative, 2),
            ("already, negative length", rec(0, -5, words=10), ["-o"], lambda p: K.already(p, 0), 0),
            ("negative length and short", rec(2048, -5), [], K.negative, 2),
            ("packed P", rec(0, 10, bpack=b"P"), [], K.packed, 0),
            ("packed n", rec(0, 10, bpack=b"n"), [], K.packed, 0),
            ("packed NUL", rec(2048, 10, bpack=b"\x00"), ["-o"], K.packed, 0),
            ("packed 0xCE", rec(0, 10, bpack=b"\xce"), [], K.packed, 0),
            ("coding 1", rec(1, 10), [], lambda p: K.unknown(p, 1), 0),
            ("coding -2048", rec(-2048, 10), ["-2"], lambda p: K.unknown(p, -2048), 0),
            ("coding -1", rec(-1, 10), ["-o"], lambda p: K.unknown(p, -1), 0),
            ("coding 2049", rec(2049, 10), [], lambda p: K.unknown(p, 2049), 0),
            ("coding -32768", rec(-32768, 10), [], lambda p: K.unknown(p, -32768), 0),
            ("coding 8, 2048 byte-swapped", rec(0x0008, 10), [], lambda p: K.unknown(p, 8), 0),
            ("already 2s complement", rec(0, 10), ["-o"], lambda p: K.already(p, 0), 0),
            ("already offset binary", rec(2048, 10), ["-2"], lambda p: K.already(p, 2048), 0),
            ("-o, offset binary", rec(2048, 10), ["-o"], None, 0),
            ("-2, 2s complement", rec(0, 10), ["-2"], None, 0),
            ("one word short", rec(0, 100, words=99), [], K.shorter, 2),
            ("one byte short", rec(0, 100, words=99, tail=b"\x11"), [], K.shorter, 2),
            ("header only, one word", K.header(2048, 1), [], K.shorter, 2),
            ("2^31-1 words", rec(0, 0x7FFFFFFF, words=10), [], K.shorter, 2),
            ("exactly long enough", rec(0, 100), [], None, 0),
            # The first check that fails is the one reported.
            ("packed, unknown coding", rec(7, 10, bpack=b"P"), [], K.packed, 0),
            ("packed and short", rec(0, 1000, words=5, bpack=b"P"), [], K.packed, 0),
            ("unknown coding and short", rec(7, 1000, words=5), [], lambda p: K.unknown(p, 7), 0),
            ("already and short", rec(0, 1000, words=5), ["-o"], lambda p: K.already(p, 0), 0),
        ]
        for what, data, switches, message, status in cases:
            with self.subTest(what):
                self.fresh({"f.adf": data})
                if message is None:
                    out, after = K.converting(b"f.adf", data), K.converted(data)
                else:
                    out, after = message(b"f.adf"), data
                self.assertRun(switches + ["-y", "f.adf"], K.BANNER + out, status, {"f.adf": after})

    def test_a_failed_file_does_not_stop_the_run_and_the_status_tells(self):
        files = {"a.adf": b"ADF", "b.adf": K.recording(0, 9000, seed=3),
                 "c.adf": K.recording(2048, 50, words=49), "d.adf": K.recording(0, 5, bpack=b"x"),
                 "e.adf": K.recording(2048, 3, seed=4)}
        out = (K.BANNER + K.read_error(b"a.adf") + K.converting(b"b.adf", files["b.adf"])
               + K.shorter(b"c.adf") + K.packed(b"d.adf") + K.converting(b"e.adf", files["e.adf"]))
        self.fresh(files)
        self.assertRun(["-y", "*.adf"], out, 2, K.with_converted(files, "b.adf", "e.adf"))

    def test_files_refused_by_their_header_are_not_asked_about(self):
        files = {"a.adf": K.recording(0, 40, words=39), "b.adf": K.recording(0, 40, bpack=b"n"),
                 "c.adf": K.recording(0, 40, seed=2), "d.adf": K.recording(2048, 40, seed=3)}
        cases = [  # switches, keys, output after the banner, files converted, status
            ([], b"yn", K.shorter(b"a.adf") + K.packed(b"b.adf") + K.question(b"c.adf", 0)
             + K.converting(b"c.adf", files["c.adf"]) + K.question(b"d.adf", 2048), ["c.adf"], 2),
            (["-2"], b"y", K.shorter(b"a.adf") + K.packed(b"b.adf") + K.question(b"c.adf", 0)
             + K.converting(b"c.adf", files["c.adf"]) + K.already(b"d.adf", 2048), ["c.adf"], 2),
            # The abort offer, too, comes only at a file that passed its checks.
            (["-y"], b"xy", K.shorter(b"a.adf") + K.packed(b"b.adf") + K.ABORT, [], 1),
        ]
        for switches, keys, out, done, status in cases:
            with self.subTest(switches=switches, keys=keys):
                self.fresh(files)
                self.assertRun(switches + ["*.adf"], K.BANNER + out, status,
                               K.with_converted(files, *done), keys=keys)


@R.posix_only("a read-only mount, or another user")
class ReadOnlyTest(R.Scratch):
    """A recording that cannot be opened for writing, even by root."""

    def read_only_dir(self, files):
        """Puts files into ro/, which the program cannot write; returns the
        command that runs the program and whether it runs as another user."""
        ro = self.at("ro")
        os.mkdir(ro)
        if os.geteuid() != 0:  # an ordinary user cannot write a mode 0444 file
            for n, data in files.items():
                put(os.path.join(ro, n), data)
                os.chmod(os.path.join(ro, n), 0o444)
            return K.program(), False
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", ro],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mount.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", ro])
            for n, data in files.items():
                put(os.path.join(ro, n), data)
            subprocess.run(["mount", "-o", "remount,ro", ro], check=True)
            return K.program(), False
        # No mounting here (a container): run the program as nobody instead.
        if not R.SETPRIV or not R.DIRECT:
            self.skipTest("root cannot mount a tmpfs here (%s), and %s"
                          % (mount.stdout.decode(errors="replace").strip(),
                             "setpriv is missing" if not R.SETPRIV
                             else "the program runs through a runner, not as nobody"))
        for n, data in files.items():
            put(os.path.join(ro, n), data)
            os.chmod(os.path.join(ro, n), 0o444)
        os.chmod(self.dir, 0o777)
        os.chmod(ro, 0o755)
        cmd = self.program_as()
        probe = subprocess.run(cmd + ["--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            self.skipTest("cannot mount a tmpfs, nor run the program as nobody")
        return cmd, True

    def test_a_read_only_recording_cannot_be_opened_and_the_run_goes_on(self):
        r, w = K.recording(0, 100, seed=1), K.recording(2048, 9000, seed=2)
        cmd, as_nobody = self.read_only_dir({"r.adf": r})
        put(self.at("w.adf"), w)
        if as_nobody:
            os.chmod(self.at("w.adf"), 0o666)
        for args in (["-y", "ro/*.adf", "w.adf"], ["ro/r.adf", "w.adf"]):
            with self.subTest(args=args):
                put(self.at("w.adf"), w)
                fd = R.keys_in_pipe(b"" if "-y" in args else b"y")
                try:
                    p = subprocess.run(cmd + args, cwd=self.dir, stdin=fd,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                finally:
                    os.close(fd)
                asked = K.question(b"w.adf", 2048) if "-y" not in args else b""
                self.assertEqual(K.BANNER + K.cannot_open(b"ro/r.adf") + asked
                                 + K.converting(b"w.adf", w), p.stdout)
                self.assertEqual(2, p.returncode)
                self.assertFiles({"ro/r.adf": r, "w.adf": K.converted(w)})

    @R.posix_only("root under wine writes a file with the read-only attribute")
    def test_a_file_with_no_write_bit_is_refused_whoever_runs(self):
        # A lab marks a protected original 0444: root, who could write it,
        # refuses it too, as Windows refuses a read-only file.
        a = K.recording(0, 100, seed=1)
        modes = {"r400.adf": 0o400, "r444.adf": 0o444, "r555.adf": 0o555}
        files = dict({n: K.recording(2048 * (m & 1), 50, seed=m & 0xFF) for n, m in modes.items()}, **{"a.adf": a})
        refused = b"".join(K.cannot_open(n.encode()) for n in sorted(modes))
        cases = [  # arguments, keys, output after the banner, files converted
            (["-y", "*.adf"], b"", K.converting(b"a.adf", a) + refused, ["a.adf"]),
            (["-y", "--jobs=1", "*.adf"], b"", K.converting(b"a.adf", a) + refused, ["a.adf"]),
            (["r444.adf", "a.adf"], b"yy", K.cannot_open(b"r444.adf") + K.question(b"a.adf", 0)
             + K.converting(b"a.adf", a), ["a.adf"]),
            (["--list", "*.adf"], b"", K.listed(b"a.adf", 0, 100) + refused, []),
        ]
        for args, keys, out, done in cases:
            with self.subTest(args=args):
                self.fresh(files)
                for n, m in modes.items():
                    os.chmod(self.at(n), m)
                self.assertRun(args, K.BANNER + out, 2, K.with_converted(files, *done), keys=keys)
                self.assertEqual(modes, {n: stat.S_IMODE(os.stat(self.at(n)).st_mode) for n in modes})


# ---- the conversion -------------------------------------------------------

class ConversionTest(R.Scratch):
    def test_block_counts_and_progress_figures(self):
        cases = [  # lenpnt, words in the file, bytes after them, progress figures
            (0, 0, b"", b"\r100%"),
            (0, 300, b"", b"\r100%"),
            (1, 1, b"", b"\r0%\r100%"),
            (50, 50, b"", b"\r0%\r100%"),
            (99, 99, b"\xff", b"\r0%\r100%"),
            (100, 100, b"", b"\r0%\r100%"),
            (50, 60, b"tail", b"\r0%\r100%"),
            (8192, 8192, b"", b"\r0%\r100%"),
            (8193, 8193, b"", b"\r0%\r99%\r100%"),
            (16484, 16484, b"", b"\r0%\r49%\r99%\r100%"),
            (16484, 16484, b"\x00" * 1001, b"\r0%\r49%\r99%\r100%"),
            (3 * 8192, 3 * 8192, b"", b"\r0%\r33%\r66%\r100%"),
        ]
        for lenpnt, words, tail, figures in cases:
            for ictln in (0, 2048):
                with self.subTest(lenpnt=lenpnt, words=words, tail=len(tail), ictln=ictln):
                    data = K.recording(ictln, lenpnt, words=words, tail=tail, seed=lenpnt & 0xFF)
                    self.fresh({"r.adf": data})
                    out = K.BANNER + K.converting_to(b"r.adf", ictln) + figures
                    self.assertRun(["-y", "r.adf"], out, 0, {"r.adf": K.converted(data)})

    def test_every_word_moves_by_2048_with_wrap_around_and_nothing_else_changes(self):
        words = [0x0000, 0x0001, 0x07FF, 0x0800, 0x7FFF, 0x8000, 0xF7FF, 0xF800, 0xFFFF]
        plus = [0x0800, 0x0801, 0x0FFF, 0x1000, 0x87FF, 0x8800, 0xFFFF, 0x0000, 0x07FF]
        minus = [0xF800, 0xF801, 0xFFFF, 0x0000, 0x77FF, 0x7800, 0xEFFF, 0xF000, 0xF7FF]
        head = bytes(range(1, 99))                   # every header byte distinct
        rest = bytes((i * 7 + 5) & 0xFF for i in range(98, 512))
        tail = b"\x34\x12\x00"                       # bytes after the samples, odd count

        def file(ictln, ws):
            h = bytearray(head)
            h[1:2], h[2:4], h[16:20] = b"N", struct.pack("<h", ictln), struct.pack("<i", len(ws))
            return bytes(h) + rest + struct.pack("<%dH" % len(ws), *ws) + tail

        for switch, before, after in ((["-2"], file(0, words), file(2048, plus)),
                                      (["-o"], file(2048, words), file(0, minus))):
            with self.subTest(switch=switch):
                self.fresh({"w.adf": before})
                out = K.BANNER + K.converting_to(b"w.adf", K.coding_of(before)) + b"\r0%\r100%"
                self.assertRun(switch + ["-y", "w.adf"], out, 0, {"w.adf": after})

    def test_converting_there_and_back_restores_every_byte(self):
        data = K.recording(0, 20000, tail=b"end", seed=9)
        self.fresh({"a.adf": data})
        once = K.converted(data)
        self.assertRun(["-2", "-y", "a.adf"], K.BANNER + K.converting(b"a.adf", data), 0,
                       {"a.adf": once})
        self.assertRun(["-2", "-y", "a.adf"], K.BANNER + K.already(b"a.adf", 2048), 0,
                       {"a.adf": once})
        self.assertRun(["-o", "-y", "a.adf"], K.BANNER + K.converting(b"a.adf", once), 0,
                       {"a.adf": data})

    def test_a_recording_of_many_chunks(self):
        lenpnt = 2 * 64 * K.BLOCK + 100   # over two 1 MiB chunks
        data = K.recording(2048, lenpnt, tail=b"\x99" * 7, seed=11)
        figures = b"".join(b"\r%d%%" % (k * K.BLOCK * 100 // lenpnt) for k in range(129))
        self.fresh({"big.adf": data})
        self.assertRun(["-y", "big.adf"],
                       K.BANNER + K.converting_to(b"big.adf", 2048) + figures
                       + b"\r100%", 0, {"big.adf": K.converted(data)})


# ---- answers when standard input is no terminal ----------------------------

class AnswerTest(R.Scratch):
    A = K.recording(0, 100, seed=1)
    B = K.recording(2048, 50, seed=2)

    def test_answers_and_abort_keys_from_a_pipe_or_a_file(self):
        files = {"a.adf": self.A, "b.adf": self.B}
        qa, qb = K.question(b"a.adf", 0), K.question(b"b.adf", 2048)
        ca, cb = K.converting(b"a.adf", self.A), K.converting(b"b.adf", self.B)
        cases = [  # switches, keys (None: /dev/null), output after the banner, converted, status
            ([], None, qa + qb, [], 0),
            ([], b"", qa + qb, [], 0),
            ([], b"y", qa + ca + qb, ["a.adf"], 0),
            ([], b"Y", qa + ca + qb, ["a.adf"], 0),
            ([], b"n", qa + qb, [], 0),
            ([], b"ny", qa + qb + cb, ["b.adf"], 0),
            ([], b"yY", qa + ca + qb + cb, ["a.adf", "b.adf"], 0),
            # One answer per line: its line break (LF or CR LF) goes with it.
            ([], b"y\ny", qa + ca + qb + cb, ["a.adf", "b.adf"], 0),
            ([], b"y\r\ny\r\n", qa + ca + qb + cb, ["a.adf", "b.adf"], 0),
            ([], b"y\n" * 50, qa + ca + qb + cb, ["a.adf", "b.adf"], 0),   # as from `yes`
            ([], b"n\ny\n", qa + qb + cb, ["b.adf"], 0),
            ([], b"\ny", qa + qb + cb, ["b.adf"], 0),         # an empty line is a no
            ([], b"\r\ny", qa + qb + cb, ["b.adf"], 0),
            ([], b"y\n\ny", qa + ca + qb, ["a.adf"], 0),
            ([], b"y\n\r\ny", qa + ca + qb, ["a.adf"], 0),
            ([], b"y\rY", qa + ca + qb, ["a.adf"], 0),        # a CR alone is a key of its own
            ([], b"y\r\rY", qa + ca + qb, ["a.adf"], 0),
            ([], b"\x00y", qa + qb + cb, ["b.adf"], 0),
            (["-y"], None, ca + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"", ca + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"xy", K.ABORT, [], 1),
            (["-y"], b"xY", K.ABORT, [], 1),
            (["-y"], b"yy", K.ABORT, [], 1),               # the first key is thrown away
            (["-y"], b"xn", K.ABORT + ca + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"x", K.ABORT + ca + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"y", K.ABORT + ca + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"xnxy", K.ABORT + ca + K.ABORT, ["a.adf"], 1),
            (["-y"], b"xnxn", K.ABORT + ca + K.ABORT + cb, ["a.adf", "b.adf"], 0),
            # The key thrown away is no answer: its line break answers "Abort?".
            (["-y"], b"y\n" * 50, K.ABORT + ca + K.ABORT + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"y\r\n" * 50, K.ABORT + ca + K.ABORT + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"x\nxy\n", K.ABORT + ca + K.ABORT, ["a.adf"], 1),
            (["-y"], b"xn\nxy\n", K.ABORT + ca + K.ABORT, ["a.adf"], 1),
            (["-y"], b"xn\r\nxn\r\n", K.ABORT + ca + K.ABORT + cb, ["a.adf", "b.adf"], 0),
            (["-y"], b"xy\n", K.ABORT, [], 1),
        ]
        for switches, keys, out, done, status in cases:
            for via in ("pipe", "file"):
                if keys is None and via == "file":
                    continue
                with self.subTest(switches=switches, keys=keys, via=via):
                    self.fresh(files)
                    if keys is None:
                        got, rc = self.signflip(switches + ["*.adf"])
                    elif via == "pipe":
                        got, rc = self.signflip(switches + ["*.adf"], keys=keys)
                    else:
                        put(self.at("keys"), keys)
                        with open(self.at("keys"), "rb") as f:
                            got, rc = self.signflip(switches + ["*.adf"], stdin=f)
                    self.assertEqual(K.BANNER + out, got)
                    self.assertEqual(status, rc)
                    expected = K.with_converted(files, *done)
                    if via == "file":
                        expected["keys"] = keys
                    self.assertFiles(expected)


class PromptShownTest(R.Scratch):
    """A question and "Abort? " reach standard output (a pipe, or a file read
    back) before the program waits for the key, as with `signflip | tee log`."""

    A = K.recording(0, 100, seed=1)
    B = K.recording(2048, 50, seed=2)

    def test_the_prompt_is_out_before_a_key_is_read(self):
        files = {"a.adf": self.A, "b.adf": self.B}
        qa, qb = K.question(b"a.adf", 0), K.question(b"b.adf", 2048)
        ca, cb = K.converting(b"a.adf", self.A), K.converting(b"b.adf", self.B)
        cases = [  # switches, keys already waiting, then (shown, then typed) in turn,
                   # what follows the last, converted
            ([], b"", [(qa, b"y\n"), (ca + qb, b"n")], b"", ["a.adf"]),
            ([], b"", [(qa, b"n\r\n"), (qb, b"y")], cb, ["b.adf"]),
            (["-y"], b"x", [(K.ABORT, b"n\n")], ca + cb, ["a.adf", "b.adf"]),
        ]
        for switches, waiting, steps, rest, done in cases:
            for via in ("pipe", "file"):
                with self.subTest(switches=switches, steps=steps, via=via):
                    self.fresh(files)
                    self.check_prompts(switches + ["a.adf", "b.adf"], waiting, steps, via,
                                       K.BANNER + b"".join(shown for shown, _ in steps) + rest,
                                       K.with_converted(files, *done))

    def check_prompts(self, args, waiting, steps, via, out, files):
        keys, typed = os.pipe()
        os.write(typed, waiting)
        if via == "pipe":
            r, w = os.pipe()
        else:
            w = os.open(self.at("log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            r = os.open(self.at("log"), os.O_RDONLY)
        p = subprocess.Popen(K.program() + args, cwd=self.dir, stdin=keys, stdout=w,
                             stderr=subprocess.PIPE)
        os.close(w)
        os.close(keys)
        try:
            got = b""
            for i, (shown, key) in enumerate(steps):
                want = K.BANNER + b"".join(s for s, _ in steps[:i + 1])
                deadline = time.monotonic() + 20
                while len(got) < len(want) and time.monotonic() < deadline:
                    if via == "pipe" and select.select([r], [], [], 0.05)[0]:
                        got += os.read(r, 65536)
                    elif via == "file":
                        got += os.read(r, 65536)
                        time.sleep(0.01)
                self.assertEqual(want, got, "shown before the key")
                os.write(typed, key)
            os.close(typed)
            typed = None
            self.assertEqual(0, p.wait(timeout=60))
            while True:
                piece = os.read(r, 65536)
                if not piece:
                    break
                got += piece
        finally:
            if typed is not None:
                os.close(typed)
            os.close(r)
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
        self.assertEqual(out, got)
        if via == "file":
            files = dict(files, log=out)
        self.assertFiles(files)


@R.posix_only("/dev/full, and a pipe closed with SIGPIPE ignored")
class OutputFailureTest(R.Scratch):
    """A run whose output cannot be written still does its work, then says so
    on standard error and ends with 2 (1 stays 1)."""

    def test_a_failed_write_to_standard_output(self):
        a, b = K.recording(0, 100, seed=1), K.recording(2048, 9000, seed=2)
        files = {"a.adf": a, "b.adf": b, "bad.adf": b"ADF"}
        cases = [  # arguments, keys, status, converted
            (["-y", "a.adf", "b.adf"], b"", 2, ["a.adf", "b.adf"]),
            (["-y", "*.adf"], b"", 2, ["a.adf", "b.adf"]),        # a read error too
            (["a.adf", "b.adf"], b"yny", 2, ["a.adf"]),
            (["-y", "a.adf", "b.adf"], b"xy", 1, []),              # aborted
            (["--help"], b"", 2, []),
            (["--version"], b"", 2, []),
            ([], b"", 1, []),                                      # the usage
            (["-x", "a.adf"], b"", 1, []),
            (["-o", "-2", "a.adf"], b"", 1, []),
        ]
        for stdout in ("/dev/full", "closed pipe"):
            for args, keys, status, done in cases:
                with self.subTest(stdout=stdout, args=args, keys=keys):
                    self.fresh(files)
                    fd = R.keys_in_pipe(keys)
                    if stdout == "/dev/full":
                        out, start = os.open("/dev/full", os.O_WRONLY), R.default_signals
                    else:
                        r, out = os.pipe()
                        os.close(r)

                        def start():
                            R.default_signals()
                            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
                    try:
                        p = subprocess.run(K.program() + args, cwd=self.dir, stdin=fd, stdout=out,
                                           stderr=subprocess.PIPE, preexec_fn=start, timeout=60)
                    finally:
                        os.close(fd)
                        os.close(out)
                    self.assertEqual(K.OUTPUT_FAILED, p.stderr)
                    self.assertEqual(status, p.returncode)
                    self.assertFiles(K.with_converted(files, *done))

    def test_no_text_on_standard_error_when_output_is_written(self):
        a = K.recording(0, 100, seed=1)
        for args in (["-y", "a.adf"], ["--help"], []):
            with self.subTest(args=args):
                self.fresh({"a.adf": a})
                p = subprocess.run(K.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(b"", p.stderr)


class YesTest(R.Scratch):
    """`yes | signflip`: an endless stream of "y" lines answers every question
    with yes; with -y, each thrown-away "y" leaves its line break to answer
    "Abort? " with no. The run starts once yes has written: a key is then
    waiting before the first file, however busy the machine (a -y run that
    looks before yes has written has no key to notice yet)."""

    def test_yes_piped_in(self):
        a, b, c = K.recording(0, 100, seed=1), K.recording(2048, 9000, seed=2), K.recording(0, 7, seed=3)
        files = {"a.adf": a, "b.adf": b, "c.adf": c}
        conv = [K.converting(n.encode(), files[n]) for n in sorted(files)]
        asked = [K.question(n.encode(), K.coding_of(files[n])) for n in sorted(files)]
        cases = [  # switches, what yes prints, output after the banner
            ([], b"y", b"".join(q + c for q, c in zip(asked, conv))),
            (["-y"], b"y", b"".join(K.ABORT + c for c in conv)),
            ([], b"n", b"".join(asked)),
        ]
        for switches, word, out in cases:
            with self.subTest(switches=switches, word=word):
                self.fresh(files)
                yes = subprocess.Popen(["yes", word], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(select.select([yes.stdout], [], [], 60)[0], "yes wrote nothing in 60 s")
                    got, rc = self.signflip(switches + ["*.adf"], stdin=yes.stdout)
                finally:
                    yes.stdout.close()
                    yes.kill()
                    yes.wait()
                self.assertEqual(K.BANNER + out, got)
                self.assertEqual(0, rc)
                self.assertFiles(files if word == b"n" else K.with_converted(files, *files))


@R.posix_only("closed descriptors")
class ClosedDescriptorTest(R.Scratch):
    """A descriptor closed at the start is never a recording or a journal.
    A closed standard output is a failed one: the run does its work, then
    says so on standard error (if that is open) and ends with 2 (1 stays 1)."""

    def test_closed_standard_descriptors_are_never_a_recording(self):
        a, b = K.recording(0, 300, seed=1), K.recording(2048, 9000, seed=2)
        files = {"a.adf": a, "b.adf": b}
        both = K.BANNER + K.converting(b"a.adf", a) + K.converting(b"b.adf", b)
        cases = [  # descriptors closed, switches, output (b"" when 1 is closed), status, converted
            ((0,), ["-y"], both, 0, ["a.adf", "b.adf"]),
            ((0,), [], K.BANNER + K.question(b"a.adf", 0) + K.question(b"b.adf", 2048), 0, []),
            ((1,), ["-y"], b"", 2, ["a.adf", "b.adf"]),
            ((1,), ["-x"], b"", 1, []),
            ((1,), ["--list"], b"", 2, []),
            ((2,), ["-y"], both, 0, ["a.adf", "b.adf"]),
            ((0, 2), ["-y"], both, 0, ["a.adf", "b.adf"]),
            ((0, 1), ["-y"], b"", 2, ["a.adf", "b.adf"]),
            ((1, 2), ["-y"], b"", 2, ["a.adf", "b.adf"]),
            ((0, 1, 2), ["-y"], b"", 2, ["a.adf", "b.adf"]),
            ((0, 1, 2), [], b"", 2, []),
        ]
        for closed, switches, out, status, done in cases:
            with self.subTest(closed=closed, switches=switches):
                self.fresh(files)

                def close_them(fds=closed):
                    R.default_signals()
                    for fd in fds:
                        os.close(fd)
                p = subprocess.run(K.program() + switches + ["a.adf", "b.adf"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=close_them, timeout=60)
                self.assertEqual(out, p.stdout)
                self.assertEqual(K.OUTPUT_FAILED if 1 in closed and 2 not in closed else b"", p.stderr)
                self.assertEqual(status, p.returncode, p.stderr)
                self.assertFiles(K.with_converted(files, *done))


# ---- keys from a terminal -------------------------------------------------

@unittest.skipIf(R.UNDER_WINE, "needs a POSIX pseudo-terminal")
class PtyTest(R.Scratch):
    A = K.recording(0, 100, seed=1)
    B = K.recording(2048, 8193, seed=2)
    C = K.recording(0, 30, seed=3)
    D = K.recording(2048, 0, seed=4)

    def files(self):
        return {"a.adf": self.A, "b.adf": self.B, "c.adf": self.C, "d.adf": self.D}

    def start(self, args, typed=b"", job=None):
        t = R.Terminal(self.dir, args, typed, job)
        self.addCleanup(t.close)
        return t

    def finish(self, t, out, status, files):
        got, rc = t.finish()
        self.assertEqual(R.on_terminal(out), got)
        self.assertEqual(status, rc)
        self.assertFiles(files)
        self.assertEqual(t.before, t.settings(), "terminal settings after the run")

    def test_output_on_a_terminal(self):
        files = self.files()
        self.fresh(files)
        t = self.start(["-y", "*.adf"])
        out = K.BANNER + b"".join(K.converting(n.encode(), files[n]) for n in sorted(files))
        self.finish(t, out + K.account(4, 0, 0), 0, K.with_converted(files, *files))

    def test_keys_typed_ahead_answer_the_questions_in_turn(self):
        files = self.files()
        qs = [K.question(n.encode(), K.coding_of(files[n])) for n in sorted(files)]
        cs = [K.converting(n.encode(), files[n]) for n in sorted(files)]
        cases = [  # keys typed before the start, files converted
            (b"ynnn", ["a.adf"]),
            (b"nYny", ["b.adf", "d.adf"]),
            (b"\x1b[Ay", ["d.adf"]),   # a cursor key is three answers
        ]
        for typed, done in cases:
            with self.subTest(typed=typed):
                self.fresh(files)
                t = self.start(["*.adf"], typed)
                out = K.BANNER + b"".join(q + (c if n in done else b"")
                                          for n, q, c in zip(sorted(files), qs, cs))
                out += K.account(len(done), len(files) - len(done), 0)  # the others declined
                self.finish(t, out, 0, K.with_converted(files, *done))

    def test_a_key_at_the_question_is_taken_at_once_without_echo(self):
        files = {"a.adf": self.A, "b.adf": self.B}
        for key, take in ((b"y", True), (b"Y", True), (b"n", False), (b"x", False),
                          (b"\r", False), (b"\x04", False)):
            with self.subTest(key=key):
                self.fresh(files)
                t = self.start(["a.adf", "b.adf"])
                asked = K.BANNER + K.question(b"a.adf", 0)
                self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
                lflag = t.settings()[3]
                self.assertEqual(0, lflag & (termios.ICANON | termios.ECHO), "keys one by one, unechoed")
                self.assertTrue(lflag & termios.ISIG, "Ctrl-C still interrupts")
                t.send(key)
                asked += (K.converting(b"a.adf", self.A) if take else b"") + K.question(b"b.adf", 2048)
                self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
                t.send(b"n")
                self.finish(t, asked + K.account(int(take), 2 - int(take), 0), 0,
                            K.with_converted(files, *(["a.adf"] if take else [])))

    def test_with_y_a_waiting_key_offers_an_abort(self):
        files = {"a.adf": self.A, "b.adf": self.B}
        ca, cb = K.converting(b"a.adf", self.A), K.converting(b"b.adf", self.B)
        done, stop = K.account(2, 0, 0), K.stopped(0, 0, 0)
        cases = [  # typed ahead, typed at "Abort? ", output after the banner, converted, status
            (b"x", b"y", K.ABORT + stop, [], 1),
            (b"x", b"Y", K.ABORT + stop, [], 1),
            (b"x", b"n", K.ABORT + ca + cb + done, ["a.adf", "b.adf"], 0),
            (b"x", b" ", K.ABORT + ca + cb + done, ["a.adf", "b.adf"], 0),
            (b"xy", None, K.ABORT + stop, [], 1),
            (b"yn", None, K.ABORT + ca + cb + done, ["a.adf", "b.adf"], 0),
        ]
        for typed, at_abort, out, done, status in cases:
            with self.subTest(typed=typed, at_abort=at_abort):
                self.fresh(files)
                t = self.start(["-y", "a.adf", "b.adf"], typed)
                if at_abort is not None:
                    shown = R.on_terminal(K.BANNER + K.ABORT)
                    self.assertEqual(shown, t.wait_for(len(shown)))
                    t.send(at_abort)
                self.finish(t, K.BANNER + out, status, K.with_converted(files, *done))

    def test_the_terminal_settings_come_back_after_an_error_exit(self):
        files = {"a.adf": self.A}
        # On a terminal the last line ends with a line feed (LineFeedTest).
        for args, out in (([], K.BANNER + K.USAGE + b"\n"), (["-2", "-o", "a.adf"], K.BANNER + K.CONFLICT + b"\n"),
                          (["-x", "a.adf"], K.BANNER + K.invalid(b"-x") + b"\n")):
            with self.subTest(args=args):
                self.fresh(files)
                self.finish(self.start(args), out, 1, files)

    def test_the_terminal_settings_come_back_when_a_signal_ends_the_run(self):
        files = {"a.adf": self.A}
        for how, sig in (("SIGTERM", signal.SIGTERM), ("Ctrl-C", signal.SIGINT),
                         ("SIGHUP", signal.SIGHUP)):
            with self.subTest(how):
                self.fresh(files)
                t = self.start(["a.adf"])
                asked = R.on_terminal(K.BANNER + K.question(b"a.adf", 0))
                self.assertEqual(asked, t.wait_for(len(asked)))
                if how == "Ctrl-C":
                    t.send(b"\x03")
                else:
                    t.proc.send_signal(sig)
                self.finish(t, K.BANNER + K.question(b"a.adf", 0) + K.stopped(0, 0, 0), -sig, files)

    def settle(self, t, done, timeout=5):
        """The terminal's settings once done(settings) holds, or at timeout."""
        deadline = time.monotonic() + timeout
        while not done(t.settings()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return t.settings()

    def test_ctrl_z_gives_the_terminal_back_until_the_job_goes_on(self):
        files = {"a.adf": self.A, "b.adf": self.B}
        self.fresh(files)
        t = self.start(["a.adf", "b.adf"], job="fg")
        asked = K.BANNER + K.question(b"a.adf", 0)
        self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
        job = t.foreground()
        t.send(b"\x1a")
        self.assertEqual(t.before, self.settle(t, lambda s: s == t.before),
                         "the terminal's own settings while stopped")
        with open("/proc/%d/stat" % job) as f:
            self.assertEqual("T", f.read().rsplit(")", 1)[1].split()[0], "stopped")
        os.killpg(job, signal.SIGCONT)
        lflag = self.settle(t, lambda s: not s[3] & termios.ICANON)[3]
        self.assertEqual(0, lflag & (termios.ICANON | termios.ECHO), "single keys again")
        t.send(b"y")
        asked += K.converting(b"a.adf", self.A) + K.question(b"b.adf", 2048)
        self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
        t.send(b"n")
        self.finish(t, asked + K.account(1, 1, 0), 0, K.with_converted(files, "a.adf"))

    def test_a_job_in_the_background_leaves_the_terminal_mode_alone(self):
        # Setting the mode from the background would stop the job (SIGTTOU).
        files = {"a.adf": self.A, "b.adf": self.B}
        self.fresh(files)
        out = K.BANNER + K.converting(b"a.adf", self.A) + K.converting(b"b.adf", self.B) + K.account(2, 0, 0)
        self.finish(self.start(["-y", "*.adf"], job="bg"), out, 0,
                    K.with_converted(files, "a.adf", "b.adf"))

    def test_ctrl_z_that_cannot_stop_the_program_leaves_its_mode(self):
        # The terminal's session leader has no job-control shell above it:
        # the kernel discards the stop, and the program goes on at once.
        files = {"a.adf": self.A}
        self.fresh(files)
        t = self.start(["a.adf"])
        asked = K.BANNER + K.question(b"a.adf", 0)
        self.assertEqual(R.on_terminal(asked), t.wait_for(len(R.on_terminal(asked))))
        t.send(b"\x1a")
        time.sleep(0.3)
        lflag = t.settings()[3]
        self.assertEqual(0, lflag & (termios.ICANON | termios.ECHO), "still single keys")
        t.send(b"y")
        done = asked + K.converting(b"a.adf", self.A)
        # The account may come in the same read: only what is there by then.
        shown = R.on_terminal(done)
        self.assertEqual(shown, t.wait_for(len(shown), timeout=3)[:len(shown)])
        self.finish(t, done + K.account(1, 0, 0), 0, K.with_converted(files, "a.adf"))



@unittest.skipIf(R.UNDER_WINE, "needs a POSIX pseudo-terminal")
class LineFeedTest(R.Scratch):
    """On a terminal, output whose last text does not end with a line feed
    gets one before the program ends, so that the shell's prompt starts a
    line of its own: on standard output and on standard error alike. A pipe
    or a file gets the texts exactly, without it."""

    A = K.recording(0, 100, seed=1)
    # arguments, standard output on a pipe, status, what follows it on a
    # terminal: the line feed, the account (which ends with one) or nothing
    CASES = [
        ([], K.BANNER + K.USAGE, 1, b"\n"),
        (["--help"], K.BANNER + K.HELP, 0, b"\n"),
        (["--version"], K.BANNER, 0, b""),
        (["-x", "a.adf"], K.BANNER + K.invalid(b"-x"), 1, b"\n"),
        (["-o", "-2", "a.adf"], K.BANNER + K.CONFLICT, 1, b"\n"),
        (["--shard=1/2", "a.adf"], K.BANNER + K.NEEDS_DIRECTION + K.USAGE, 1, b"\n"),
        (["--log=a.adf", "a.adf"], K.BANNER + K.cannot_open_log(b"a.adf"), 1, b"\n"),
        (["--undo=none.log"], K.BANNER + K.cannot_open_log(b"none.log"), 1, b"\n"),
        (["--undo=notes.log"], K.BANNER + K.not_a_log(b"notes.log"), 2, b"\n"),
        (["-y", "a.adf"], K.BANNER + K.converting(b"a.adf", A), 0, K.account(1, 0, 0)),
        (["-y", "-o", "a.adf"], K.BANNER + K.already(b"a.adf", 0), 0, K.account(0, 1, 0)),
        (["--list", "none*.adf"], K.BANNER + K.no_match(b"none*.adf"), 2, K.list_account(0, 1)),
    ]

    def test_a_line_feed_ends_the_output_on_a_terminal_only(self):
        files = {"a.adf": self.A, "notes.log": b"no log of signflip\n"}
        for args, piped, status, tail in self.CASES:
            with self.subTest(args=args, to="pipe"):
                self.fresh(files)
                self.assertEqual((piped, status), self.signflip(args))
            with self.subTest(args=args, to="terminal"):
                self.fresh(files)
                t = R.Terminal(self.dir, args)
                self.addCleanup(t.close)
                self.assertEqual((R.on_terminal(piped + tail), status), t.finish())

    def read_all(self, fd, timeout=30):
        data, deadline = b"", time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the other side is closed
                break
            if not chunk:
                break
            data += chunk
        return data

    def test_the_failure_on_standard_error_ends_with_a_line_feed_on_a_terminal(self):
        self.fresh({"a.adf": self.A})

        def close_output():
            R.default_signals()
            os.close(1)
        for args in (["-y", "a.adf"], ["--help"], []):
            for stdout in ("/dev/full", "closed"):
                for stderr in ("terminal", "pipe"):
                    with self.subTest(args=args, stdout=stdout, stderr=stderr):
                        out = os.open("/dev/full", os.O_WRONLY) if stdout == "/dev/full" else None
                        master, slave = os.openpty() if stderr == "terminal" else (None, None)
                        p = subprocess.Popen(K.program() + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=slave if slave is not None else subprocess.PIPE,
                                             preexec_fn=R.default_signals if out is not None else close_output)
                        if out is not None:
                            os.close(out)
                        if slave is not None:
                            os.close(slave)
                            err = self.read_all(master)
                            os.close(master)
                            p.wait(timeout=30)
                            self.assertEqual(R.on_terminal(K.OUTPUT_FAILED + b"\n"), err)
                        else:
                            err = p.communicate(timeout=30)[1]
                            self.assertEqual(K.OUTPUT_FAILED, err)
                        self.assertEqual(1 if args == [] else 2, p.returncode)


if __name__ == "__main__":
    K.main(verbosity=2)
