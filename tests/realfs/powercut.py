#!/usr/bin/env python3
"""Power cuts on real file systems: signflip's workloads (workloads.py)
recorded block by block in a guest that runs Debian's kernel, each crash
state rebuilt from that log (blocklog.py), then recovered, judged by fsck
and run again (statecheck.py).

    powercut.py run --bin SIGNFLIP --guest GUEST --out DIR [options]

makes the recordings' fixtures; records every workload on every file
system, one guest boot a file system, all at once; checks the states
(ext4, xfs and btrfs on this host, several processes at once; vfat and
exfat, which this host's kernel lacks, in guests of 2 CPUs, several at
once); prints the table and writes DIR/results.json. The states begin at
the mark `ready`, once the recordings are on the disk: every flush and
FUA point after it, and --drops states a flush group with a random part
of its writes lost, --cap of them at most a workload (a sample taken with
--seed). Its status is 1 if a state failed or a step could not be done.

    powercut.py state REC NAME IMAGE

writes the image of one state of a recording, for a look by hand.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blocklog  # noqa: E402
import workloads as W  # noqa: E402

FILE_SYSTEMS = ["ext4", "xfs", "btrfs", "vfat", "exfat"]
IN_GUEST = ("vfat", "exfat")  # this host's kernel has neither
DEV_SIZE = 320 << 20           # mkfs.xfs takes nothing under 300 MB
LOG_SIZE = 4 << 30             # sparse
# A guess at what a state of a workload costs beside the others', to share
# the parts out evenly.
COST = {"twobatch": 5, "kill9": 2, "one": 1.5}


def fixtures_of(out, name):
    return os.path.join(out, "fixtures", name)


# ---- recording ---------------------------------------------------------------

def record_fs(fs, names, out, guest, binary):
    """One guest boot records the workloads on fs, each on its own pair of
    disks; returns (seconds, error or None)."""
    job = os.path.join(out, fs)  # the guest writes only here, and every recording's folder is in it
    disks, lines = [], ["# the workloads on %s, recorded (written by powercut.py)" % fs]
    for i, name in enumerate(names):
        rec = os.path.join(job, name)
        for img, size in (("dev.img", DEV_SIZE), ("log.img", LOG_SIZE)):
            with open(os.path.join(rec, img), "wb") as f:
                f.truncate(size)
            disks.append(os.path.join(rec, img))
        script = os.path.join(job, name + ".sh")
        with open(script, "w") as f:  # a script of its own, so that its first failure ends it
            f.write(W.guest_script(fs, name, i, fixtures_of(out, name), rec, binary))
        lines.append("sh %s || { echo 'recording %s failed'; exit 1; }" % (shlex.quote(script), name))
    with open(os.path.join(job, "job.sh"), "w") as f:
        f.write("\n".join(lines) + "\n")
    t0 = time.time()
    r = subprocess.run(["bash", os.path.join(HERE, "vm.sh"), guest, job] + disks, env=dict(os.environ, VM_MODULES="dm," + fs),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode == 0:
        return time.time() - t0, None
    log = os.path.join(job, "job.log")
    tail = open(log).read()[-1500:] if os.path.exists(log) else ""
    return time.time() - t0, "recording on %s failed (status %d): %s %s" % (fs, r.returncode, r.stdout[-800:], tail)


# ---- checking ----------------------------------------------------------------

def check_part(part):
    """The states of one part, in log order, each a line of its results."""
    import statecheck
    scratch = tempfile.mkdtemp(prefix="powercut.", dir=part.get("scratch"))
    try:
        # A tmpfs of this part's own mount namespace (run_part): the mount
        # points under /mnt touch nothing of the machine's.
        if statecheck.sh(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/mnt"]).returncode != 0:
            raise RuntimeError("cannot mount a tmpfs on /mnt")
        p = statecheck.Part(part["rec"], part["fs"], part["bin"], scratch, part["fixtures"])
        with open(part["results"], "w") as res:
            for st in part["states"]:
                t0 = time.time()
                try:
                    status, detail = p.check(st)
                except Exception as e:  # a state that cannot be checked fails, said
                    status, detail = "fail", "the check itself failed: %r" % (e,)
                res.write("%s\t%s\t%s\t%.2f\t%s\n" % (st[0], p.marks[st[2]][-1], status, time.time() - t0,
                                                       " ".join(detail.split())))
                res.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_part(part, folder):
    """check_part in a process of its own, in a mount namespace of its own."""
    path = os.path.join(folder, "part.%s.%s.%d.json" % (part["fs"], os.path.basename(part["rec"]), part["index"]))
    with open(path, "w") as f:
        json.dump(part, f)
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                        "check-part", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return None if r.returncode == 0 else "%s: status %d: %s" % (path, r.returncode,
                                                                   r.stdout[-800:].decode(errors="replace"))


def run_parts(parts, folder, at_once):
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once) as pool:
        return [e for e in pool.map(lambda p: run_part(p, folder), parts) if e]


def guest_parts(jobfile):
    """In a guest: its parts, a few at a time."""
    job = json.load(open(jobfile))
    errors = run_parts(job["parts"], os.path.dirname(jobfile), job["at_once"])
    for e in errors:
        print(e)
    return 1 if errors else 0


def split(states, n):
    """n runs of consecutive states (the image each part builds from only
    moves forward)."""
    n = max(1, min(n, len(states)))
    size, extra = divmod(len(states), n)
    out, at = [], 0
    for k in range(n):
        out.append(states[at:at + size + (1 if k < extra else 0)])
        at += len(out[-1])
    return [p for p in out if p]


def weight(part):
    return len(part["states"]) * COST.get(os.path.basename(part["rec"]), 1)


def run_guest(g, parts, out, a):
    """One guest boot checks its parts; returns (seconds, error or None)."""
    job = os.path.join(out, "check-guest%d" % g)
    os.makedirs(job, exist_ok=True)
    for p in parts:  # results go where the guest may write: its job folder
        p["scratch"] = "/tmp"
        p["results"] = os.path.join(job, "%s.%s.%d.tsv" % (p["fs"], os.path.basename(p["rec"]), p["index"]))
    with open(os.path.join(job, "parts.json"), "w") as f:
        json.dump({"parts": parts, "at_once": a.guest_workers}, f)
    with open(os.path.join(job, "job.sh"), "w") as f:
        f.write("exec python3 %s guest-parts %s\n" % (shlex.quote(os.path.abspath(__file__)),
                                                      shlex.quote(os.path.join(job, "parts.json"))))
    env = dict(os.environ, VM_MODULES=",".join(sorted({p["fs"] for p in parts})), VM_TIMEOUT=str(a.timeout))
    t0 = time.time()
    for attempt in (1, 2):
        began = time.time()
        r = subprocess.run(["bash", os.path.join(HERE, "vm.sh"), a.guest, job], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # An emulator that died before the job could end (status 3, well
        # within its time: seen once, QEMU killed by a signal in the BIOS on
        # a loaded machine) is booted once more for the same parts, from
        # their start. A job that failed, or ran out of time, is not.
        if r.returncode != 3 or time.time() - began >= a.timeout - 5 or attempt == 2:
            break
        print("powercut: guest %d ended before its job did; booted again: %s" % (g, r.stdout[-300:].strip()),
              flush=True)
    if r.returncode == 0:
        return time.time() - t0, None
    log = os.path.join(job, "job.log")
    return time.time() - t0, "checks in guest %d failed: %s %s" % (
        g, r.stdout[-500:], open(log).read()[-1500:] if os.path.exists(log) else "")


# ---- the whole run -----------------------------------------------------------

def run(a):
    out = os.path.abspath(a.out)
    binary = os.path.abspath(a.bin)
    fss, names = a.fs.split(","), a.workloads.split(",")
    t_start = time.time()
    for name in names:  # made once, copied into each file system by its guest
        shutil.rmtree(fixtures_of(out, name), ignore_errors=True)
        os.makedirs(fixtures_of(out, name))
        W.make(name, fixtures_of(out, name))
        for fs in fss:
            shutil.rmtree(os.path.join(out, fs, name), ignore_errors=True)
            os.makedirs(os.path.join(out, fs, name))
    t_fixtures = time.time()
    errors = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(fss)) as pool:
        took = dict(zip(fss, pool.map(lambda fs: record_fs(fs, names, out, a.guest, binary), fss)))
    for fs in fss:
        if took[fs][1]:
            errors.append(took[fs][1])
            continue
        for name in names:
            count = len(W.expected(fixtures_of(out, name)))
            errors.extend("%s %s: %s" % (fs, name, p)
                          for p in W.recording_problems(name, os.path.join(out, fs, name), count))
    t_recorded = time.time()
    print("powercut: fixtures %.1fs, recordings %.1fs (%s)" % (
        t_fixtures - t_start, t_recorded - t_fixtures, ", ".join("%s %.0fs" % (fs, took[fs][0]) for fs in fss)),
        flush=True)
    if errors:
        for e in errors:
            print("powercut: " + e)
        return 1
    plans, host, guest = {}, [], []
    for fs in fss:
        for name in names:
            rec = os.path.join(out, fs, name)
            log = blocklog.Log(os.path.join(rec, "log.img"))
            every = blocklog.states(log, log.index_of("ready"), a.drops, a.seed)
            chosen = blocklog.sample(every, a.guest_cap if fs in IN_GUEST and a.guest_cap is not None else a.cap, a.seed)
            plans[(fs, name)] = (len(every), len(chosen))
            for k, piece in enumerate(split(chosen, a.split)):
                part = {"rec": rec, "fs": fs, "bin": binary, "fixtures": fixtures_of(out, name), "index": k,
                        "states": [[s[0], s[1], s[2], sorted(s[3])] for s in piece],
                        "results": os.path.join(rec, "results.%d.tsv" % k)}
                (guest if fs in IN_GUEST else host).append(part)
    jobs = [[] for _ in range(min(a.guests, len(guest)))]
    for p in sorted(guest, key=weight, reverse=True):  # the heaviest first, each to the guest with least
        min(jobs, key=lambda j: sum(weight(q) for q in j)).append(p)
    t_checks = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(jobs))) as pool:
        futures = [pool.submit(run_guest, g, jobs[g], out, a) for g in range(len(jobs))]
        os.makedirs(os.path.join(out, "parts"), exist_ok=True)
        errors.extend(run_parts(sorted(host, key=weight, reverse=True), os.path.join(out, "parts"), a.host_workers))
        t_host = time.time()
        guest_took = [f.result() for f in futures]
    errors.extend(e for _, e in guest_took if e)
    t_end = time.time()
    print("powercut: checks %.1fs (host %.1fs, guests %s)" % (
        t_end - t_checks, t_host - t_checks, ", ".join("%.0fs" % t for t, _ in guest_took)), flush=True)
    with open(os.path.join(out, "plan.json"), "w") as f:  # for `report`
        json.dump({"fs": fss, "workloads": names, "plans": [[k[0], k[1], v[0], v[1]] for k, v in plans.items()],
                   "parts": host + guest, "errors": errors, "seconds": t_end - t_start,
                   "cap": a.cap, "guest_cap": a.guest_cap, "drops": a.drops, "seed": a.seed}, f)
    return report(out, fss, names, plans, host + guest, errors, a, t_end - t_start)


def report_again(a):
    """The table of a run that has ended, from its plan.json and results."""
    plan = json.load(open(os.path.join(a.out, "plan.json")))
    for k in ("cap", "guest_cap", "drops", "seed"):
        setattr(a, k, plan[k])
    plans = {(fs, name): (every, chosen) for fs, name, every, chosen in plan["plans"]}
    return report(a.out, plan["fs"], plan["workloads"], plans, plan["parts"], plan["errors"], a, plan["seconds"])


def report(out, fss, names, plans, parts, errors, a, seconds):
    table, shown, failed = {}, [], 0
    for fs in fss:
        for name in names:
            rec = os.path.join(out, fs, name)
            lines = []
            for p in parts:
                if p["rec"] == rec and os.path.exists(p["results"]):
                    lines.extend(ln.rstrip("\n").split("\t") for ln in open(p["results"]))
            count = {"ok": 0, "fail": 0, "damaged": 0, "damaged-fail": 0, "refused": 0}
            for ln in lines:
                count[ln[2]] += 1
            every, chosen = plans[(fs, name)]
            table["%s/%s" % (fs, name)] = dict(count, checked=len(lines), states=every)
            bad = [ln for ln in lines if ln[2] in ("fail", "damaged-fail")]
            failed += len(bad)
            if len(lines) != chosen:
                errors.append("%s %s: %d of %d states checked" % (fs, name, len(lines), chosen))
            shown.extend("  %s %s %s (after %s): %s" % (fs, name, ln[0], ln[1], ln[4][:600]) for ln in bad[:a.show])
    # failed: every state that broke a rule, on a sound file system or
    # (left mixed and not refused) on a damaged one; damaged: fsck found
    # the file system damaged; refused: exFAT lost writes that fsck does
    # not see, and the next run refused what did not fit.
    print("%-6s %-9s %8s %7s %7s %8s %8s" % ("fs", "workload", "checked", "states", "failed", "damaged", "refused"))
    for key, c in table.items():
        fs, name = key.split("/")
        print("%-6s %-9s %8d %7d %7d %8d %8d" % (fs, name, c["checked"], c["states"], c["fail"] + c["damaged-fail"],
                                                 c["damaged"] + c["damaged-fail"], c["refused"]))
    for line in shown:
        print(line)
    for e in errors:
        print("powercut: " + e)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"table": table, "errors": errors, "seconds": round(seconds, 1), "cap": a.cap,
                   "guest_cap": a.guest_cap, "drops": a.drops, "seed": a.seed}, f, indent=1)
    checked = sum(c["checked"] for c in table.values())
    print("powercut: %d states checked in %.0fs: %d failed%s" % (checked, seconds, failed,
                                                                "; %d errors" % len(errors) if errors else ""))
    return 1 if failed or errors else 0


def one_state(a):
    log = blocklog.Log(os.path.join(a.rec, "log.img"))
    found = [s for s in blocklog.states(log, log.index_of("ready"), a.drops, a.seed) if s[0] == a.name]
    if not found:
        print("no state %s in %s" % (a.name, a.rec))
        return 1
    folder = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(a.image)))
    b = blocklog.Builder(log, os.path.getsize(os.path.join(a.rec, "dev.img")), folder)
    os.rename(b.build(*found[0][1:]), a.image)
    shutil.rmtree(folder)
    print("%s: after the marks %s" % (a.image, " ".join(log.marks_to()[found[0][2]])))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--bin", required=True, help="the signflip under test")
    r.add_argument("--guest", required=True, help="what guest.sh made")
    r.add_argument("--out", required=True, help="a folder for the recordings and results")
    r.add_argument("--fs", default=",".join(FILE_SYSTEMS))
    r.add_argument("--workloads", default=",".join(W.WORKLOADS))
    r.add_argument("--cap", type=int, default=0, help="states checked a workload at most (0: every one)")
    r.add_argument("--guest-cap", type=int, help="the same for vfat and exfat (default: --cap)")
    r.add_argument("--drops", type=int, default=2, help="states of a flush group with part of its writes lost")
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--split", type=int, default=4, help="parts each recording's states are checked in")
    r.add_argument("--host-workers", type=int, default=6)
    r.add_argument("--guests", type=int, default=3)
    r.add_argument("--guest-workers", type=int, default=2)
    r.add_argument("--timeout", type=int, default=3600, help="seconds a checking guest may take")
    r.add_argument("--show", type=int, default=3, help="failed states shown a workload")
    s = sub.add_parser("state")
    s.add_argument("rec")
    s.add_argument("name")
    s.add_argument("image")
    s.add_argument("--drops", type=int, default=2)
    s.add_argument("--seed", type=int, default=1)
    t = sub.add_parser("report", help="the table of a run that has ended")
    t.add_argument("out")
    t.add_argument("--show", type=int, default=3)
    c = sub.add_parser("check-part")
    c.add_argument("partfile")
    g = sub.add_parser("guest-parts")
    g.add_argument("jobfile")
    a = p.parse_args()
    if a.cmd == "run":
        sys.exit(run(a))
    if a.cmd == "state":
        sys.exit(one_state(a))
    if a.cmd == "report":
        sys.exit(report_again(a))
    if a.cmd == "check-part":
        check_part(json.load(open(a.partfile)))
        sys.exit(0)
    sys.exit(guest_parts(a.jobfile))


if __name__ == "__main__":
    main()
