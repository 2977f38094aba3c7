#!/usr/bin/python3
"""The benchmark: signflip against the I/O floor and against a numpy script.

Run by bench/run.sh, which builds the release binary first:

    bench.py --bin BUILD_DIR [--tiny] [--runs N] [--warmup N]
             [--dir PARENT] [--out FILE] [--signflip PROGRAM] [--keep]

In one run it measures, each figure the median of --runs runs after
--warmup runs that are not counted, on files in the page cache:
  1. one recording of 512 MiB (256 Mi words): signflip -y, the floor (dd
     rewriting the sample area in place, bs=1M, no arithmetic) and
     numpy_flip.py;
  2. 10,000 recordings of 64 KiB in one directory: signflip -y once with the
     pattern 'DIR/*.adf', dd once per file in one sh loop, numpy_flip.py once
     with the 10,000 paths;
  3. the peak resident memory of signflip (GNU time's %M) for a 1 MiB and
     for the 512 MiB recording.
The contenders take turns within each round, each round starting with the
next one. signflip gets -2 or -o by the coding the files have, so every run
converts; after every run the headers and some sample words are checked.
--tiny runs everything at 1 MiB and 20 files, once, so that CI can keep it
working; its timings mean nothing and its targets are not judged.
"""
import argparse
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "numpy_flip.py")
PYTHON = "/usr/bin/python3"
GNU_TIME = "/usr/bin/time"
SAMPLES_AT = 512
MIB = 1 << 20

# dd's in-place rewrite of the sample area: the same bytes, no arithmetic.
DD_ARGS = ["bs=1M", "conv=notrunc", "iflag=skip_bytes", "oflag=seek_bytes",
           f"skip={SAMPLES_AT}", f"seek={SAMPLES_AT}", "status=none"]
DD_LOOP = ('for f in "$1"/*.adf; do dd if="$f" of="$f" ' + " ".join(DD_ARGS) +
           ' || exit 1; done')

FULL = dict(big_words=256 * MIB, small_files=10000, small_words=32 * 1024,
            mem_words=MIB // 2, runs=5, warmup=1)
TINY = dict(big_words=MIB // 2, small_files=20, small_words=32 * 1024,
            mem_words=MIB // 2, runs=1, warmup=1)


class Failure(Exception):
    pass


def run(cmd, cwd=None):
    """Runs cmd with its output thrown away; returns the seconds it took."""
    start = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if p.returncode != 0:
        raise Failure(f"{' '.join(cmd[:4])} ... exited with {p.returncode}: "
                      f"{p.stderr.decode(errors='replace').strip()}")
    return took


# ---- the state of a recording, to check that a run really converted it

def probe_positions(words):
    step = max(1, words // 64)
    return sorted(set(range(0, words, step)) | {words - 1}) if words else []


def state(path, positions):
    """The coding field and the sample words at positions."""
    fd = os.open(path, os.O_RDONLY)
    try:
        coding = struct.unpack("<h", os.pread(fd, 2, 2))[0]
        words = tuple(struct.unpack("<H", os.pread(fd, 2, SAMPLES_AT + 2 * w))[0]
                      for w in positions)
    finally:
        os.close(fd)
    return coding, words


def expect_converted(before, after, path):
    coding, words = before
    delta = 2048 if coding == 0 else -2048
    want = (2048 - coding, tuple((w + delta) & 0xFFFF for w in words))
    if after != want:
        raise Failure(f"{path} was not converted (coding {coding} -> {after[0]})")


def expect_unchanged(before, after, path):
    if after != before:
        raise Failure(f"{path} changed under the floor's rewrite")


class Files:
    """A set of recordings of the same length, converted together."""

    def __init__(self, paths, words):
        self.paths = paths
        self.positions = probe_positions(words)

    def states(self):
        return [state(p, self.positions) for p in self.paths]

    def switch(self):
        """-2 or -o: the direction the files are to go next."""
        return "-2" if state(self.paths[0], [])[0] == 0 else "-o"

    def timed(self, cmd, converts, cwd=None):
        before = self.states()
        took = run(cmd, cwd)
        check = expect_converted if converts else expect_unchanged
        for path, b, a in zip(self.paths, before, self.states()):
            check(b, a, path)
        return took


# ---- fixtures

def make_fixtures(mkadf, scratch, sizes):
    need = (2 * (sizes["big_words"] + sizes["mem_words"]) +
            sizes["small_files"] * (2 * sizes["small_words"] + SAMPLES_AT)) * 11 // 10
    free = shutil.disk_usage(scratch).free
    if free < need:
        raise Failure(f"{scratch} has {free // MIB} MiB free, the fixtures need "
                      f"{need // MIB} MiB (choose another place with --dir)")
    big = os.path.join(scratch, "big.adf")
    mem = os.path.join(scratch, "one-mib.adf")
    small_dir = os.path.join(scratch, "small")
    os.mkdir(small_dir)
    for path, words in ((big, sizes["big_words"]), (mem, sizes["mem_words"])):
        subprocess.run([mkadf, path, str(words)], check=True)
    # One small recording from mkadf, copied: the same bytes, made faster.
    model = os.path.join(scratch, "model.adf")
    subprocess.run([mkadf, model, str(sizes["small_words"])], check=True)
    with open(model, "rb") as f:
        data = f.read()
    os.remove(model)
    small = [os.path.join(small_dir, f"rec{i:05d}.adf") for i in range(sizes["small_files"])]
    for path in small:
        with open(path, "wb") as f:
            f.write(data)
    # Into the page cache, and the fresh pages to disk, so that the timed
    # runs neither read the disk nor wait for the first writeback.
    for path in [big, mem] + small:
        with open(path, "rb") as f:
            while f.read(MIB):
                pass
    os.sync()
    return big, mem, small_dir, small


# ---- the measurements

def rounds(contenders, warmup, runs):
    """contenders: (name, function returning seconds). Returns name -> times."""
    times = {name: [] for name, _ in contenders}
    for r in range(warmup + runs):
        k = r % len(contenders)
        for name, fn in contenders[k:] + contenders[:k]:
            os.sync()  # the last run's pages written back, not competing with this one
            t = fn()
            if r >= warmup:
                times[name].append(t)
    return times


def peak_memory(signflip, files, warmup, runs, scratch):
    out = os.path.join(scratch, "time.out")
    kib = []
    for r in range(warmup + runs):
        files.timed([GNU_TIME, "-f", "%M", "-o", out, signflip, "-y", files.switch(),
                     files.paths[0]], converts=True)
        with open(out) as f:
            value = int(f.read().split()[-1])
        if r >= warmup:
            kib.append(value)
    return int(statistics.median(kib)), kib


def human_size(nbytes):
    return f"{nbytes // MIB} MiB" if nbytes >= MIB else f"{nbytes // 1024} KiB"


def build_flags(bindir):
    try:
        with open(os.path.join(bindir, "CMakeFiles", "converter.dir", "flags.make")) as f:
            for line in f:
                if line.startswith("CXX_FLAGS"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def measure(args, sizes, scratch):
    signflip = args.signflip or os.path.join(args.bin, "signflip")
    mkadf = os.path.join(args.bin, "mkadf")
    runs, warmup = sizes["runs"], sizes["warmup"]
    big, mem, small_dir, small = make_fixtures(mkadf, scratch, sizes)
    bigf = Files([big], sizes["big_words"])
    memf = Files([mem], sizes["mem_words"])
    smallf = Files(small, sizes["small_words"])
    pattern = os.path.join(small_dir, "*.adf")

    one = rounds([
        ("signflip", lambda: bigf.timed([signflip, "-y", bigf.switch(), big], True)),
        ("floor", lambda: bigf.timed(["dd", f"if={big}", f"of={big}"] + DD_ARGS, False)),
        ("script", lambda: bigf.timed([PYTHON, SCRIPT, big], True)),
    ], warmup, runs)
    many = rounds([
        ("signflip", lambda: smallf.timed([signflip, "-y", smallf.switch(), pattern], True)),
        ("floor", lambda: smallf.timed(["/bin/sh", "-c", DD_LOOP, "sh", small_dir], False)),
        ("script", lambda: smallf.timed([PYTHON, SCRIPT] + small, True)),
    ], warmup, runs)
    mem_small = peak_memory(signflip, memf, warmup, runs, scratch)
    mem_big = peak_memory(signflip, bigf, warmup, runs, scratch)
    return one, many, mem_small, mem_big


def report(args, sizes, one, many, mem_small, mem_big):
    med = lambda ts: statistics.median(ts)
    big_bytes = 2 * sizes["big_words"]
    small_bytes = 2 * sizes["small_words"]
    mem_bytes = 2 * sizes["mem_words"]
    n = sizes["small_files"]
    signflip = args.signflip or os.path.join(args.bin, "signflip")
    lines = [
        f"signflip benchmark, {time.strftime('%Y-%m-%d %H:%M')}, "
        f"nproc {len(os.sched_getaffinity(0))}, {cpu_model()}, "
        f"Linux {platform.release()}",
        f"program: {signflip}" + ("" if args.signflip else f" ({build_flags(args.bin)})"),
        f"medians of {sizes['runs']} run(s) after {sizes['warmup']} warm-up, "
        "files in the page cache, output to /dev/null"
        + ("  [tiny run: timings mean nothing]" if args.tiny else ""),
        "",
        f"{'':34}{'signflip':>11}{'floor (dd)':>12}{'numpy script':>14}"
        f"{'signflip/floor':>16}{'script/signflip':>17}{'script/floor':>14}",
    ]
    ratios = {}
    for label, key, t in ((f"1 recording of {human_size(big_bytes)}", "one", one),
                          (f"{n} recordings of {human_size(small_bytes)}", "many", many)):
        s, f, p = med(t["signflip"]), med(t["floor"]), med(t["script"])
        ratios[key] = (s / f, p / s)
        lines.append(f"{label:34}{s:>9.3f} s{f:>10.3f} s{p:>12.3f} s"
                     f"{s / f:>16.2f}{p / s:>17.2f}" + (f"{p / f:>14.2f}" if key == "one" else f"{'-':>14}"))
    lines.append("script/floor of the one recording: the most script/signflip can be for a program that\n"
                 "reads and writes every byte, as the floor does (the dd loop starts a process per file)")
    lines.append("")
    diff = abs(mem_big[0] - mem_small[0])
    lines.append(f"peak resident memory of signflip (GNU time %M): "
                 f"{mem_small[0]} KiB for {human_size(mem_bytes)}, "
                 f"{mem_big[0]} KiB for {human_size(big_bytes)}, difference {diff} KiB")
    lines.append("")
    lines.append("targets" + ("  (tiny run: not judged)" if args.tiny else ""))
    judged = [
        (f"{human_size(big_bytes)}: signflip/floor at most 1.2", ratios["one"][0], ratios["one"][0] <= 1.2),
        (f"{human_size(big_bytes)}: script/signflip at least 5", ratios["one"][1], ratios["one"][1] >= 5),
        (f"{n} files: script/signflip at least 3", ratios["many"][1], ratios["many"][1] >= 3),
        ("peak memory below 6144 KiB", max(mem_small[0], mem_big[0]), max(mem_small[0], mem_big[0]) < 6144),
        ("peak memory difference at most 512 KiB", diff, diff <= 512),
    ]
    for what, value, ok in judged:
        shown = f"{value:.2f}" if isinstance(value, float) else str(value)
        verdict = "-" if args.tiny else ("met" if ok else "MISSED")
        lines.append(f"  {what:44}{shown:>10}   {verdict}")
    lines.append("")
    lines.append("every run (seconds; KiB):")
    for label, t in (("1 recording", one), (f"{n} recordings", many)):
        for name in ("signflip", "floor", "script"):
            lines.append(f"  {label:20}{name:10}" + " ".join(f"{x:.3f}" for x in t[name]))
    lines.append(f"  {'peak memory':20}{human_size(mem_bytes):10}" + " ".join(map(str, mem_small[1])))
    lines.append(f"  {'peak memory':20}{human_size(big_bytes):10}" + " ".join(map(str, mem_big[1])))
    return "\n".join(lines) + "\n", all(ok for _, _, ok in judged)


def main():
    ap = argparse.ArgumentParser(description="signflip against the I/O floor and a numpy script")
    ap.add_argument("--bin", required=True, help="build directory holding signflip and mkadf")
    ap.add_argument("--tiny", action="store_true", help="1 MiB and 20 files, once (for CI)")
    ap.add_argument("--runs", type=int, help="timed runs per figure (default 5, tiny 1)")
    ap.add_argument("--warmup", type=int, help="runs before them that do not count (default 1)")
    ap.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"),
                    help="where the scratch directory goes (needs about 1.3 GiB; default $TMPDIR or /tmp)")
    ap.add_argument("--out", help="file for the table (default BIN/results.txt)")
    ap.add_argument("--signflip", help="time this program instead of BIN/signflip")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = ap.parse_args()
    sizes = dict(TINY if args.tiny else FULL)
    if args.runs is not None:
        sizes["runs"] = max(1, args.runs)
    if args.warmup is not None:
        sizes["warmup"] = max(0, args.warmup)
    out = args.out or os.path.join(args.bin, "results.txt")

    for path, package in ((GNU_TIME, "time"), ("/bin/sh", "dash")):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is missing (Debian package {package})")
    if shutil.which("dd") is None:
        sys.exit("bench: dd is missing (Debian package coreutils)")
    if subprocess.run([PYTHON, "-c", "import numpy"], stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit(f"bench: {PYTHON} cannot import numpy (Debian package python3-numpy)")

    scratch = tempfile.mkdtemp(prefix="signflip-bench.", dir=args.dir)
    try:
        one, many, mem_small, mem_big = measure(args, sizes, scratch)
    except (Failure, subprocess.CalledProcessError, OSError) as e:
        sys.exit(f"bench: {e}")
    finally:
        if args.keep:
            print(f"bench: scratch directory kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    text, met = report(args, sizes, one, many, mem_small, mem_big)
    with open(out, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    print(f"\ntable written to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
