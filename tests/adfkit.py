"""Shared pieces of the black-box tests: recordings, the expected result of
a conversion, every text a run says as the tests expect it (each spelt
here once), and running the built program. The case's scratch folder,
terminals, signals and other users are in runkit.py.

The program under test is named by the SIGNFLIP_CMD environment variable,
split at blanks (for example "build/debug/signflip" or
"wine build/win/signflip.exe"); the tests read it, the program does not.
"""
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

ADH_SIZE = 98
SAMPLES_AT = 512
BLOCK = 8192

BANNER = (b"\n\nSIGNFLIP 1.01, change the coding of a .ADF file from 2s complement to"
          b"\n                        offset binary or vice versa\n")
USAGE = (b"\n\nUsage: signflip [options] file.adf"
         b"\nwhere options are:"
         b"\n\t-2 only convert 2s complement files to offset binary"
         b"\n\t-o only convert offset binary files to 2s complement"
         b"\n\t-y yes, don't ask me"
         b"\n\nfile.adf may be a wildcard")
# --help: the usage, then a line for each long option.
HELP = USAGE + (b"\n\t--list show each file's coding and what a run would do, change nothing"
                b"\n\t--check read every sample word and tell whether they fit the header's coding;"
                b"\n\t\ta conversion refuses a file whose samples do not fit it"
                b"\n\t--keep-time give each converted file back its modification time"
                b"\n\t--jobs=N use N threads, 1 to 64 (default: the CPUs available, at most 8)"
                b"\n\t--shard=K/N take only the files of shard K of N (with -2 or -o)"
                b"\n\t--log=FILE add to FILE a line for the run and one for each file it reaches"
                b"\n\t--undo=FILE convert back the files that the last run in log FILE converted,"
                b"\n\t\tif unchanged since; given instead of file.adf, with no switch but --list and --log="
                b"\n\t--help show this text"
                b"\n\t--version show the banner only")
NAMES = {0: b"2s complement", 2048: b"offset binary"}
MARK = 16384  # ictln of a file on its way to 2s complement (to offset binary: plus 2048)


def account(converted, skipped, refused):
    """The last line of a run on a terminal."""
    return b"\n\nsignflip: %d converted, %d skipped, %d refused\n" % (converted, skipped, refused)


def list_account(listed, refused):
    return b"\n\nsignflip: %d listed, %d refused\n" % (listed, refused)


def stopped(converted, skipped, refused, go_on=None):
    """The last line of a run on a terminal ended by "Abort?" or a signal;
    with go_on (b"-2" or b"-o"), the line after it of a run without -2 or
    -o that converted files in one direction."""
    return (b"\n\nsignflip: stopped; %d converted, %d skipped, %d refused, the rest not reached\n"
            % (converted, skipped, refused)) + (b"" if go_on is None else go_on_text(go_on))


def go_on_text(switch):
    """How a stopped run goes on: the switch that converts the rest without
    converting back what the run converted."""
    return (b"signflip: run again with %s to convert the rest; without -2 or -o\n"
            b"          the files converted here would be converted back\n" % switch)


# ---- what a run says of a file, and of its command line ---------------------

def said(path, text):
    """A line a run says of the file at path."""
    return b"\n<" + path + b"> " + text


def listed(path, ictln, lenpnt):
    """What --list says of a recording it would convert: its coding and length."""
    return said(path, b"is %s, %d words" % (NAMES[ictln], lenpnt))


def listed_file(path, data):
    """The --list line of the recording data."""
    return listed(path, coding_of(data), lenpnt_of(data))


def question(path, ictln):
    return said(path, b"is %s, convert it to %s? " % (NAMES[ictln], NAMES[2048 - ictln]))


def already(path, ictln):
    return said(path, b"is already " + NAMES[ictln])


def converting_to(path, ictln):
    """The line a conversion of a file in coding ictln begins with, before its figures."""
    return b"\nconverting <" + path + b"> to " + NAMES[2048 - ictln] + b"\n"


def packed(path):
    return said(path, b"is packed, not processing")


def unknown(path, ictln):
    return said(path, b"has unknown coding %d, not processing" % ictln)


def shorter(path):
    return said(path, b"is shorter than its header says, not processing")


def negative(path):
    return said(path, b"has a negative length, not processing")


def read_error(path):
    return said(path, b"read error")


def cannot_open(path):
    return b"\ncannot open file " + path


def no_match(pattern):
    return b"\nno file matches <" + pattern + b">"


def seen(path):
    """A file reached again in a run, by a link or another pattern."""
    return said(path, b"was already converted in this run")


def in_use(path):
    return said(path, b"is in use by another program, not processing")


def changed_at_question(path):
    return said(path, b"changed while waiting for an answer, not processing")


def left_unchanged(path):
    """The end of a conversion that could not finish and put the file back."""
    return said(path, b"left unchanged")


def error_writing(path):
    return b"\nerror writing <" + path + b">"


def error_reading(path):
    return b"\nerror reading <" + path + b">"


def too_full(path):
    """A file on a disk with no room for its journal."""
    return said(path, b"is on a disk too full for its journal, not processing")


def a_journal(path):
    """A journal named exactly."""
    return said(path, b"is a journal of signflip, not processing")


def interrupted(path):
    """What --list says of a file a run left half-converted, its journal beside it."""
    return said(path, b"was left half-converted by an interrupted run")


def restored(path):
    return interrupted(path) + b"; restored"


def journal_missing(path):
    return interrupted(path) + b" and its journal is missing, not processing"


def unrestorable(path):
    """A marked file at its recorded name that no longer fits its entry."""
    return said(path, b"has changed since its conversion was interrupted; cannot be restored")


def stranger(path):
    return said(path, b"has a journal written by another user, not processing")


def no_journal(path):
    return said(path, b"is in a folder where no journal can be written, not processing")


def elsewhere(path, journal):
    """What a run says of a journal entry (of a journal that counts) whose
    file is not in its folder."""
    return (b"\n<%s> has a journal entry but is not in its folder; move it back, or remove %s if it is gone"
            b" for good" % (path, journal))


def not_undone(path):
    """An undo's file that is no longer what the logged run left."""
    return said(path, b"changed since it was converted, not undone")


def cannot_open_log(name):
    return b"\ncannot open log " + name


def not_a_log(name):
    return b"\n" + name + b" is not a log of signflip"


def writable_by_others(name):
    """The line after not_a_log of a log another user could have written."""
    return b"\n" + name + b" could be written by another user; not undoing"


def invalid(arg):
    return b"\ninvalid switch " + arg + USAGE


CONFLICT = b"\nyou can't have both -o and -2"
NEEDS_DIRECTION = b"\n--shard needs -2 or -o"
ABORT = b"\nAbort? "
# On standard error, of a run whose output could not be written.
OUTPUT_FAILED = b"signflip: cannot write to standard output"



def program():
    cmd = os.environ.get("SIGNFLIP_CMD")
    if not cmd:
        raise RuntimeError("SIGNFLIP_CMD names the program under test")
    return shlex.split(cmd)


def program_for_others(test):
    """The program command with the program's file copied into a fresh
    folder under $TMPDIR (or /tmp) that every user may enter, for a case
    that runs it as another user: the checkout may sit where only its owner
    can go (root's home). The file is the command's last word (the .exe
    under wine); the folder goes when the test ends. Skips the test if
    other users cannot reach $TMPDIR."""
    cmd = program()
    base = os.path.realpath(tempfile.gettempdir())
    up = base
    while True:
        if not os.stat(up).st_mode & 0o001:
            test.skipTest("other users cannot enter %s, on the way to $TMPDIR (%s)" % (up, base))
        if up == os.path.dirname(up):
            break
        up = os.path.dirname(up)
    folder = tempfile.mkdtemp(prefix="signflip_bin.", dir=base)
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(cmd[-1]))
    shutil.copyfile(cmd[-1], copy)
    os.chmod(copy, 0o755)
    return cmd[:-1] + [copy]


def header(ictln=0, lenpnt=0, bpack=b"N", seed=1):
    """98 header bytes: the given fields, every other byte a pattern."""
    h = bytearray((seed * 37 + i * 11) & 0xFF for i in range(ADH_SIZE))
    h[1:2] = bpack
    h[2:4] = struct.pack("<h", ictln)
    h[16:20] = struct.pack("<i", lenpnt)
    return bytes(h)


def samples(n, seed=0):
    """n sample words spread over the whole 16-bit range, edges included."""
    edge = [0, 1, 0x7FFF, 0x8000, 0xFFFF, 0xF800, 0x07FF, 0x0800]
    words = [edge[k] if k < len(edge) else (k * 40503 + seed * 7919) & 0xFFFF
             for k in range(n)]
    return struct.pack("<%dH" % n, *words)


def recording(ictln=0, lenpnt=0, words=None, tail=b"", bpack=b"N", seed=1):
    """A whole file: header, bytes 98-511, lenpnt words (or `words` of them), tail."""
    n = lenpnt if words is None else words
    rest = bytes((seed * 13 + i * 7) & 0xFF for i in range(SAMPLES_AT - ADH_SIZE))
    return header(ictln, lenpnt, bpack, seed) + rest + samples(max(n, 0), seed) + tail


def big_recording(blocks, seed, tail):
    """A recording of `blocks` whole blocks, made fast by repeating one
    block, and what a complete conversion makes of it."""
    lenpnt = blocks * BLOCK
    one = recording(0, BLOCK, seed=seed)
    rest = one[ADH_SIZE:SAMPLES_AT]
    data = header(0, lenpnt, seed=seed) + rest + one[SAMPLES_AT:] * blocks + tail
    done = header(2048, lenpnt, seed=seed) + rest + converted(one)[SAMPLES_AT:] * blocks + tail
    return data, done


def coding_of(data):
    """The header's coding (ictln) of a recording's bytes."""
    return struct.unpack_from("<h", data, 2)[0]


def lenpnt_of(data):
    """The header's count of sample words."""
    return struct.unpack_from("<i", data, 16)[0]


def with_converted(files, *names):
    """files (name -> bytes) after a complete conversion of names."""
    out = dict(files)
    for n in names:
        out[n] = converted(files[n])
    return out


def converted(data):
    """What a complete conversion makes of a file's bytes."""
    ictln, = struct.unpack_from("<h", data, 2)
    lenpnt, = struct.unpack_from("<i", data, 16)
    new = 2048 if ictln == 0 else 0
    delta = 2048 if new == 2048 else -2048
    out = bytearray(data)
    out[2:4] = struct.pack("<h", new)
    n = max(lenpnt, 0)
    if n:  # a file of the header alone has nothing at SAMPLES_AT
        words = struct.unpack_from("<%dH" % n, data, SAMPLES_AT)
        struct.pack_into("<%dH" % n, out, SAMPLES_AT, *((w + delta) & 0xFFFF for w in words))
    return bytes(out)


def progress(lenpnt):
    """The progress figures and final 100% of a complete conversion."""
    figs = b"".join(b"\r%d%%" % (l * 100 // lenpnt) for l in range(0, max(lenpnt, 0), BLOCK))
    return figs + b"\r100%"


def converting(path, data):
    """Everything a conversion of one file prints, from its converting line."""
    return converting_to(path, coding_of(data)) + progress(lenpnt_of(data))


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def get(path):
    with open(path, "rb") as f:
        return f.read()


def run(args, cwd=None, stdin=subprocess.DEVNULL, timeout=60, command=None, preexec_fn=None):
    """Runs the program (or command, a list of words); returns (stdout
    bytes, exit status)."""
    cmd = (command or program()) + list(args)
    p = subprocess.run(cmd, cwd=cwd, stdin=stdin, preexec_fn=preexec_fn,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if not p.stdout and cmd[0] == "wine" and stdin is subprocess.DEVNULL:
        # Every run prints at least the banner, so no output at all means
        # the program did not run to its end; under wine that was seen once
        # in some thousand starts. One more try, said aloud: a fault that
        # comes every time still fails, and so does a first run that got as
        # far as changing a file, since the files are checked after the
        # second.
        sys.stderr.write("note: wine gave no output for %r (status %d, stderr %r); once more\n"
                         % (args, p.returncode, p.stderr[-300:]))
        p = subprocess.run(cmd, cwd=cwd, stdin=stdin, preexec_fn=preexec_fn,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.stdout, p.returncode


def in_order(out, messages):
    """True if out is whole messages, each of the list messages in order,
    some perhaps skipped (what a run drops when its output cannot take it)."""
    pos, i = 0, 0
    while pos < len(out):
        while i < len(messages) and not out.startswith(messages[i], pos):
            i += 1
        if i == len(messages):
            return False
        pos += len(messages[i])
        i += 1
    return True


def last_figures(out):
    """out with every run of progress figures cut to its last figure: what
    a terminal that was slow may be given (the latest figure of a file
    stands for those before it)."""
    return re.sub(rb"(?:\r\d+%)+", lambda m: m.group(0)[m.group(0).rindex(b"\r"):], out)


def in_order_but_cut(out, messages):
    """As in_order, where the last message may be cut short (a terminal or
    pipe that took part of a write, a run ended while writing)."""
    cuts = {0} | {n for m in set(messages) for n in range(1, len(m)) if out.endswith(m[:n])}
    return any(in_order(out[:len(out) - n], messages) for n in sorted(cuts))


def main(verbosity=1):
    """unittest.main for a suite; then every case it skipped, with the
    reason, is appended to the file that SIGNFLIP_SKIP_LOG names (one line
    each: the suite, the case, the reason), for tests/run_all.sh to list."""
    import unittest
    prog = unittest.main(verbosity=verbosity, exit=False)
    log = os.environ.get("SIGNFLIP_SKIP_LOG")
    if log and prog.result.skipped:
        suite = os.path.basename(sys.argv[0])
        runner = program()[0] if os.environ.get("SIGNFLIP_CMD") else ""
        if os.path.basename(runner).startswith("wine") and suite != "wine_test.py":
            suite += " under wine"
        with open(log, "a") as f:
            for case, reason in prog.result.skipped:
                name = case.id().split(".", 1)[-1]  # without "__main__."
                f.write("%s: %s: %s\n" % (suite, name, " ".join(reason.split())))
    sys.exit(0 if prog.result.wasSuccessful() else 1)
