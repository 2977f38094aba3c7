"""Black-box tests of --check: every sample word of each file judged is
read and compared with its header's coding.

A table of recordings whose samples fit their header, the other coding,
both or neither (the ends of each range and one past them included) is
listed, converted with -y -2 and -y -o and asked about: each verdict as
the texts say it, the refused files unchanged byte for byte (their
modification time too), the others converted, the exit status. On a
terminal --list draws each file's histogram; a pipe gets the texts alone.
The record's samples object of large files of many chunks equals what this
test counts, on one thread and on eight, in the survey, the batch's journal
pass and the check of files already in the wanted coding. Under strace:
a -y batch reads each sample byte no more often than without --check.

Run with the program named by SIGNFLIP_CMD; under wine the terminal and
strace cases are skipped.
"""
import collections
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get  # noqa: E402

POSIX = R.POSIX
TWOS, OFFSET = 0, 2048
NEITHER = b"neither coding's 12 bits"


# ---- recordings and what the program should make of them -------------------

def rec(ictln, words, seed=1, tail=b""):
    """A recording in coding ictln whose samples are the given word values
    (any integers, taken modulo 65536)."""
    rest = bytes((seed * 13 + i * 7) & 0xFF for i in range(K.SAMPLES_AT - K.ADH_SIZE))
    return (K.header(ictln, len(words), seed=seed) + rest
            + struct.pack("<%dH" % len(words), *(w & 0xFFFF for w in words)) + tail)


def words_of(data):
    n, = struct.unpack_from("<i", data, 16)
    return struct.unpack_from("<%dH" % max(n, 0), data, K.SAMPLES_AT)


def value(w, coding):
    """A word's value in a coding: signed in two's complement, unsigned in offset binary."""
    w &= 0xFFFF
    return w - 65536 if coding == TWOS and w >= 32768 else w


def fits(words, coding):
    low = -2048 if coding == TWOS else 0
    return all(low <= value(w, coding) <= low + 4095 for w in words)


def verdict(data):
    """"fits", "other" or "neither", of the header's coding."""
    c, w = K.coding_of(data), words_of(data)
    return "fits" if fits(w, c) else "other" if fits(w, 2048 - c) else "neither"


def checked(path, data):
    """The --list --check line of a recording."""
    c, w = K.coding_of(data), words_of(data)
    line = K.listed(path, c, len(w))
    if not w:
        return line
    values = [value(x, c) for x in w]
    line += b", samples %d to %d" % (min(values), max(values))
    v = verdict(data)
    if v == "other":
        line += b": they fit %s, not %s" % (K.NAMES[2048 - c], K.NAMES[c])
    elif v == "neither":
        line += b": they fit " + NEITHER
    return line


def refused(path, data):
    c, v = K.coding_of(data), verdict(data)
    if v == "other":
        return b"\n<%s> has samples that fit %s, not %s; not processing" % (path, K.NAMES[2048 - c], K.NAMES[c])
    return b"\n<%s> has samples that fit %s; not processing" % (path, NEITHER)


def already(path, data):
    c, v = K.coding_of(data), verdict(data)
    text = K.already(path, c)
    if v == "other":
        text += b"; its samples fit " + K.NAMES[2048 - c]
    elif v == "neither":
        text += b"; its samples fit " + NEITHER
    return text


def counted(data):
    """The record's samples object of a recording, counted here."""
    c, w = K.coding_of(data), words_of(data)
    low = -2048 if c == TWOS else 0
    by_value = collections.Counter(value(x, c) for x in w)
    cells = [0] * 32
    below = above = 0
    for v, n in by_value.items():
        if v < low:
            below += n
        elif v > low + 4095:
            above += n
        else:
            cells[(v - low) // 128] += n
    values = list(by_value)
    return {"min": min(values) if values else None, "max": max(values) if values else None,
            "fits": [K.NAMES[k].decode() for k in (TWOS, OFFSET) if fits(w, k)],
            "histogram": cells, "below": below, "above": above}


def drawn(data):
    """The histogram a terminal shows after a file's line."""
    s = counted(data)
    most = max(s["histogram"])
    out = " " + ("<" if s["below"] else "") + "|"
    for n in s["histogram"]:
        out += " " if n == 0 else chr(0x2580 + (8 * n + most - 1) // most)
    return (out + "|" + (">" if s["above"] else "")).encode()


def check_account(listed_n, refused_n, odds):
    return b"\n\nsignflip: %d listed, %d refused, %d at odds with their header\n" % (listed_n, refused_n, odds)


def sine(n, amplitude, phase=0):
    import math
    return [int(round(amplitude * math.sin((k + phase) * 0.01))) for k in range(n)]


# The table: the name says the header's coding and where the samples lie.
TABLE = {
    "twos-inside.adf": rec(TWOS, sine(3000, 2000), seed=1),
    "offset-inside.adf": rec(OFFSET, [2048 + v for v in sine(3000, 2000)], seed=2),
    "twos-low-half.adf": rec(TWOS, list(range(0, 2048)), seed=3),      # fits both: no warning
    "offset-low-half.adf": rec(OFFSET, list(range(2047, -1, -1)), seed=4),
    "twos-flipped.adf": rec(TWOS, [2048 + v for v in sine(3000, 2000)], seed=5),   # offset samples
    "offset-flipped.adf": rec(OFFSET, sine(3000, 2000), seed=6),                  # 2s samples
    "offset-twice.adf": rec(OFFSET, [4096 + v for v in sine(3000, 2000)], seed=7),  # converted twice
    "twos-16-bit.adf": rec(TWOS, [(k * 40503) & 0xFFFF for k in range(5000)], seed=8),
    "twos-none.adf": rec(TWOS, [], seed=9),
    "offset-none.adf": rec(OFFSET, [], seed=10),
    "twos-ends.adf": rec(TWOS, [-2048, 2047, -2048, 0, 2047], seed=11),
    "offset-ends.adf": rec(OFFSET, [0, 4095, 0, 2048, 4095], seed=12),
    "twos-past-low.adf": rec(TWOS, [-2049, 0, 2047], seed=13),       # neither: below 0 too
    "twos-past-high.adf": rec(TWOS, [0, 2048, 4095], seed=14),      # 0..4095: offset binary's
    "offset-past-high.adf": rec(OFFSET, [0, 4096, 4095], seed=15),   # neither: 4096 is no 2s word
    "offset-past-low.adf": rec(OFFSET, [0xFFFF, 0, 2047], seed=16),  # -1: two's complement's
}
NAMES = sorted(TABLE)


class TableTest(unittest.TestCase):
    """The oracle above says of the table what the issue's cases are."""

    def test_the_table_holds_every_case(self):
        expect = {"twos-inside.adf": "fits", "offset-inside.adf": "fits", "twos-low-half.adf": "fits",
                  "offset-low-half.adf": "fits", "twos-flipped.adf": "other", "offset-flipped.adf": "other",
                  "offset-twice.adf": "neither", "twos-16-bit.adf": "neither", "twos-none.adf": "fits",
                  "offset-none.adf": "fits", "twos-ends.adf": "fits", "offset-ends.adf": "fits",
                  "twos-past-low.adf": "neither", "twos-past-high.adf": "other",
                  "offset-past-high.adf": "neither", "offset-past-low.adf": "other"}
        self.assertEqual(expect, {n: verdict(d) for n, d in TABLE.items()})
        self.assertEqual(["2s complement", "offset binary"], counted(TABLE["twos-low-half.adf"])["fits"])


class ListTest(R.Scratch):
    def test_each_verdict_alone_and_all_together(self):
        for name in NAMES:
            with self.subTest(name=name):
                self.fresh(TABLE)
                odds = verdict(TABLE[name]) != "fits"
                self.assertRun(["--list", "--check", name], K.BANNER + checked(name.encode(), TABLE[name]),
                               3 if odds else 0, TABLE)
        every = b"".join(checked(n.encode(), TABLE[n]) for n in NAMES)
        for jobs in ("--jobs=1", "--jobs=8"):
            with self.subTest(jobs=jobs):
                self.fresh(TABLE)
                self.assertRun(["--check", jobs, "--list", "*.adf"], K.BANNER + every, 3, TABLE)

    def test_without_check_nothing_changes(self):
        self.fresh(TABLE)
        plain = b"".join(K.listed(n.encode(), K.coding_of(TABLE[n]), len(words_of(TABLE[n]))) for n in NAMES)
        self.assertRun(["--list", "*.adf"], K.BANNER + plain, 0, TABLE)

    def test_files_already_in_the_wanted_coding_are_checked_too(self):
        for switch, source in (("-2", TWOS), ("-o", OFFSET)):
            with self.subTest(switch=switch):
                self.fresh(TABLE)
                out = b"".join(checked(n.encode(), TABLE[n]) if K.coding_of(TABLE[n]) == source
                               else already(n.encode(), TABLE[n]) for n in NAMES)
                self.assertRun(["--list", switch, "--check", "*.adf"], K.BANNER + out, 3, TABLE)

    def test_a_file_of_two_chunks_below_zero_alone(self):
        # Its greatest value is below 0, and its words span two chunks.
        words = struct.pack("<599998H", *(65536 - 2000 + (k * 7919) % 2000 for k in range(599998))) \
            + struct.pack("<2H", 65536 - 2000, 65535)
        files = {"neg.adf": K.header(TWOS, 600000) + bytes(K.SAMPLES_AT - K.ADH_SIZE) + words}
        self.fresh(files)
        self.assertRun(["--list", "--check", "neg.adf"],
                       K.BANNER + K.listed(b"neg.adf", TWOS, 600000) + b", samples -2000 to -1", 0, files)

    def test_status_3_only_where_nothing_makes_it_2(self):
        files = {"a.adf": TABLE["twos-flipped.adf"], "b.adf": TABLE["twos-inside.adf"]}
        self.fresh(files)
        self.assertRun(["--list", "--check", "b.adf"], K.BANNER + checked(b"b.adf", files["b.adf"]), 0, files)
        self.assertRun(["--list", "--check", "a.adf", "b.adf"],
                       K.BANNER + checked(b"a.adf", files["a.adf"]) + checked(b"b.adf", files["b.adf"]), 3, files)
        self.assertRun(["--list", "--check", "a.adf", "none*"],
                       K.BANNER + checked(b"a.adf", files["a.adf"]) + K.no_match(b"none*"), 2, files)


class SwitchTest(R.Scratch):
    def test_check_takes_no_value_and_no_undo(self):
        files = {"a.adf": TABLE["twos-inside.adf"]}
        self.fresh(files)
        cases = [
            (["--check=1", "a.adf"], K.invalid(b"--check=1"), 1),
            (["--check", "--undo=run.log"], K.USAGE, 1),
            (["--undo=run.log", "--check"], K.USAGE, 1),
            (["--list", "--undo=run.log", "--check"], K.USAGE, 1),
            (["-y", "a.adf", "--check"], K.invalid(b"--check"), 1),   # no switch after a pattern
            (["--check"], K.no_match(b"--check"), 2),                  # alone it is the pattern
        ]
        for args, out, status in cases:
            with self.subTest(args=args):
                self.assertRun(args, K.BANNER + out, status, files)

    def test_help_names_check(self):
        out, status = self.signflip(["--help"])
        self.assertEqual((K.BANNER + K.HELP, 0), (out, status))
        self.assertIn(b"\n\t--check ", out)


class ConvertTest(R.Scratch):
    """-y -2 --check and -y -o --check over the table, in one batch and
    through questions: the refused files are left byte for byte (and their
    modification time), the others converted, the "already" ones said with
    their verdict."""

    STAMP = 1_000_000_000_000_000_000  # a modification time no run gives

    def expected(self, source, asked):
        out, after = b"", dict(TABLE)
        for n in NAMES:
            data, p = TABLE[n], n.encode()
            if K.coding_of(data) != source:
                out += already(p, data)
            elif verdict(data) != "fits":
                out += refused(p, data)
            else:
                out += (K.question(p, source) if asked else b"") + K.converting(p, data)
                after[n] = K.converted(data)
        return out, after

    def stamp(self):
        for n in NAMES:
            os.utime(self.at(n), ns=(self.STAMP, self.STAMP))

    def assertUntouched(self, after):
        for n in NAMES:
            if after[n] == TABLE[n]:
                self.assertEqual(self.STAMP, os.stat(self.at(n)).st_mtime_ns, n + " was written")

    def test_with_y_each_file_as_its_samples_say(self):
        for switch, source in (("-2", TWOS), ("-o", OFFSET)):
            for jobs in ("--jobs=1", "--jobs=8"):
                with self.subTest(switch=switch, jobs=jobs):
                    self.fresh(TABLE)
                    self.stamp()
                    out, after = self.expected(source, False)
                    self.assertRun(["-y", switch, "--check", jobs, "*.adf"], K.BANNER + out, 2, after)
                    self.assertUntouched(after)

    def test_batches_of_many_files_on_one_thread_and_on_eight(self):
        """2,100 small files of four kinds in turn: three batches of files
        to convert, the checks of "already" files taken 64 at a time, and
        on eight threads a batch gathered while the one before is flushed."""
        kinds = [TABLE["twos-inside.adf"][:K.SAMPLES_AT + 200], TABLE["twos-flipped.adf"],
                 TABLE["offset-flipped.adf"], TABLE["offset-inside.adf"]]
        kinds[0] = kinds[0][:16] + struct.pack("<i", 100) + kinds[0][20:]  # 100 words
        files = {"f%04d.adf" % k: kinds[k % 4] for k in range(2100)}
        out, after = b"", dict(files)
        for n in sorted(files):
            data, p = files[n], n.encode()
            if K.coding_of(data) == OFFSET:
                out += already(p, data)
            elif verdict(data) != "fits":
                out += refused(p, data)
            else:
                out += K.converting(p, data)
                after[n] = K.converted(data)
        for jobs in ("--jobs=1", "--jobs=8"):
            with self.subTest(jobs=jobs):
                self.fresh(files)
                self.assertRun(["-y", "-2", "--check", jobs, "*.adf"], K.BANNER + out, 2, after, timeout=300)

    def test_with_questions_a_file_at_odds_is_refused_before_its_question(self):
        for switch, source in (("-2", TWOS), ("-o", OFFSET)):
            with self.subTest(switch=switch):
                self.fresh(TABLE)
                self.stamp()
                out, after = self.expected(source, True)
                self.assertRun([switch, "--check", "*.adf"], K.BANNER + out, 2, after, keys=b"y" * len(NAMES))
                self.assertUntouched(after)

    def test_without_a_direction_every_file_is_judged_by_its_own_header(self):
        files = {n: TABLE[n] for n in ("offset-flipped.adf", "twos-inside.adf", "twos-past-high.adf")}
        self.fresh(files)
        out = (refused(b"offset-flipped.adf", files["offset-flipped.adf"])
               + K.converting(b"twos-inside.adf", files["twos-inside.adf"])
               + refused(b"twos-past-high.adf", files["twos-past-high.adf"]))
        self.assertRun(["-y", "--check", "*.adf"], K.BANNER + out, 2, K.with_converted(files, "twos-inside.adf"))

    def test_an_already_file_at_odds_makes_the_status_3(self):
        files = {"a.adf": TABLE["twos-inside.adf"], "b.adf": TABLE["offset-flipped.adf"],
                 "c.adf": TABLE["offset-inside.adf"]}
        cases = [  # arguments, what is said, status
            (["-y", "-2", "--check", "*.adf"], K.converting(b"a.adf", files["a.adf"])
             + already(b"b.adf", files["b.adf"]) + already(b"c.adf", files["c.adf"]), 3),
            (["-y", "-2", "*.adf"], K.converting(b"a.adf", files["a.adf"]) + K.already(b"b.adf", OFFSET)
             + K.already(b"c.adf", OFFSET), 0),
            (["-y", "-2", "--check", "a.adf", "c.adf"], K.converting(b"a.adf", files["a.adf"])
             + already(b"c.adf", files["c.adf"]), 0),
            (["-y", "-2", "--check", "*.adf", "none*"], K.converting(b"a.adf", files["a.adf"])
             + already(b"b.adf", files["b.adf"]) + already(b"c.adf", files["c.adf"]) + K.no_match(b"none*"), 2),
        ]
        for args, out, status in cases:
            with self.subTest(args=args):
                self.fresh(files)
                self.assertRun(args, K.BANNER + out, status, K.with_converted(files, "a.adf"))

    def test_a_file_shorter_than_its_header_already_in_the_wanted_coding_cannot_be_checked(self):
        files = {"a.adf": TABLE["offset-inside.adf"][:-10]}
        self.fresh(files)
        self.assertRun(["-y", "-2", "--check", "a.adf"],
                       K.BANNER + K.already(b"a.adf", OFFSET) + K.error_reading(b"a.adf"), 2, files)
        self.assertRun(["-y", "-2", "a.adf"], K.BANNER + K.already(b"a.adf", OFFSET), 0, files)


def big(ictln, blocks, outliers, seed):
    """A recording of many chunks, made fast by repeating one block of
    8192 varied words (its tail a part of that block), with words below
    and above the coding's range where outliers says so."""
    low = -2048 if ictln == TWOS else 0
    block = [low + 2048 + v for v in sine(K.BLOCK, 2047, phase=seed)]
    block[1:6] = [low, low + 127, low + 128, low + 4095, low + 4094]   # the cells' edges
    if outliers:
        for k in range(7, K.BLOCK, 97):
            block[k] = low - 1 - (k * 31) % 30000 if ictln == TWOS and k % 2 else low + 4096 + (k * 17) % 25000
        block[8] = 0xFFFF if ictln == OFFSET else block[8]
    one = struct.pack("<%dH" % K.BLOCK, *(w & 0xFFFF for w in block))
    part = 1000
    lenpnt = blocks * K.BLOCK + part
    rest = bytes((seed * 13 + i * 7) & 0xFF for i in range(K.SAMPLES_AT - K.ADH_SIZE))
    data = K.header(ictln, lenpnt, seed=seed) + rest + one * blocks + one[:2 * part] + b"tail"
    # What the check counts of it, from one block: blocks times, and the part once.
    whole, piece = counted(rec(ictln, block)), counted(rec(ictln, block[:part]))
    samples = {"min": min(whole["min"], piece["min"]), "max": max(whole["max"], piece["max"]),
               "fits": whole["fits"],  # the part is of the same block
               "histogram": [blocks * a + b for a, b in zip(whole["histogram"], piece["histogram"])],
               "below": blocks * whole["below"] + piece["below"], "above": blocks * whole["above"] + piece["above"]}
    return data, samples


class RecordTest(R.Scratch):
    """The record's samples object of large files equals what is counted
    here: from the survey, from a batch's journal pass (a file converted,
    a file refused) and from the check of a file already in the wanted
    coding, on one thread and on eight."""

    @classmethod
    def setUpClass(cls):
        # 200 blocks: 3.1 MiB of samples, four chunks, the last a part.
        cls.odd, cls.odd_samples = big(TWOS, 200, True, 1)
        cls.fit, cls.fit_samples = big(TWOS, 200, False, 2)
        cls.off, cls.off_samples = big(OFFSET, 200, True, 3)

    def samples_in(self, log):
        with open(self.at(log), "rb") as f:
            lines = [json.loads(line) for line in f.read().split(b"\n")[:-1]]
        return {e["path"]: e.get("samples") for e in lines if "path" in e}

    def test_the_histogram_of_a_large_file_is_counted_word_by_word(self):
        self.assertEqual(["2s complement"], self.fit_samples["fits"])
        self.assertGreater(self.odd_samples["below"], 0)
        self.assertGreater(self.odd_samples["above"], 0)
        files = {"odd.adf": self.odd, "fit.adf": self.fit, "off.adf": self.off}
        want = {"odd.adf": self.odd_samples, "fit.adf": self.fit_samples, "off.adf": self.off_samples}
        for jobs in ("--jobs=1", "--jobs=8"):
            with self.subTest(jobs=jobs, run="list"):
                self.fresh(files)
                out = b"".join(checked(n.encode(), files[n]) for n in sorted(files))
                got, status = self.signflip(["--list", "--check", jobs, "--log=run.log", "*.adf"])
                self.assertEqual((K.BANNER + out, 3), (got, status))
                self.assertEqual(want, self.samples_in("run.log"))
            with self.subTest(jobs=jobs, run="-y"):
                self.fresh(files)
                out = (K.converting(b"fit.adf", self.fit) + refused(b"odd.adf", self.odd)
                       + already(b"off.adf", self.off))
                got, status = self.signflip(["-y", "-2", "--check", jobs, "--log=run.log", "*.adf"])
                self.assertEqual((K.BANNER + out, 2), (got, status))
                self.assertEqual(want, self.samples_in("run.log"))
                self.assertEqual(K.converted(self.fit), get(self.at("fit.adf")))
                self.assertEqual(self.odd, get(self.at("odd.adf")))
                self.assertEqual(self.off, get(self.at("off.adf")))

    def test_the_undo_passes_over_the_samples(self):
        files = {"a.adf": TABLE["twos-inside.adf"], "b.adf": TABLE["twos-flipped.adf"],
                 "c.adf": TABLE["offset-flipped.adf"]}
        self.fresh(files)
        out, status = self.signflip(["-y", "-2", "--check", "--log=run.log", "*.adf"])
        self.assertEqual(2, status)
        self.assertEqual({"a.adf": counted(files["a.adf"]), "b.adf": counted(files["b.adf"]),
                          "c.adf": counted(files["c.adf"])}, self.samples_in("run.log"))
        self.assertEqual(K.converted(files["a.adf"]), get(self.at("a.adf")))
        out, status = self.signflip(["--undo=run.log"])
        self.assertEqual((K.BANNER + K.converting(b"a.adf", K.converted(files["a.adf"])), 0), (out, status))
        for n, data in files.items():
            self.assertEqual(data, get(self.at(n)), n)


@unittest.skipUnless(POSIX, "needs a POSIX pseudo-terminal")
class TerminalTest(R.Scratch):
    def test_a_terminal_gets_each_files_histogram_and_the_count_at_odds(self):
        self.fresh(TABLE)
        t = R.Terminal(self.dir, ["--list", "--check", "*.adf"])
        self.addCleanup(t.close)
        out, status = t.finish()
        lines = b"".join(checked(n.encode(), TABLE[n]) + (drawn(TABLE[n]) if words_of(TABLE[n]) else b"")
                         for n in NAMES)
        odds = sum(verdict(TABLE[n]) != "fits" for n in NAMES)
        self.assertEqual(R.on_terminal(K.BANNER + lines + check_account(len(NAMES), 0, odds)), out)
        self.assertEqual(3, status)
        self.assertFiles(TABLE)

    def test_the_cells_and_the_marks_outside(self):
        """A few words in known cells: the fullest is a full block, the
        others rounded up to the next eighth, an empty one blank; "<" and
        ">" only when words lie outside."""
        words = [-2048] * 8 + [-2048 + 128] * 1 + [2047] * 4 + [0] * 7
        cases = [  # header coding, words, what follows the line
            (TWOS, words, " |\u2588\u2581" + " " * 14 + "\u2587" + " " * 14 + "\u2584|"),
            (TWOS, words + [-2049], " <|\u2588\u2581" + " " * 14 + "\u2587" + " " * 14 + "\u2584|"),
            (TWOS, words + [2048, 30000], " |\u2588\u2581" + " " * 14 + "\u2587" + " " * 14 + "\u2584|>"),
            (OFFSET, [0, 4095, 4096], " |\u2588" + " " * 30 + "\u2588|>"),
        ]
        for ictln, ws, tail in cases:
            with self.subTest(ictln=ictln, words=len(ws)):
                files = {"a.adf": rec(ictln, ws)}
                self.fresh(files)
                self.assertEqual(tail.encode(), drawn(files["a.adf"]))
                t = R.Terminal(self.dir, ["--list", "--check", "a.adf"])
                self.addCleanup(t.close)
                odds = verdict(files["a.adf"]) != "fits"
                self.assertEqual((R.on_terminal(K.BANNER + checked(b"a.adf", files["a.adf"]) + tail.encode()
                                                + check_account(1, 0, int(odds))), 3 if odds else 0), t.finish())

    def test_lines_without_a_range_draw_none(self):
        files = {"a.adf": TABLE["offset-flipped.adf"], "b.adf": TABLE["twos-none.adf"],
                 "c.adf": TABLE["twos-inside.adf"]}
        self.fresh(files)
        t = R.Terminal(self.dir, ["--list", "-2", "--check", "*.adf"])
        self.addCleanup(t.close)
        out = (K.BANNER + already(b"a.adf", files["a.adf"]) + checked(b"b.adf", files["b.adf"])
               + checked(b"c.adf", files["c.adf"]) + drawn(files["c.adf"]) + check_account(3, 0, 1))
        self.assertEqual((R.on_terminal(out), 3), t.finish())

    def test_a_signal_during_the_check_ends_with_the_stopped_account(self):
        """SIGINT once the lines of a small file and of a large one are
        out, while a second large file is read: the run ends by the signal,
        and its last line counts the files listed before it and those at
        odds among them (one fewer if the signal came between a file's line
        and its count). Should the run end first, its account is the usual
        one, and nothing follows it."""
        files = {"a.adf": TABLE["twos-flipped.adf"]}
        self.fresh(files)
        lenpnt = 96 << 20  # 192 MiB of zero words, sparse
        for name in ("b.adf", "c.adf"):
            with open(self.at(name), "wb") as f:
                head = rec(TWOS, [], seed=2)
                f.write(head[:16] + struct.pack("<i", lenpnt) + head[20:])
                f.truncate(K.SAMPLES_AT + 2 * lenpnt)
            files[name] = get(self.at(name))
        t = R.Terminal(self.dir, ["--list", "--check", "--jobs=2", "*.adf"])
        self.addCleanup(t.close)
        zeros = [K.listed(n, TWOS, lenpnt) + b", samples 0 to 0 |%s\xe2\x96\x88%s|" % (b" " * 16, b" " * 15)
                 for n in (b"b.adf", b"c.adf")]  # every word 0: the first cell of the upper half, full
        lines = [R.on_terminal(checked(b"a.adf", files["a.adf"]) + drawn(files["a.adf"]))] + \
            [R.on_terminal(z) for z in zeros]
        first = R.on_terminal(K.BANNER) + lines[0] + lines[1]
        self.assertEqual(first, t.wait_for(len(first))[:len(first)])
        t.proc.send_signal(signal.SIGINT)
        out, status = t.finish()
        if status != -signal.SIGINT:
            self.assertEqual((first + lines[2] + R.on_terminal(check_account(3, 0, 1)), 3), (out, status))
            return
        rest = out[len(first):]
        shown = 2 + rest.startswith(lines[2])
        rest = rest[len(lines[2]):] if shown == 3 else rest
        stopped = [b"\r\n\r\nsignflip: stopped; %d listed, 0 refused, 1 at odds with their header, the rest not"
                   b" reached\r\n" % n for n in (shown, shown - 1)]
        self.assertIn(rest, stopped)
        self.assertFiles(files)

    def test_a_conversion_draws_no_histogram_and_keeps_its_account(self):
        files = {"a.adf": TABLE["twos-inside.adf"], "b.adf": TABLE["twos-flipped.adf"]}
        self.fresh(files)
        t = R.Terminal(self.dir, ["-y", "--check", "*.adf"])
        self.addCleanup(t.close)
        out = K.BANNER + K.converting(b"a.adf", files["a.adf"]) + refused(b"b.adf", files["b.adf"])
        self.assertEqual((R.on_terminal(out + K.account(1, 0, 1)), 2), t.finish())
        self.assertFiles(K.with_converted(files, "a.adf"))

    def test_list_without_check_keeps_its_account(self):
        files = {"a.adf": TABLE["twos-flipped.adf"]}
        self.fresh(files)
        t = R.Terminal(self.dir, ["--list", "a.adf"])
        self.addCleanup(t.close)
        self.assertEqual((R.on_terminal(K.BANNER + K.listed(b"a.adf", TWOS, 3000) + K.list_account(1, 0)),
                          0), t.finish())


STRACE = shutil.which("strace")


@unittest.skipUnless(POSIX and STRACE and len(shlex.split(os.environ.get("SIGNFLIP_CMD", ""))) == 1,
                     "needs strace and a native program")
class ReadsTest(R.Scratch):
    """How often each sample byte is read, from the trace of the reads
    and writes: a -y batch with --check reads the samples of a file it
    converts as often as without (the journal's pass and the conversion),
    those of a file it refuses or finds already converted once, and
    writes nothing to them; --list reads no sample without --check."""

    ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")

    def traced(self, args):
        log = self.at("trace.log")
        p = subprocess.run([STRACE, "-f", "-y", "-qq", "-e", "trace=pread64,pwrite64", "-o", log] + K.program() + args,
                           cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=120, env=self.ENV,
                           preexec_fn=R.default_signals)
        with open(log) as f:
            trace = f.read()
        os.remove(log)
        return p.stdout, p.returncode, trace

    def coverage(self, trace, name, lenpnt):
        """How many times each byte of name's sample area was read, as a
        Counter of counts over its bytes; and the bytes written there."""
        calls = []
        for _, _, _, call in R.strace_calls(trace):
            m = re.match(r'(pread64|pwrite64)\(\d+<([^>]*)>, .*, (\d+), (\d+)\)\s+= (\d+)', call)
            if m and os.path.basename(m.group(2)) == name:
                calls.append((m.group(1), int(m.group(4)), int(m.group(5))))
        edges = [0] * (2 * lenpnt + 1)  # +1 where a read begins, -1 where it ends
        written = 0
        for kind, at, n in calls:
            lo, hi = max(at, K.SAMPLES_AT) - K.SAMPLES_AT, min(at + n, K.SAMPLES_AT + 2 * lenpnt) - K.SAMPLES_AT
            if hi <= lo:
                continue
            if kind == "pwrite64":
                written += hi - lo
                continue
            edges[lo] += 1
            edges[hi] -= 1
        times, now = collections.Counter(), 0
        for b in range(2 * lenpnt):
            now += edges[b]
            times[now] += 1
        return times, written

    def test_each_sample_byte_is_read_as_often_as_without_check(self):
        files = {"a.adf": rec(TWOS, sine(700000, 2000), seed=1), "b.adf": TABLE["twos-flipped.adf"],
                 "c.adf": TABLE["offset-inside.adf"]}  # a.adf: two chunks
        n = {k: len(words_of(v)) for k, v in files.items()}
        for jobs in ("--jobs=1", "--jobs=4"):
            with self.subTest(jobs=jobs):
                self.fresh(files)
                out, status, plain = self.traced(["-y", "-2", jobs, "*.adf"])
                self.assertEqual(0, status)
                self.fresh(files)
                out, status, checked = self.traced(["-y", "-2", "--check", jobs, "*.adf"])
                self.assertEqual(K.BANNER + K.converting(b"a.adf", files["a.adf"]) + refused(b"b.adf", files["b.adf"])
                                 + already(b"c.adf", files["c.adf"]), out)
                self.assertEqual(2, status)
                self.assertEqual(self.coverage(plain, "a.adf", n["a.adf"]), self.coverage(checked, "a.adf", n["a.adf"]))
                self.assertEqual(({2: 2 * n["a.adf"]}, 2 * n["a.adf"]), self.coverage(checked, "a.adf", n["a.adf"]))
                self.assertEqual(({1: 2 * n["b.adf"]}, 0), self.coverage(checked, "b.adf", n["b.adf"]))
                self.assertEqual(({1: 2 * n["c.adf"]}, 0), self.coverage(checked, "c.adf", n["c.adf"]))
                self.assertEqual(({0: 2 * n["c.adf"]}, 0), self.coverage(plain, "c.adf", n["c.adf"]))

    def test_list_reads_the_samples_only_with_check(self):
        files = {"a.adf": rec(TWOS, sine(700000, 2000), seed=1), "b.adf": TABLE["twos-flipped.adf"]}
        self.fresh(files)
        for args, times in ((["--list", "*.adf"], 0), (["--list", "--check", "*.adf"], 1)):
            with self.subTest(args=args):
                out, status, trace = self.traced(args)
                for name, data in files.items():
                    words = len(words_of(data))
                    self.assertEqual(({times: 2 * words}, 0), self.coverage(trace, name, words), name)
                self.assertFiles(files)


if __name__ == "__main__":
    K.main()
