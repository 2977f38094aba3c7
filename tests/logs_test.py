"""Black-box tests of who may have written a log: an undo believes a log
only if nobody but its owner (the caller or root) could have written it,
and a new log is readable by others only as far as every recording it
names is.

The attacks are those of a member of the caller's group: lines appended
to a log the group may write, and a log renamed over in a folder the group
may write. Each must end in the two refusal texts, status 2, and every file
as it was. The other user is uid 65534 with his group 65534, run through
setpriv: those cases need root. Run with the program named by SIGNFLIP_CMD;
POSIX only (modes, owners, umask).
"""
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402
import runkit as R  # noqa: E402
from adfkit import get, put  # noqa: E402

if R.UNDER_WINE:
    raise unittest.SkipTest("modes, owners and umasks of POSIX")

NOBODY = R.NOBODY
needs_other_user = unittest.skipUnless(os.geteuid() == 0 and R.SETPRIV and len(K.program()) == 1,
                                       "needs root, setpriv and a native program to act as uid 65534")


def refused(log):
    return K.BANNER + K.not_a_log(log) + K.writable_by_others(log)


@needs_other_user
class ForgedLogTest(R.Scratch):
    """The caller's a.adf converted with a record; the caller's priv.adf,
    which no other user may write, never converted by that run. Whatever
    the other user does to the log, an undo of it must not convert
    priv.adf: it refuses the log."""

    FILES = {"a.adf": K.recording(0, 100, seed=1), "priv/priv.adf": K.recording(0, 300, seed=2)}

    def setUp(self):
        super().setUp()
        up = os.path.realpath(self.dir)
        while up != os.path.dirname(up):
            up = os.path.dirname(up)
            if not os.stat(up).st_mode & 0o001:
                self.skipTest("uid 65534 cannot enter %s, on the way to the scratch folder" % up)

    def start(self):
        self.fresh(self.FILES)
        os.chmod(self.dir, 0o755)
        os.chmod(self.at("priv"), 0o755)
        for name in self.FILES:
            os.chmod(self.at(name), 0o644)  # he may read them, not write them

    def as_other(self, argv, data=None):
        p = subprocess.run(R.as_user() + argv,
                           cwd=self.dir, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(0, p.returncode, p.stderr)

    def logged(self, log, *names):
        out, status = self.signflip(["-y", "--log=" + log] + list(names))
        self.assertEqual(0, status, out)

    def forged(self, version):
        """A run line and a "converted" line for priv.adf as it is now: all
        of it what stat and a read of the file tell anyone who may read it."""
        path = self.at("priv/priv.adf")
        st = os.stat(path)
        run = {"run": "2024-01-01T00:00:00.000000000Z/1", "args": ["-y", "priv/priv.adf"], "version": version,
               "cwd": os.path.realpath(self.dir)}
        entry = {"run": run["run"], "path": "priv/priv.adf", "abs": os.path.realpath(path), "outcome": "converted",
                 "text": "", "volume": st.st_dev, "index": st.st_ino, "size": st.st_size,
                 "header": get(path)[:K.ADH_SIZE].hex(), "mtime": st.st_mtime_ns}
        return b"".join(json.dumps(o, separators=(",", ":")).encode() + b"\n" for o in (run, entry))

    def version_of(self, log):
        return json.loads(get(self.at(log)).split(b"\n")[0])["version"]

    # Each makes the log an undo is then asked for, as the caller and the
    # other user would, and returns its name.
    def appended_to_a_group_log(self):
        # Made 0664 for the group before the run (touched first, umask 002):
        # the run keeps the mode of a log that exists.
        fd = os.open(self.at("run.log"), os.O_CREAT | os.O_WRONLY, 0o664)
        os.fchown(fd, 0, NOBODY)
        os.fchmod(fd, 0o664)
        os.close(fd)
        self.logged("run.log", "a.adf")
        self.assertEqual(0o664, stat.S_IMODE(os.stat(self.at("run.log")).st_mode))
        self.as_other(["sh", "-c", 'cat >>"$1"', "sh", "run.log"], self.forged(self.version_of("run.log")))
        return "run.log"

    def renamed_over_in_a_setgid_folder(self):
        self.folder("lab", 0o2775, uid=0, gid=NOBODY)
        self.logged("lab/run.log", "a.adf")
        self.assertEqual(0o644, stat.S_IMODE(os.stat(self.at("lab/run.log")).st_mode))
        # Another of the caller's files that the group may write, given the
        # forged log and put at the log's name.
        put(self.at("lab/notes.txt"), b"to do\n")
        os.chmod(self.at("lab/notes.txt"), 0o664)
        log = get(self.at("lab/run.log")) + self.forged(self.version_of("lab/run.log"))
        self.as_other(["sh", "-c", 'cat >"$1"', "sh", "lab/notes.txt"], log)
        self.as_other(["mv", "-f", "lab/notes.txt", "lab/run.log"])
        return "lab/run.log"

    def another_log_renamed_over(self):
        # The caller's own record of an earlier run that converted priv.adf,
        # put at the name of the log of the run that converted a.adf.
        self.folder("lab", 0o2775, uid=0, gid=NOBODY)
        self.logged("lab/old.log", "priv/priv.adf")
        self.logged("lab/run.log", "a.adf")
        self.as_other(["mv", "-f", "lab/old.log", "lab/run.log"])
        self.assertEqual((0, 0o644), (os.stat(self.at("lab/run.log")).st_uid,
                                      stat.S_IMODE(os.stat(self.at("lab/run.log")).st_mode)))
        return "lab/run.log"

    def in_a_folder_of_the_other_user(self):
        # Its owner may rename anything in it, whatever its mode.
        self.folder("theirs", 0o755, uid=NOBODY, gid=NOBODY)
        self.logged("theirs/run.log", "a.adf")
        return "theirs/run.log"

    def test_a_log_another_user_could_write_is_refused(self):
        for make in (self.appended_to_a_group_log, self.renamed_over_in_a_setgid_folder,
                     self.another_log_renamed_over, self.in_a_folder_of_the_other_user):
            with self.subTest(make.__name__):
                self.start()
                log = make()
                before = self.state()
                self.assertRun(["--log=new.log", "--undo=" + log], refused(log.encode()), 2, before)

    def test_a_log_nobody_else_could_write_is_undone(self):
        for folder, mode in (("lab", 0o755), ("lab", 0o3775), ("lab", 0o1777)):
            with self.subTest(mode=oct(mode)):
                self.start()
                self.folder(folder, mode, uid=0, gid=NOBODY)
                self.logged(folder + "/run.log", "a.adf")
                self.assertRun(["--undo=" + folder + "/run.log"],
                               K.BANNER + K.converting(b"a.adf", K.converted(self.FILES["a.adf"])), 0,
                               dict(self.FILES, **{folder + "/run.log": get(self.at(folder + "/run.log"))}))


class NewLogModeTest(R.Scratch):
    """A new log is its owner's to read and write, and readable by the
    group and by others only as far as every recording it names is,
    whatever the umask; a log that exists keeps its mode."""

    def test_the_mode_of_a_new_log(self):
        cases = [  # the recordings' modes, the log's mode (None: none before the run), the log's mode after
            ([0o600], None, 0o600),
            ([0o644], None, 0o644),
            ([0o644, 0o640], None, 0o640),
            ([0o644, 0o604, 0o600], None, 0o600),
            ([0o640], 0o664, 0o664),
            ([0o600], 0o644, 0o644),
        ]
        for umask in (0o022, 0o002):
            for modes, before, after in cases:
                with self.subTest(umask=oct(umask), modes=[oct(m) for m in modes], before=before):
                    names = ["f%d.adf" % i for i in range(len(modes))]
                    self.fresh({n: K.recording(0, 50 + i, seed=i) for i, n in enumerate(names)})
                    for n, m in zip(names, modes):
                        os.chmod(self.at(n), m)
                    if before is not None:
                        put(self.at("run.log"), b"")
                        os.chmod(self.at("run.log"), before)
                    was = os.umask(umask)
                    try:
                        out, status = self.signflip(["-y", "-2", "--log=run.log"] + names)
                    finally:
                        os.umask(was)
                    self.assertEqual(0, status, out)
                    self.assertEqual(oct(after), oct(stat.S_IMODE(os.stat(self.at("run.log")).st_mode)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
