"""mkadf, the maker of demo recordings: what it refuses (and that it then
makes no file), what it makes in either coding, read back by signflip.

MKADF_CMD names mkadf, SIGNFLIP_CMD signflip (see adfkit.py)."""
import os
import resource
import signal
import struct
import subprocess

import adfkit as K
import runkit as R

USAGE = (b"usage: mkadf [--offset] [--force] FILE WORDS\n"
         b"  writes FILE, an ADF recording of WORDS sample words (0 to 2147483647):\n"
         b"  a sine wave in two's complement, or with --offset in offset binary.\n"
         b"  --force  replace FILE if it exists\n"
         b"  --       ends the switches (for a FILE that begins with '-')\n")
BAD_WORDS = b"mkadf: WORDS must be a whole number from 0 to 2147483647\n"


def mkadf(args, cwd, **kw):
    p = subprocess.run([os.environ["MKADF_CMD"]] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kw)
    return p.stdout, p.stderr, p.returncode


def sine(n, coding):
    """The words mkadf writes: a sine of amplitude 2000, plus the coding."""
    import math
    out = []
    for k in range(n):
        x = 2000.0 * math.sin(k * 0.01)
        r = int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)  # lround: halves away from zero
        out.append((r + coding) & 0xFFFF)
    return struct.pack("<%dH" % n, *out)


class MkadfTest(R.Scratch):
    def test_bad_arguments_make_no_file(self):
        cases = [  # arguments, standard error, status
            ([], USAGE, 1),
            (["f.adf"], USAGE, 1),
            (["f.adf", "10", "2048"], USAGE, 1),       # the CODING of old
            (["f.adf", "1000", "offset"], USAGE, 1),
            (["--bogus", "f.adf", "10"], b"mkadf: unknown switch --bogus\n" + USAGE, 1),
            (["-f", "f.adf", "10"], b"mkadf: unknown switch -f\n" + USAGE, 1),
            (["f.adf", "abc"], BAD_WORDS, 1),
            (["f.adf", ""], BAD_WORDS, 1),
            (["f.adf", "-1"], BAD_WORDS, 1),
            (["f.adf", "+5"], BAD_WORDS, 1),
            (["f.adf", " 5"], BAD_WORDS, 1),
            (["f.adf", "5 "], BAD_WORDS, 1),
            (["f.adf", "5x"], BAD_WORDS, 1),
            (["f.adf", "0x10"], BAD_WORDS, 1),
            (["f.adf", "1e3"], BAD_WORDS, 1),
            (["f.adf", "5.0"], BAD_WORDS, 1),
            (["f.adf", "2147483648"], BAD_WORDS, 1),
            (["f.adf", "4294967296"], BAD_WORDS, 1),    # 2^32: no wrap to 0
            (["f.adf", "18446744073709551617"], BAD_WORDS, 1),
            (["--offset", "--force", "f.adf", "abc"], BAD_WORDS, 1),
        ]
        for args, err, status in cases:
            with self.subTest(args=args):
                self.assertEqual((b"", err, status), mkadf(args, self.dir))
                self.assertEqual([], os.listdir(self.dir), "no file made")

    def test_help_goes_to_standard_output(self):
        for args in (["--help"], ["--offset", "--help", "f.adf", "abc"]):
            with self.subTest(args=args):
                self.assertEqual((USAGE, b"", 0), mkadf(args, self.dir))
                self.assertEqual([], os.listdir(self.dir))

    def test_an_existing_file_is_replaced_only_with_force(self):
        old = b"a recording that a typo must not overwrite"
        K.put(self.at("take1.adf"), old)
        refused = b"mkadf: take1.adf exists; --force replaces it\n"
        self.assertEqual((b"", refused, 1), mkadf(["take1.adf", "10"], self.dir))
        self.assertEqual(old, K.get(self.at("take1.adf")))
        self.assertEqual((b"", refused, 1), mkadf(["--offset", "take1.adf", "10"], self.dir))
        self.assertEqual(old, K.get(self.at("take1.adf")))
        for args in (["--force", "take1.adf", "10"], ["--offset", "--force", "take1.adf", "10"],
                     ["--force", "--offset", "take1.adf", "10"]):
            with self.subTest(args=args):
                self.assertEqual((b"", b"", 0), mkadf(args, self.dir))
                self.assertEqual(512 + 20, len(K.get(self.at("take1.adf"))))

    def test_only_a_regular_file_is_replaced_and_no_link_is_followed(self):
        # A link planted at the name (to another file, or to none), a FIFO
        # (which an open for writing waits on), a folder, a device: none
        # is opened for writing, with --force or without; the target of a
        # link keeps its bytes and no file is made where a link points.
        target = self.at("target.adf")
        K.put(target, b"a recording the link must not overwrite")
        os.symlink("target.adf", self.at("link.adf"))
        os.symlink("nowhere.adf", self.at("dangling.adf"))
        os.mkfifo(self.at("fifo.adf"))
        os.mkdir(self.at("folder.adf"))
        before = sorted(os.listdir(self.dir))
        for name in ("link.adf", "dangling.adf", "fifo.adf", "folder.adf", "/dev/null"):
            for force in ([], ["--force"]):
                with self.subTest(name=name, force=force):
                    refused = b"mkadf: %s is not a regular file; left as it is\n" % name.encode()
                    self.assertEqual((b"", refused, 1), mkadf(force + [name, "10"], self.dir))
                    self.assertEqual(b"a recording the link must not overwrite", K.get(target))
                    self.assertEqual(before, sorted(os.listdir(self.dir)))
                    self.assertEqual("target.adf", os.readlink(self.at("link.adf")))
        # A regular file with a second name is one file: --force replaces it.
        os.link(target, self.at("hard.adf"))
        self.assertEqual((b"", b"", 0), mkadf(["--force", "hard.adf", "10"], self.dir))
        self.assertEqual(512 + 20, len(K.get(target)))

    def test_a_double_dash_ends_the_switches(self):
        self.assertEqual((b"", b"", 0), mkadf(["--", "-odd-name.adf", "5"], self.dir))
        self.assertEqual((b"", b"", 0), mkadf(["--", "--force", "7"], self.dir))
        self.assertEqual(sorted(["-odd-name.adf", "--force"]), sorted(os.listdir(self.dir)))
        self.assertEqual(512 + 10, len(K.get(self.at("-odd-name.adf"))))
        self.assertEqual(512 + 14, len(K.get(self.at("--force"))))

    def test_the_largest_count_is_taken_and_a_failed_write_leaves_no_file(self):
        # 2147483647 words would be 4 GiB: a file size limit of 1 MiB stops
        # the writing, which shows the count was taken, and the file made
        # is removed again.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        out, err, status = mkadf(["big.adf", "2147483647"], self.dir, preexec_fn=limit)
        self.assertEqual((b"", 1), (out, status))
        self.assertTrue(err.startswith(b"mkadf: big.adf: "), err)
        self.assertNotIn(b"WORDS", err)
        self.assertEqual([], os.listdir(self.dir))

    def test_both_codings_read_back_by_signflip(self):
        for args in (["two.adf", "20000"], ["--offset", "offset.adf", "20000"], ["empty.adf", "0"],
                     ["--offset", "--", "empty-offset.adf", "0"]):
            self.assertEqual((b"", b"", 0), mkadf(args, self.dir), args)
        out, status = K.run(["--list", "*.adf"], cwd=self.dir)
        self.assertEqual(K.BANNER + K.listed(b"empty-offset.adf", 2048, 0) + K.listed(b"empty.adf", 0, 0)
                         + K.listed(b"offset.adf", 2048, 20000) + K.listed(b"two.adf", 0, 20000), out)
        self.assertEqual(0, status)
        two, offset = K.get(self.at("two.adf")), K.get(self.at("offset.adf"))
        self.assertEqual(sine(20000, 0), two[512:])
        self.assertEqual(sine(20000, 2048), offset[512:])
        for data, ictln in ((two, 0), (offset, 2048)):
            self.assertEqual((ictln, 20000), struct.unpack_from("<h", data, 2) + struct.unpack_from("<i", data, 16))
        # The same sine: converting one gives the other, byte for byte.
        self.assertEqual(offset, K.converted(two))
        self.assertEqual(two, K.converted(offset))


if __name__ == "__main__":
    K.main(verbosity=2)
