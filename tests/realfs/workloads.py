"""The workloads of the power-cut tests: signflip's own command lines over
recordings on a fresh file system, as the guest records them.

Each workload makes its recordings (put in lab/ of the file system before
the mark `ready`) and says for each what it is "as it was" at `ready` and
"converted", once the commands have done their work: the original bytes
("orig") or those of a whole conversion ("conv", adfkit.converted). The
guest copies fixtures/NAME/orig into the file system; fixtures/NAME/conv
holds the converted bytes, for the checks to compare with.
"""
import os
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import adfkit as K  # noqa: E402

ALL = "lab/*.adf"
REFUSED = "lab/c17.adf"  # the check workload's file at odds with its header


def one():
    return {"lab/take1.adf": K.recording(0, 2_200_000, seed=1)}  # 4.4 MB: five chunks of the conversion


def batch():
    return {"lab/b%02d.adf" % k: K.recording(0, 3000 + 1500 * k, seed=k + 1) for k in range(40)}


def two_batches():
    # A batch takes at most 1000 files: 1010 make two batches in one folder,
    # the second's journal committed while the first's samples are flushed.
    return {"lab/t%04d.adf" % k: K.recording(0, 200 + k % 97, seed=k + 1) for k in range(1010)}


def kill():
    return {"lab/k%02d.adf" % k: K.recording(0, 131072 + 64 * k, seed=k + 1) for k in range(40)}


def undo():
    # The setup converts them, with a log; the undo puts them back.
    return {"lab/u%02d.adf" % k: K.recording(0, 2000 + 700 * k, seed=k + 1) for k in range(40)}


def check():
    import check_test as C  # its recordings whose samples fit a coding, or do not
    files = {}
    for k in range(40):
        words = C.sine(4000 + 300 * k, 2000, phase=k)
        if "lab/c%02d.adf" % k == REFUSED:  # offset binary samples under a 2s complement header
            words = [w + 2048 for w in words]
        files["lab/c%02d.adf" % k] = C.rec(0, words, seed=k + 1)
    return files


# name: (recordings, kinds (before, after), setup commands, phases, the
# statuses the next run may end with, texts it may say). A phase is
# ("run", args) or ("kill", spins, args): started, and killed with kill -9
# once its batch's journal is in place and the loop has turned `spins`
# times more; the next run repeats the last phase begun (the first if none
# was).
#
# An undo takes a file only while it has the identity that the logged run
# left it with (its device and inode numbers): a state mounted anywhere
# but in the guest that recorded it has another device number, and FAT and
# exFAT give a file another inode number at each mount. There the next
# undo refuses the files that it has not put back yet, "changed since it
# was converted" (status 2): it converts nothing it cannot judge, and
# every other rule stays.
TO_OFFSET = ["-y", "-2", ALL]
WORKLOADS = {
    "one": (one, ("orig", "conv"), [], [("run", TO_OFFSET)], (0,), ()),
    "batch40": (batch, ("orig", "conv"), [], [("run", TO_OFFSET)], (0,), ()),
    "twobatch": (two_batches, ("orig", "conv"), [], [("run", TO_OFFSET)], (0,), ()),
    "kill9": (kill, ("orig", "conv"), [], [("kill", 3000, TO_OFFSET), ("run", TO_OFFSET)], (0,), ()),
    "undo": (undo, ("conv", "orig"), [["-y", "-2", "--log=run.log", ALL]], [("run", ["--undo=run.log"])], (0, 2),
             (b"changed since",)),
    "check": (check, ("orig", "conv"), [], [("run", ["-y", "-2", "--check", ALL])], (2,), ()),
}


def phases(name):
    return WORKLOADS[name][3]


def next_statuses(name):
    return WORKLOADS[name][4]


def allowed(name):
    return WORKLOADS[name][5]


def make(name, folder):
    """fixtures/NAME: orig/ and conv/, and kinds.txt: each file's kinds
    before and after (the check workload's refused file stays as it was)."""
    files = WORKLOADS[name][0]()
    before, after = WORKLOADS[name][1]
    with open(os.path.join(folder, "kinds.txt"), "w") as kinds:
        for path, data in sorted(files.items()):
            for kind, content in (("orig", data), ("conv", K.converted(data))):
                os.makedirs(os.path.join(folder, kind, os.path.dirname(path)), exist_ok=True)
                K.put(os.path.join(folder, kind, path), content)
            kinds.write("%s %s %s\n" % (path, before, before if path == REFUSED else after))


def expected(folder):
    """path: (bytes as it was, bytes converted), from what make wrote."""
    out = {}
    for line in open(os.path.join(folder, "kinds.txt")):
        path, before, after = line.split()
        out[path] = tuple(K.get(os.path.join(folder, kind, path)) for kind in (before, after))
    return out


def guest_script(fs, name, index, fixtures, rec, binary):
    """The guest's commands for one workload on disks index*2 and index*2+1."""
    _, _, setup, steps, _, _ = WORKLOADS[name]
    dev, log = "/dev/vd" + chr(ord("a") + 2 * index), "/dev/vd" + chr(ord("a") + 2 * index + 1)
    q = shlex.quote
    w = [". %s" % q(os.path.join(HERE, "guestlib.sh")),
         "BIN=%s" % q(binary),
         "record_begin %s %s %s %s %s %s" % (fs, name, dev, log, q(os.path.join(fixtures, "orig")), q(rec))]
    for k, args in enumerate(setup):
        w.append('"$BIN" %s >"$out/out.setup%d" 2>&1 </dev/null' % (" ".join(q(a) for a in args), k))
    w.append("record_ready")
    for k, phase in enumerate(steps, 1):
        args = " ".join(q(a) for a in phase[-1])
        if phase[0] == "kill":
            w.append('kill_phase %d %d "$BIN" %s' % (k, phase[1], args))
        else:
            w.append('run_phase %d "$BIN" %s' % (k, args))
    w.append("record_end")
    return "\n".join(w) + "\n"


def reported_converted(out):
    """The files a run's output says it converted, whole: its converting
    line, then 100%, and no failure said of it after that."""
    done = set()
    for piece in out.split(b"\nconverting <")[1:]:
        end = piece.find(b"> to ")
        if end < 0:
            continue
        path, rest = piece[:end], piece[end:]
        line_end = rest.find(b"\n")
        body = rest[line_end + 1:] if line_end >= 0 else b""
        nxt = body.find(b"\n")
        figures, after = (body, b"") if nxt < 0 else (body[:nxt], body[nxt:])
        failed = any(b"<" + path + b"> " + t in after for t in (b"left unchanged", b"could not be restored"))
        failed = failed or after.startswith((b"\nwrite error", b"\nerror writing"))
        if figures.endswith(b"\r100%") and not failed:
            done.add(path.decode(errors="replace"))
    return done


def recording_problems(name, rec, count):
    """What a recording's commands did that they should not have."""
    out = []
    for k, phase in enumerate(phases(name), 1):
        rc = open(os.path.join(rec, "rc.%d" % k)).read().strip()
        text = open(os.path.join(rec, "out.%d" % k), "rb").read()
        if phase[0] == "kill":
            n = len(reported_converted(text))
            if n >= count:
                out.append("phase %d was not killed mid-batch (it converted all %d files)" % (k, n))
        elif rc != str(next_statuses(name)[0]):  # in the guest that recorded it an undo finds every file
            out.append("phase %d ended with status %s: %r" % (k, rc, text[-300:]))
    return out
