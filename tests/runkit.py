"""Running the built program in a black-box case: the one base class of the
cases (a scratch folder of its own, the program run there, every byte of
every file compared after), keys waiting in a pipe, a pseudo-terminal,
signals set back to their defaults, other users, and a run timed and
measured. What a run prints and the recordings it meets are in adfkit.py.

Nothing here needs SIGNFLIP_CMD until a program is run, so that a suite
of another program (mkadf, the completion) may use the base class too.
"""
import fcntl
import os
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import adfkit as K
import journalkit as J

RUNNER = shlex.split(os.environ.get("SIGNFLIP_CMD", ""))
UNDER_WINE = bool(RUNNER) and os.path.basename(RUNNER[0]).startswith("wine")
POSIX = not UNDER_WINE
DIRECT = len(RUNNER) == 1  # the program itself, not a runner: signals, kills and rusage reach it
ROOT = POSIX and os.geteuid() == 0
NOBODY = 65534  # the other user, and his group
SETPRIV = shutil.which("setpriv")
GNU_TIME = "/usr/bin/time"


def posix_only(why):
    return unittest.skipIf(UNDER_WINE, "POSIX only (%s); the program runs under wine" % why)


needs_kill = unittest.skipUnless(POSIX and DIRECT, "kills the program itself, which must run natively")


# ---- signals, pipes, processes ----------------------------------------------

# Every signal that another process or the system can send to end the
# program; a run holds them all while it changes a file.
HELD = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE,
        signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
        signal.SIGXCPU, signal.SIGXFSZ, signal.SIGIO]
HELD += [getattr(signal, n) for n in ("SIGPWR", "SIGSTKFLT") if hasattr(signal, n)]
HELD += list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


def default_signals():
    """For a program started here (preexec_fn): whoever runs the suite may
    ignore some signals (a background job ignores SIGINT), and the program
    keeps what it inherits, so undo that."""
    for s in HELD:
        signal.signal(s, signal.SIG_DFL)


def keys_in_pipe(keys):
    """A pipe's read end that already holds keys, its write end closed."""
    r, w = os.pipe()
    os.write(w, keys)
    os.close(w)
    return r


def read_until(fd, enough, timeout):
    """Reads fd until enough(data) holds, end of input or timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while not enough(data):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            piece = os.read(fd, 65536)
        except OSError:  # a terminal whose other side is gone
            piece = b""
        if not piece:
            break
        data += piece
    return data


def process_state(pid):
    """The state letter of pid (T: stopped, Z: a zombie)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(0, n, 4096):
        if a[i:i + 4096] != b[i:i + 4096]:
            return next((j for j in range(i, min(i + 4096, n)) if a[j] != b[j]), n)
    return n


def as_user(uid=NOBODY):
    """setpriv's words that run a command as uid, its group the same number."""
    return [SETPRIV or "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]



class Holder:
    """Another program holding a lock on a file while the case runs."""

    def __init__(self, test, path):
        self.p = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys; f = open(sys.argv[1], 'r+b');"
             " fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB); print('held', flush=True); sys.stdin.read()",
             path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        test.addCleanup(self.p.wait)
        test.addCleanup(self.p.stdin.close)
        test.assertEqual(b"held\n", self.p.stdout.readline())

# ---- a terminal -------------------------------------------------------------

def on_terminal(text):
    """What a terminal with its usual output settings shows of text."""
    return text.replace(b"\n", b"\r\n")


# The status line of a long run on a terminal, below the texts: drawn (a
# free row made below the cursor's, the cursor kept, the line written at the
# start of that row and the rest of the row cleared) and erased.
STATUS_DRAWN = re.compile(rb"\x1bD\x1bM\x1b7\x1bD\r([^\x1b]*)\x1b\[K\x1b8")
STATUS_ERASED = b"\x1b7\x1bD\r\x1b[K\x1b8"


def without_status(out):
    """What a terminal got, without the drawing and erasing of the status line."""
    return STATUS_DRAWN.sub(b"", out).replace(STATUS_ERASED, b"")


# Runs the command after its first argument as a job of its own, as a shell
# with job control does, in the terminal's foreground ("fg") or not ("bg"),
# and waits for it: so its process group is not orphaned and Ctrl-Z stops it.
JOB_SHELL = r"""
import os, signal, sys
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.setpgid(0, 0)
    if sys.argv[1] == "fg":
        os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execvp(sys.argv[2], sys.argv[2:])
while True:
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status) or os.WIFSIGNALED(status):
        sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
"""


class Terminal:
    """The program with a pseudo-terminal as its controlling terminal,
    standard input, output and error, as when started from a shell: as a
    job of a job-control shell if job is "fg" or "bg", else as the
    terminal's session leader. The environment is passed on."""

    def __init__(self, cwd, args, typed=b"", job=None):
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        self.before = termios.tcgetattr(slave)
        self.out = b""
        if typed:  # typed before the start, when the terminal itself still echoes
            os.write(self.master, typed)
            self._drain()

        def child():
            default_signals()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        shell = [sys.executable, "-c", JOB_SHELL, job] if job else []
        self.proc = subprocess.Popen(shell + K.program() + args, cwd=cwd, stdin=slave, stdout=slave,
                                     stderr=slave, start_new_session=True, preexec_fn=child)
        os.close(slave)

    def _drain(self, quiet=0.3):
        while select.select([self.master], [], [], quiet)[0]:
            os.read(self.master, 65536)

    def _read_until(self, done, data, timeout):
        deadline = time.monotonic() + timeout
        while not done(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: every descriptor of the terminal's other side is closed
                break
            if not chunk:
                break
            data += chunk
        return data

    def wait_for(self, length, timeout=20):
        """Output so far, once it holds at least length bytes."""
        self.out = self._read_until(lambda d: len(d) >= length, self.out, timeout)
        return self.out

    def send(self, keys):
        os.write(self.master, keys)

    def foreground(self):
        """The terminal's foreground process group."""
        return os.tcgetpgrp(self.master)

    def settings(self):
        fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def finish(self, timeout=30):
        """All output and the exit status, once the program has ended."""
        self.out = self._read_until(lambda d: False, self.out, timeout)
        try:
            status = self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return self.out, status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


# ---- the case's folder ------------------------------------------------------

def scratch_folder(name=None):
    """A new folder under $TMPDIR (or /tmp: tests/run_all.sh puts a tmpfs of
    its own there), named for the suite that runs (and name); its path.
    Whoever makes it removes it."""
    suite = os.path.splitext(os.path.basename(sys.argv[0]))[0] or "signflip_test"
    return tempfile.mkdtemp(prefix=suite + "." + (name + "." if name else ""))


class Scratch(unittest.TestCase):
    """A case in a folder of its own (self.dir), removed when it ends: the
    program run there, with keys waiting on its input if given, and its
    output, its status and every byte of the files afterwards compared."""

    maxDiff = 4000

    def setUp(self):
        self.dir = scratch_folder()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def at(self, *names):
        return os.path.join(self.dir, *names)

    def folder(self, name, mode=0o755, uid=-1, gid=-1):
        """Makes the folder name here with mode, owned by uid and gid where
        given; its path."""
        path = self.at(name)
        os.mkdir(path)
        if uid != -1 or gid != -1:
            os.chown(path, uid, gid)
        os.chmod(path, mode)  # after the chown, which clears setgid
        return path

    def write(self, files):
        """Writes files (name -> bytes) here, their folders made, beside
        what is there; returns a copy of files."""
        for name, data in files.items():
            os.makedirs(os.path.dirname(self.at(name)), exist_ok=True)
            K.put(self.at(name), data)
        return dict(files)

    def fresh(self, files=None):
        """Empties the folder and writes files (name -> bytes) into it."""
        for e in os.listdir(self.dir):
            p = self.at(e)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.remove(p)
        self.write(files or {})

    def signflip(self, args, keys=None, stdin=subprocess.DEVNULL, cwd=None, command=None, timeout=60):
        """Runs the program (or command) here (or in cwd), its signals
        their defaults; keys, if given, wait in a pipe on its input.
        Returns its output and status."""
        def run(stdin):
            return K.run(args, cwd=cwd or self.dir, stdin=stdin, timeout=timeout, command=command,
                         preexec_fn=default_signals)
        if keys is None:
            return run(stdin)
        fd = keys_in_pipe(keys)
        try:
            return run(fd)
        finally:
            os.close(fd)

    def program_as(self, uid=NOBODY):
        """The program's command run as uid, from a copy that user can reach."""
        return as_user(uid) + K.program_for_others(self)

    def state(self):
        """Every regular file below the folder, by relative path."""
        files = {}
        for root, dirs, names in os.walk(self.dir):
            for n in names:
                p = os.path.join(root, n)
                if stat.S_ISREG(os.lstat(p).st_mode):
                    files[os.path.relpath(p, self.dir).replace(os.sep, "/")] = K.get(p)
        return files

    def assertSame(self, name, got, data):
        if got != data:
            self.fail("%s: %d bytes, expected %d; first difference at byte %d"
                      % (name, len(got), len(data), first_difference(got, data)))

    def assertFiles(self, expected):
        """Every regular file below the folder (relative path -> bytes), nothing more."""
        got = self.state()
        self.assertEqual(sorted(expected), sorted(got), "files in the directory")
        for name, data in expected.items():
            self.assertSame(name, got[name], data)

    def assertFolder(self, folder, expected):
        """Every regular file in folder (name -> bytes), nothing more."""
        got = {n: K.get(os.path.join(folder, n)) for n in os.listdir(folder)
               if stat.S_ISREG(os.lstat(os.path.join(folder, n)).st_mode)}
        for name, data in expected.items():
            if name in got:
                self.assertSame(name, got[name], data)
        self.assertEqual(sorted(expected), sorted(got), "files in " + folder)

    def assertNamed(self, expected):
        """Each file named (name -> bytes) holds its bytes; others may lie beside them."""
        for name, data in expected.items():
            self.assertEqual(data, K.get(self.at(name)), name)

    def assertRun(self, args, out, status, files=None, **kw):
        """Runs args (as signflip takes them); checks the whole output, the
        status and, if given, every file after it."""
        got, rc = self.signflip(args, **kw)
        self.assertEqual(out, got)
        self.assertEqual(status, rc)
        if files is not None:
            self.assertFiles(files)

    # Runs killed (SIGKILL) part-way: their writes are in the page cache,
    # as after a real crash of the program.

    def killed_mid_file(self, folder, name, data):
        """Writes data to folder/name, starts a -y run on it and kills it
        once the mark is on the header and the samples are part converted;
        returns the bytes it left."""
        path = os.path.join(folder, name)
        area_end = K.SAMPLES_AT + 2 * K.lenpnt_of(data)
        first = data[K.SAMPLES_AT:K.SAMPLES_AT + 512]
        last = data[area_end - 512:area_end]
        for _ in range(5):
            K.put(path, data)
            p = subprocess.Popen(K.program() + ["-y", name], cwd=folder,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=default_signals)
            with open(path, "rb") as f:
                fd = f.fileno()
                deadline = time.monotonic() + 30
                while p.poll() is None and time.monotonic() < deadline:
                    if (K.coding_of(os.pread(fd, 4, 0)) >= K.MARK
                            and os.pread(fd, 512, K.SAMPLES_AT) != first
                            and os.pread(fd, 512, area_end - 512) == last):
                        break
            p.kill()
            p.wait()
            left = K.get(path)
            if (K.coding_of(left) >= K.MARK and left[K.SAMPLES_AT:K.SAMPLES_AT + 512] != first
                    and left[area_end - 512:area_end] == last):
                return left
            for n in J.journals(folder):
                os.remove(os.path.join(folder, n))
        self.fail("no run was caught part-way through " + name)

    def killed_batch(self, folder, names, data, pattern="f?.adf", command=None, owners=None):
        """Writes data under each of names in folder (owned by owners[k] if
        given, every file then writable by all), starts a -y run over
        pattern, which matches them (one batch), and kills it once every
        file carries the mark (their samples perhaps part converted);
        returns the bytes left of each."""
        paths = [os.path.join(folder, n) for n in names]
        for _ in range(10):
            for n in J.journals(folder):
                os.remove(os.path.join(folder, n))
            for k, p in enumerate(paths):
                K.put(p, data)
                if owners:
                    os.chown(p, owners[k], owners[k])
                    os.chmod(p, 0o666)
            p = subprocess.Popen((command or K.program()) + ["-y", pattern], cwd=folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=default_signals)
            fds = [os.open(path, os.O_RDONLY) for path in paths]
            try:
                deadline = time.monotonic() + 30
                while p.poll() is None and time.monotonic() < deadline:
                    if all(K.coding_of(os.pread(fd, 4, 0)) >= K.MARK for fd in fds):
                        break
                p.kill()
                p.wait()
            finally:
                for fd in fds:
                    os.close(fd)
            left = [K.get(path) for path in paths]
            if all(K.coding_of(b) >= K.MARK for b in left) and J.journals(folder):
                return left
        self.fail("no batch was caught part-way through %s" % names)


# ---- a run timed and measured -----------------------------------------------

def strace_calls(trace):
    """The calls of an strace -f log, each whole, in the order they began:
    (the line that began it, the line that ended it, its thread, its text,
    put back together where another thread's call came between)."""
    out, unfinished = [], {}
    for i, line in enumerate(trace.splitlines()):
        pid, _, call = line.partition(" ")
        call = call.lstrip()
        if call.endswith(" <unfinished ...>"):
            unfinished[pid] = (i, call[:-len(" <unfinished ...>")])
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", call)
        if resumed:
            began, head = unfinished.pop(pid, (i, ""))
            out.append((began, i, pid, head + resumed.group(1)))
        else:
            out.append((i, i, pid, call))
    return sorted(out)


def high_water(pid):
    """The peak resident memory in KiB so far of pid's child, or None."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            child = int(f.read().split()[0])
        with open("/proc/%d/status" % child) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    except (OSError, IndexError, StopIteration, ValueError):
        return None


def measured(command, cwd, timeout, term_at=None, memory=False):
    """Runs command in a session of its own; returns its output, its status
    (-N for signal N, None if it was still running after timeout and
    killed), the seconds it took, with memory its peak resident memory in
    KiB as GNU time saw it (a child forked from this large process would
    count this one's pages), and how long after the SIGTERM sent at term_at
    seconds it ended."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile() as peak:
        if memory:
            command = [GNU_TIME, "-f", "%x %M", "-o", peak.name] + command
        t0 = time.monotonic()
        p = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.DEVNULL, preexec_fn=default_signals, start_new_session=True)
        sent, status, kib = None, None, None
        try:
            status = p.wait(term_at) if term_at is not None else None
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGTERM)
            sent = time.monotonic()
        try:
            status = p.wait(max(timeout - (time.monotonic() - t0), 0)) if status is None else status
        except subprocess.TimeoutExpired:
            if memory:  # the peak so far, of the program GNU time runs
                kib = high_water(p.pid)
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        ended = time.monotonic()
        out.seek(0)
        if memory and status is not None:
            code, kib = peak.read().decode().split()[-2:]
            status, kib = int(code), int(kib)
        return out.read(), status, ended - t0, kib, (None if sent is None else ended - sent)
