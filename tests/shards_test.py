"""Black-box tests of --jobs= and --shard=K/N: the switches and their bad
forms, which matches each shard takes (the hash computed here on its own,
so that the Linux and the Windows build are both held to the same
figures), runs of every shard at once over one tree, and --list with a
shard.

Run with the program named by SIGNFLIP_CMD (tests/wine_tests.sh runs it
under wine too, where a pattern typed with '\\' must give the same shards).
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import runkit as R  # noqa: E402


MASK = 0xFFFFFFFFFFFFFFFF


def path_hash(data):
    """The hash the manual gives for --shard: FNV-1a over the bytes, 64
    bits, then mixed."""
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & MASK
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & MASK
    return h ^ (h >> 33)


def shard(rel, n):
    return 1 + path_hash(rel) % n


JOBS_RANGE = b"\n--jobs must be 1 to 64" + K.USAGE


def needs_equals(switch, form):
    """A long option that takes a value, written without its "="."""
    return b"\ninvalid switch %s (write %s)" % (switch, form) + K.USAGE


# A tree of several folders at several depths, files in both codings, a
# name outside ASCII, and two recordings of several chunks.
def tree():
    files = {}
    folders = ["lab", "lab/run1", "lab/run2", "lab/run2/raw", "lab/run3/a/b", "lab/M\u00e9sure"]
    seed = 1
    for f in folders:
        for i in range(9):
            files["%s/rec%02d.adf" % (f, i)] = K.recording(2048 * (i % 3 == 2), 30 + seed, seed=seed)
            seed += 1
    files["lab/run1/big.adf"], _ = K.big_recording(40, 101, b"")
    files["lab/run3/big.adf"], _ = K.big_recording(33, 102, b"\x01")
    files["lab/notes.txt"] = b"not a recording"
    return files


def below_lab(name):
    return name[len("lab/"):].encode()


class SwitchTest(R.Scratch):
    FILES = {"a.adf": K.recording(0, 100, seed=1), "b.adf": K.recording(2048, 50, seed=2)}

    def test_bad_values_are_refused_with_what_to_write(self):
        # --jobs= with anything but a number from 1 to 64 says the range;
        # --jobs and --shard without their "=" say the form to write.
        bad = [(a, JOBS_RANGE) for a in ("--jobs=0", "--jobs=65", "--jobs=x", "--jobs=", "--jobs=+4",
                                         "--jobs=-1", "--jobs=4x", "--jobs=99999999999", "--jobs=1=2",
                                         "--jobs=064x", "--jobs= 4")]
        bad += [("--jobs", needs_equals(b"--jobs", b"--jobs=N")), ("--shard", needs_equals(b"--shard", b"--shard=K/N"))]
        bad += [(a, K.invalid(a.encode())) for a in (
            "--JOBS=4", "--jobs4", "--jobsx=4", "--shard=0/4", "--shard=5/4", "--shard=1/0", "--shard=a/b",
            "--shard=", "--shard=1", "--shard=1/", "--shard=/4", "--shard=1/4x", "--shard=1//4",
            "--shard=1/4/4", "--shard=-1/4", "--shard=1/-4", "--shard=4294967296/4294967296",
            "--shards=1/4", "--shard=0/0", "--shards")]
        for arg, said in bad:
            for args in ([arg, "*.adf"], ["-y", "-2", arg, "a.adf"], [arg, "--list", "a.adf"]):
                with self.subTest(args=args):
                    self.fresh(self.FILES)
                    self.assertRun(args, K.BANNER + said, 1, self.FILES, keys=b"yy")

    def test_a_value_after_a_blank_instead_of_an_equals_sign(self):
        # The value taken for a pattern would convert files of that name:
        # the whole command line is refused, saying what to write.
        cases = [
            (["--jobs", "4", "*.adf"], needs_equals(b"--jobs", b"--jobs=N")),
            (["-y", "--jobs", "4", "a.adf"], needs_equals(b"--jobs", b"--jobs=N")),
            (["-y", "--log", "run.log", "*.adf"], needs_equals(b"--log", b"--log=FILE")),
            (["--undo", "run.log"], needs_equals(b"--undo", b"--undo=FILE")),
            (["--undo", "run.log", "--list"], needs_equals(b"--undo", b"--undo=FILE")),
            (["-2", "--shard", "1/2", "*.adf"], needs_equals(b"--shard", b"--shard=K/N")),
            (["--list", "--jobs", "2", "--log", "run.log", "a.adf"], needs_equals(b"--jobs", b"--jobs=N")),
        ]
        files = dict(self.FILES)
        files["4"] = files["run.log"] = files["1/2"] = K.recording(0, 10, seed=9)
        for args, said in cases:
            with self.subTest(args=args):
                self.fresh(files)
                self.assertRun(args, K.BANNER + said, 1, files, keys=b"yy")
        # After a pattern no switch stands, with or without its value.
        for arg in ("--jobs", "--log", "--jobs=0"):
            with self.subTest(after=arg):
                self.fresh(files)
                self.assertRun(["-y", "a.adf", arg, "4"], K.BANNER + K.invalid(arg.encode()), 1, files)

    @R.posix_only("control characters in an argument")
    def test_an_invalid_switch_is_shown_escaped(self):
        self.fresh(self.FILES)
        self.assertRun(["--shard=\x01", "a.adf"], K.BANNER + K.invalid(b"--shard=\\x01"), 1, self.FILES)
        self.assertRun(["--jobs=\x01", "a.adf"], K.BANNER + JOBS_RANGE, 1, self.FILES)

    def test_a_converting_run_with_a_shard_needs_a_direction(self):
        cases = [["-y", "--shard=1/2", "x/*.adf"], ["--shard=1/1", "*.adf"],
                 ["--shard=2/2", "-y", "--jobs=3", "a.adf"], ["-y", "--shard=1/2", "-y", "a.adf", "b.adf"]]
        for args in cases:
            with self.subTest(args=args):
                self.fresh(self.FILES)
                self.assertRun(args, K.BANNER + K.NEEDS_DIRECTION + K.USAGE, 1, self.FILES, keys=b"yy")
        # A bad switch is seen first, and -o with -2 as ever.
        self.assertRun(["-y", "--shard=1/2", "--jobs=0", "a.adf"], K.BANNER + JOBS_RANGE, 1, self.FILES)
        self.assertRun(["--shard=1/2", "-2", "-o", "a.adf"], K.BANNER + K.CONFLICT, 1, self.FILES)

    def test_good_values_run_as_without_them(self):
        a, b = self.FILES["a.adf"], self.FILES["b.adf"]
        conv_a, conv_b = K.converting(b"a.adf", a), K.converting(b"b.adf", b)
        cases = [  # arguments, output after the banner, files converted
            (["--jobs=1", "-y", "*.adf"], conv_a + conv_b, ["a.adf", "b.adf"]),
            (["-y", "--jobs=64", "*.adf"], conv_a + conv_b, ["a.adf", "b.adf"]),
            (["--jobs=08", "--jobs=2", "-2", "-y", "*.adf"], conv_a + K.already(b"b.adf", 2048), ["a.adf"]),
            (["-y", "-o", "--shard=1/1", "*.adf"], K.already(b"a.adf", 0) + conv_b, ["b.adf"]),
            (["--shard=001/1", "-2", "*.adf"], K.question(b"a.adf", 0) + conv_a + K.already(b"b.adf", 2048),
             ["a.adf"]),
            (["--list", "--jobs=5", "--shard=1/1", "*.adf"], K.listed_file(b"a.adf", a) + K.listed_file(b"b.adf", b),
             []),
            (["--jobs=3", "--", "a.adf"], K.question(b"a.adf", 0) + conv_a, ["a.adf"]),
        ]
        for args, out, done in cases:
            with self.subTest(args=args):
                self.fresh(self.FILES)
                keys = b"" if "-y" in args else b"y"  # a key waiting would be an abort with -y
                self.assertRun(args, K.BANNER + out, 0, K.with_converted(self.FILES, *done), keys=keys)
        # The last argument is always a pattern, even one that looks like these.
        self.fresh(self.FILES)
        self.assertRun(["--jobs=2"], K.BANNER + K.no_match(b"--jobs=2"), 2, self.FILES)


class ShardTest(R.Scratch):
    def expected(self, files, pattern_base, k, n, said):
        """The output of shard k of n: said(path, data) for each match in it,
        in the order of the paths."""
        names = sorted((name for name in files if name.endswith(".adf")), key=lambda s: s.encode())
        mine = [name for name in names if shard(below_lab(name), n) == k]
        return mine, b"".join(said((pattern_base + name[len("lab/"):]).encode(), files[name])
                              for name in mine)

    def test_each_shard_lists_its_part_whatever_the_path_before_the_pattern(self):
        files = tree()
        self.fresh(files)
        where = os.path.join(self.dir, "lab") + "/"
        for n in (1, 2, 3, 7):
            seen = []
            for k in range(1, n + 1):
                for base, cwd in (("lab/", None), ("./lab/", None), (where, None), ("", "lab")):
                    with self.subTest(n=n, k=k, base=base, cwd=cwd):
                        mine, out = self.expected(files, base, k, n, K.listed_file)
                        got, rc = K.run(["--list", "--shard=%d/%d" % (k, n), base + "**/*.adf"],
                                        cwd=os.path.join(self.dir, cwd) if cwd else self.dir)
                        self.assertEqual(K.BANNER + out, got)
                        self.assertEqual(0, rc)
                seen += mine
            self.assertEqual(sorted(n for n in files if n.endswith(".adf")), sorted(seen))
        self.assertFiles(files)

    def test_the_folders_taken_as_typed_do_not_count_those_after_a_wildcard_do(self):
        files = tree()
        self.fresh(files)
        names = sorted((n for n in files if n.startswith("lab/run") and n.count("/") == 2
                        and n.endswith(".adf")), key=lambda s: s.encode())
        for n in (2, 5):
            for k in range(1, n + 1):
                with self.subTest(n=n, k=k):
                    # "lab/" is taken as typed; "run?" matched, so it is hashed.
                    out = b"".join(K.listed_file(p.encode(), files[p]) for p in names
                                   if shard(below_lab(p), n) == k)
                    self.assertRun(["--list", "--shard=%d/%d" % (k, n), "lab/run?/*.adf"],
                                   K.BANNER + out, 0, files)
                    # Without a wildcard folder, only the name is hashed.
                    run1 = sorted((p for p in names if p.startswith("lab/run1/")), key=lambda s: s.encode())
                    out = b"".join(K.listed_file(p.encode(), files[p]) for p in run1
                                   if shard(p[len("lab/run1/"):].encode(), n) == k)
                    self.assertRun(["--list", "--shard=%d/%d" % (k, n), "lab/run1/*.adf"],
                                   K.BANNER + out, 0, files)

    def test_what_a_pattern_says_of_itself_comes_from_shard_one(self):
        files = {"lab/a.adf": K.recording(0, 10, seed=3)}
        for n in (1, 2, 4):
            for k in range(1, n + 1):
                for switches in (["--list"], ["-y", "-2"]):
                    with self.subTest(n=n, k=k, switches=switches):
                        self.fresh(files)
                        first = k == 1
                        self.assertRun(switches + ["--shard=%d/%d" % (k, n), "nothing/*.adf", "lab/*.txt"],
                                       K.BANNER + (K.no_match(b"nothing/*.adf") + K.no_match(b"lab/*.txt")
                                                   if first else b""),
                                       2 if first else 0, files)

    def test_an_entry_named_exactly_goes_by_its_name(self):
        files = {"lab/a.adf": K.recording(0, 10, seed=3), "lab/b.adf": K.recording(0, 12, seed=4)}
        for k in (1, 2, 3):
            with self.subTest(k=k):
                self.fresh(files)
                os.mkdir(self.at("lab/dir.adf"))
                expect, done = b"", []
                for name in ("lab/a.adf", "lab/dir.adf", "lab/b.adf"):
                    if shard(name[4:].encode(), 3) != k:
                        continue
                    if name == "lab/dir.adf":
                        expect += K.cannot_open(name.encode())
                    else:
                        expect += K.converting(name.encode(), files[name])
                        done.append(name)
                status = 2 if b"cannot open" in expect else 0
                self.assertRun(["-y", "-2", "--shard=%d/3" % k, "lab/a.adf", "lab/dir.adf", "lab/b.adf"],
                               K.BANNER + expect, status, K.with_converted(files, *done))

    def test_every_shard_at_once_converts_every_file_exactly_once(self):
        files = tree()
        self.fresh(files)
        n = 4
        procs = []
        for k in range(1, n + 1):
            procs.append(subprocess.Popen(K.program() + ["-y", "-2", "--shard=%d/%d" % (k, n), "lab/**/*.adf"],
                                          cwd=self.dir, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        outs = [(p.communicate(timeout=120)[0], p.returncode) for p in procs]
        converted = []
        for k, (out, rc) in enumerate(outs, 1):
            with self.subTest(k=k):
                self.assertNotIn(b"in use", out)

                def said(path, data):
                    return (K.converting(path, data) if K.coding_of(data) == 0
                            else K.already(path, 2048))
                mine, expect = self.expected(files, "lab/", k, n, said)
                self.assertEqual(K.BANNER + expect, out)
                self.assertEqual(0, rc)
                converted += [m for m in mine if K.coding_of(files[m]) == 0]
        self.assertEqual(len(converted), len(set(converted)))
        want = [m for m in files if m.endswith(".adf") and K.coding_of(files[m]) == 0]
        self.assertEqual(sorted(want), sorted(converted))
        self.assertFiles(K.with_converted(files, *want))
        # A second round finds every file in the wanted coding.
        for k in range(1, n + 1):
            mine, expect = self.expected(files, "lab/", k, n, lambda p, d: K.already(p, 2048))
            got, rc = K.run(["-y", "-2", "--shard=%d/%d" % (k, n), "lab/**/*.adf"], cwd=self.dir)
            self.assertEqual((K.BANNER + expect, 0), (got, rc))

    @unittest.skipUnless(R.UNDER_WINE, "Windows only: '\\' between the components")
    def test_backslashes_typed_give_the_shards_of_slashes(self):
        files = tree()
        self.fresh(files)
        for pattern in ("lab\\**\\*.adf", "lab/**\\*.adf", "lab\\\\**\\\\*.adf"):
            at = pattern.index("**")
            sep1, sep2 = pattern[3:at], pattern[at + 2:-len("*.adf")]
            for k in (1, 2, 3):
                with self.subTest(pattern=pattern, k=k):
                    # The path shown keeps what was typed; the hash sees '/'.
                    shown = {}
                    for nm in files:
                        parts = nm.split("/")
                        if nm.endswith(".adf") and shard(below_lab(nm), 3) == k:
                            shown[nm] = ("lab" + sep1 + "".join(f + sep2 for f in parts[1:-1])
                                         + parts[-1]).encode()
                    out = b"".join(K.listed_file(shown[nm], files[nm])
                                   for nm in sorted(shown, key=lambda nm: shown[nm]))
                    got, rc = K.run(["--list", "--shard=%d/3" % k, pattern], cwd=self.dir)
                    self.assertEqual(0, rc)
                    self.assertEqual(K.BANNER + out, got)


if __name__ == "__main__":
    unittest.main()
