"""Black-box tests of what patterns reach: wildcards in folders, "**", exact
names of any kind, patterns that reach nothing, folders that cannot be
searched, links planted by another user, and names printed safely.

One fixture tree serves a table of patterns; every case compares the whole
output, the exit status and every file afterwards. Run with the program
named by SIGNFLIP_CMD; cases that need FIFOs, links, other users or names
that Windows cannot hold are skipped under wine.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import runkit as R  # noqa: E402

POSIX = R.POSIX
NOBODY = R.NOBODY


def cannot_search(folder):
    return b"\ncannot search <" + folder + b">"


def foreign(path):
    return K.said(path, b"is a link of another user, not followed")


class Tree(R.Scratch):
    """lab/ with nested folders, a dot-folder, and (not under wine) a folder
    whose name holds '*', a FIFO and a link back up, a loop for "**"."""

    RECORDINGS = ["lab/take1.adf", "lab/take2.adf", "lab/.dot.adf", "lab/run7/day1/a.adf",
                  "lab/run7/day1/B.ADF", "lab/run7/day2/c.adf", "lab/run7/.hidden/h.adf",
                  "lab/run7/day2/deep/d.adf"]

    def tree(self):
        files = {n: K.recording(2048 * (i % 2), 30 + i, seed=i + 1)
                 for i, n in enumerate(self.RECORDINGS)}
        files["lab/run7/notes.txt"] = b"not a recording"
        if POSIX:
            files["lab/take*.adf/x.adf"] = K.recording(0, 12, seed=20)
        self.fresh(files)
        if POSIX:
            os.mkfifo(self.at("lab/fifo.adf"))
            os.symlink("../../..", self.at("lab/run7/day2/deep/loop"))   # a loop for "**"
        return files

    def check(self, cases):
        """cases: pattern (or argument list), then items in order: a recording
        converted (or a pair: as shown, which file), or the bytes said in its
        place; the status is 2 when
        something is said, unless the case gives its own."""
        for args, items, *given in cases:
            args = [args] if isinstance(args, str) else args
            with self.subTest(args=args):
                files = self.tree()
                items = [(n, n) if isinstance(n, str) else n for n in items]
                names = [n[1] for n in items if isinstance(n, tuple)]
                out = K.BANNER + b"".join(
                    n if isinstance(n, bytes) else K.converting(n[0].encode(), files[n[1]]) for n in items)
                status = given[0] if given else 2 if len(names) < len(items) else 0
                self.assertRun(["-y"] + args, out, status, K.with_converted(files, *names), timeout=20)


class WildcardsInFolders(Tree):
    def test_every_component_may_hold_wildcards(self):
        cases = [
            ("lab/*.adf", ["lab/take1.adf", "lab/take2.adf"]),
            ("lab/run7/*/*.adf", ["lab/run7/day1/B.ADF", "lab/run7/day1/a.adf", "lab/run7/day2/c.adf"]),
            ("lab/r*/day?/A.ADF", ["lab/run7/day1/a.adf"]),
            ("lab/*/*/*/*.adf", ["lab/run7/day2/deep/d.adf"]),
            ("lab/run7/*/nothing.adf", [K.no_match(b"lab/run7/*/nothing.adf")]),
            ("lab/nothing/*.adf", [K.no_match(b"lab/nothing/*.adf")]),
            ("lab/*/day1/*.ADF", ["lab/run7/day1/B.ADF", "lab/run7/day1/a.adf"]),
            (["lab/*/day2/c.adf", "lab/run7/day?/c.adf"],   # a file reached twice
             ["lab/run7/day2/c.adf", K.seen(b"lab/run7/day2/c.adf")], 0),
            ("lab/run7/day1", [K.cannot_open(b"lab/run7/day1")]),   # a folder named exactly
        ]
        if POSIX:  # dot-names, a '*' in a name, a FIFO
            cases += [
                ("lab/run7/.*/*.adf", ["lab/run7/.hidden/h.adf"]),
                ("lab/.*", ["lab/.dot.adf"]),
                ("lab/take*.adf", [K.cannot_open(b"lab/take*.adf")]),
                ("lab/take*.adf/*", ["lab/take*.adf/x.adf"]),
                ("lab/fifo.adf", [K.cannot_open(b"lab/fifo.adf")]),
                # A single '*' follows the user's own link, where "**" did not.
                ("lab/run7/day2/deep/*/take1.adf", [("lab/run7/day2/deep/loop/take1.adf", "lab/take1.adf")]),
            ]
        self.check(cases)

    def test_double_star_spans_folders_but_no_dot_folder_and_no_link(self):
        every = ["lab/run7/day1/B.ADF", "lab/run7/day1/a.adf", "lab/run7/day2/c.adf",
                 "lab/run7/day2/deep/d.adf"]
        cases = [
            ("lab/**/*.adf", every[:3] + every[3:] + (["lab/take*.adf/x.adf"] if POSIX else [])
             + ["lab/take1.adf", "lab/take2.adf"]),
            ("**/c.adf", ["lab/run7/day2/c.adf"]),
            ("lab/**/day2/**/*.adf", ["lab/run7/day2/c.adf", "lab/run7/day2/deep/d.adf"]),
            ("lab/**/**/d.adf", ["lab/run7/day2/deep/d.adf"]),   # listed once
            ("lab/**/h.adf", [K.no_match(b"lab/**/h.adf")]),
        ]
        self.check(cases)

    @unittest.skipUnless(POSIX, "POSIX only: a shell loop over names the shell expanded")
    def test_a_folder_named_like_a_pattern_is_never_taken_as_one(self):
        files = self.tree()
        for arg in ("lab/take*.adf", "lab/take1.adf", "lab/take2.adf"):
            self.signflip(["-y", arg])
        self.assertFiles(K.with_converted(files, "lab/take1.adf", "lab/take2.adf"))


@unittest.skipUnless(POSIX, "POSIX only: unreadable folders and names too long")
class Unsearchable(Tree):
    def test_a_name_too_long_for_the_system(self):
        long = "x" * 300
        self.check([
            (long + "/*.adf", [cannot_search(long.encode())]),
            ("lab/" + long, [K.no_match(("lab/" + long).encode())]),
        ])

    def test_a_folder_the_user_may_not_list(self):
        if os.geteuid() != 0 or not shutil.which("setpriv") or len(K.program()) != 1:
            self.skipTest("needs root, setpriv and a native program to run as nobody")
        files = self.tree()
        for root, dirs, names in os.walk(self.dir):
            for n in dirs + names:
                p = os.path.join(root, n)
                if not os.path.islink(p):
                    os.chown(p, NOBODY, NOBODY)
        os.chmod(self.dir, 0o755)
        os.chmod(self.at("lab/run7/day1"), 0o000)
        self.addCleanup(os.chmod, self.at("lab/run7/day1"), 0o755)
        cases = [
            ("lab/run7/day1/*.adf", [cannot_search(b"lab/run7/day1")]),
            ("lab/run7/*/*.adf", [cannot_search(b"lab/run7/day1"), "lab/run7/day2/c.adf"]),
            ("lab/**/c.adf", [cannot_search(b"lab/run7/day1"), "lab/run7/day2/c.adf"]),
        ]
        command = self.program_as()
        for pattern, items in cases:
            with self.subTest(pattern=pattern):
                p = subprocess.run(command + ["-y", pattern], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
                out = K.BANNER + b"".join(
                    n if isinstance(n, bytes) else K.converting(n.encode(), files[n]) for n in items)
                self.assertEqual(out, p.stdout)
                self.assertEqual(2, p.returncode)
                files = K.with_converted(files, *[n for n in items if isinstance(n, str)])
        os.chmod(self.at("lab/run7/day1"), 0o755)
        self.assertFiles(files)


@unittest.skipUnless(POSIX and hasattr(os, "geteuid") and os.geteuid() == 0,
                     "links owned by another user need root")
class ForeignLinks(R.Scratch):
    """Root runs over lab/, a folder others may write to. home/only-copy.adf
    is somebody's file in a folder only they may enter."""

    def plant(self):
        files = {"home/only-copy.adf": K.recording(0, 40, seed=7), "lab/own.adf": K.recording(0, 20, seed=8),
                 "other/o.adf": K.recording(0, 25, seed=9)}
        self.fresh(files)
        os.chmod(self.at("lab"), 0o1777)
        os.chmod(self.at("home"), 0o700)
        os.chown(self.at("home"), NOBODY, NOBODY)
        os.chown(self.at("other"), NOBODY, NOBODY)
        links = {"lab/zz.adf": "../home/only-copy.adf",   # planted by nobody
                 "lab/mine.adf": "own.adf",                 # root's own
                 "lab/dir": "../home",                      # a folder link of nobody
                 "other/back.adf": "o.adf"}                 # nobody's, in nobody's folder
        for link, target in links.items():
            os.symlink(target, self.at(link))
        for link in ("lab/zz.adf", "lab/dir", "other/back.adf"):
            os.lchown(self.at(link), NOBODY, NOBODY)
        return files

    def test_a_link_of_another_user_met_through_a_wildcard_is_not_followed(self):
        files = self.plant()
        own, victim, o = files["lab/own.adf"], files["home/only-copy.adf"], files["other/o.adf"]
        cases = [  # arguments, what is said, status, files converted
            (["lab/*.adf"], K.converting(b"lab/mine.adf", own) + K.seen(b"lab/own.adf")
             + foreign(b"lab/zz.adf"), 2, ["lab/own.adf"]),
            (["lab/*/only-copy.adf"], foreign(b"lab/dir"), 2, []),
            (["lab/zz.adf"], K.converting(b"lab/zz.adf", victim), 0, ["home/only-copy.adf"]),  # exact
            (["other/*.adf"], K.converting(b"other/back.adf", o) + K.seen(b"other/o.adf"), 0,
             ["other/o.adf"]),   # the folder's owner's link
            (["lab/**/*.adf"], K.converting(b"lab/mine.adf", own) + K.seen(b"lab/own.adf")
             + foreign(b"lab/zz.adf"), 2, ["lab/own.adf"]),
        ]
        for args, said, status, done in cases:
            with self.subTest(args=args):
                files = self.plant()
                self.assertRun(["-y"] + args, K.BANNER + said, status, K.with_converted(files, *done))


class PrintedSafely(R.Scratch):
    def test_control_characters_and_bad_utf8_are_shown_escaped(self):
        cases = [  # name, as shown
            ("plain.adf", b"plain.adf"),
            ("m\u00e9sure \u65e5.adf", "m\u00e9sure \u65e5.adf".encode()),
            # Format characters that would show the name reversed, or hide
            # part of it, are escaped byte by byte; their neighbours are not.
            ("evil\u202efda.exe.adf", b"evil\\xE2\\x80\\xAEfda.exe.adf"),
            ("\u2066iso\u2069 \u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2067\u2068.adf",
             b"\\xE2\\x81\\xA6iso\\xE2\\x81\\xA9 \\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C\\xE2\\x80\\xAA"
             b"\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD\\xE2\\x81\\xA7\\xE2\\x81\\xA8.adf"),
            ("zwj\u200d\u202f\u2065.adf", "zwj\u200d\u202f\u2065.adf".encode()),  # neighbours of the ranges
        ]
        if POSIX:
            cases += [
                ("back\\slash.adf", b"back\\slash.adf"),
                (b"a\n<b> is already 2s complement\x1b]0;owned\x07\x1b[8m.adf",
                 b"a\\x0A<b> is already 2s complement\\x1B]0;owned\\x07\\x1B[8m.adf"),
                (b"del\x7f.adf", b"del\\x7F.adf"),
                (b"c1\xc2\x85.adf", b"c1\\xC2\\x85.adf"),
                (b"nbsp\xc2\xa0.adf", b"nbsp\xc2\xa0.adf"),
                (b"bad\xff\xc3.adf", b"bad\\xFF\\xC3.adf"),
                (b"over\xc0\xaf.adf", b"over\\xC0\\xAF.adf"),
                (b"surrogate\xed\xa0\x80.adf", b"surrogate\\xED\\xA0\\x80.adf"),
                (b"cut\xe6\x97.adf", b"cut\\xE6\\x97.adf"),
            ]
        rec = K.recording(0, 10)
        for name, shown in cases:
            with self.subTest(name=name):
                name = os.fsdecode(name) if isinstance(name, bytes) else name
                self.fresh({name: rec})
                self.assertRun(["-y", "*.adf"], K.BANNER + K.converting(shown, rec), 0,
                               {name: K.converted(rec)})

    @unittest.skipUnless(POSIX, "POSIX only: arguments that are not valid UTF-8")
    def test_a_pattern_is_shown_escaped_too(self):
        self.fresh()
        got, status = self.signflip(["-y", os.fsdecode(b"\x1b[8m*\xff.none")])
        self.assertEqual(K.BANNER + K.no_match(b"\\x1B[8m*\\xFF.none"), got)
        self.assertEqual(2, status)


if __name__ == "__main__":
    K.main()
