#!/usr/bin/env bash
# The README's cluster examples on real tools: its Slurm job array script,
# taken from the README, submitted with `sbatch --array=1-4 --wait` to a
# one-node Slurm of this test's own, over 400 recordings in 20 folders,
# and its GNU parallel line over a copy of them. Every file is converted
# exactly once, the four logs hold every file once as converted, and the
# four undos put every file back byte for byte.
#
# As root on Debian it installs what tests/run_all.sh calls optional
# (parallel, munge, slurmctld, slurmd, slurm-client) where missing, with a
# policy-rc.d that keeps their services from starting. munged, slurmctld
# and slurmd run from a scratch folder of the test (their own key, socket,
# state, spool and log folders, free ports on 127.0.0.1, the node named
# after `hostname -s` with 4 CPUs) and are stopped by the PIDs it started.
# Every wait has a deadline. Where the packages cannot be had (not root,
# not Debian, apt-get failed) the test is skipped, with the reason in
# $SIGNFLIP_SKIP_LOG.
# Usage: bash tests/slurm_test.sh [BUILD_DIR]   (default build/debug)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/${1:-build/debug}

fail() { echo "slurm test: $*" >&2; exit 1; }
skip() {
    echo "slurm test skipped: $*"
    if [ -n "${SIGNFLIP_SKIP_LOG:-}" ]; then echo "slurm_test.sh: the whole test: $*" >>"$SIGNFLIP_SKIP_LOG"; fi
    exit 0
}

read -ra packages <<<"$(sed -n 's/^optional=(\(.*\))$/\1/p' tests/run_all.sh)"
[ ${#packages[@]} -gt 0 ] || fail "tests/run_all.sh has no optional=(...) line"
[ -x "$bin/signflip" ] && [ -x "$bin/mkadf" ] || fail "no $bin/signflip or $bin/mkadf: build them first"
[ "$(id -u)" = 0 ] || skip "not root: installing and starting Slurm and munge needs root"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || skip "not Debian: no apt-get"

# --- the scratch folder, and what the way out undoes ---
scratch=$(mktemp -d "${TMPDIR:-/tmp}/slurm_test.XXXXXX")
chmod 755 "$scratch"
policy=/usr/sbin/policy-rc.d
own_policy=
daemons=() # "name pid", in the order started
job=
stop_daemons() {
    local i name pid n
    if [ -n "$job" ]; then timeout 10 scancel "$job" 2>/dev/null || true; fi
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do # the last started first
        read -r name pid <<<"${daemons[i]}"
        kill -TERM "$pid" 2>/dev/null || continue
        for ((n = 0; n < 150; n++)); do # 15 s, then KILL
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "slurm test: $name (pid $pid) did not stop on SIGTERM; SIGKILL" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    daemons=()
}
cleanup() {
    stop_daemons
    if [ -n "$own_policy" ]; then rm -f "$policy"; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# --- the packages, without their services ---
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    # A policy-rc.d that already refuses is left as it is; another one would
    # let the services start, so there is no installing here then.
    if [ -e "$policy" ]; then
        set +e
        "$policy" munge start >/dev/null 2>&1
        refuses=$?
        set -e
        [ $refuses -eq 101 ] || skip "$policy exists and lets services start: not installing ${missing[*]}"
    else
        printf '#!/bin/sh\n# tests/slurm_test.sh: no service starts while it installs packages\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        own_policy=1
    fi
    echo "installing ${missing[*]}"
    apt_install() {
        timeout 600 env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            -o DPkg::Lock::Timeout=300 "${missing[@]}" </dev/null >>"$scratch/apt.log" 2>&1
    }
    if ! apt_install; then
        timeout 300 apt-get update -q -o DPkg::Lock::Timeout=300 </dev/null >>"$scratch/apt.log" 2>&1 || true
        apt_install || skip "apt-get could not install ${missing[*]}: $(tail -n 1 "$scratch/apt.log")"
    fi
    if [ -n "$own_policy" ]; then rm -f "$policy"; own_policy=; fi
fi
for tool in munged munge unmunge slurmctld slurmd sbatch sinfo scontrol scancel parallel; do
    command -v "$tool" >/dev/null || fail "$tool not found after installing ${packages[*]}"
done

# --- the README's script and parallel line, exactly as it gives them ---
# The script: the indented block that begins with "#!/bin/sh".
awk '/^    #!\/bin\/sh$/ { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' README.md \
    >"$scratch/lab-array.sh"
grep -q '^#SBATCH --array=' "$scratch/lab-array.sh" && grep -q '^signflip ' "$scratch/lab-array.sh" ||
    fail "README.md has no job array script (an indented block from #!/bin/sh): $(cat "$scratch/lab-array.sh")"
parallel_line=$(sed -n 's/^    \(seq [0-9]* | parallel .*\)$/\1/p' README.md | head -n 1)
[ -n "$parallel_line" ] || fail "README.md has no GNU parallel line"

# --- the recordings: 20 folders of 20, of several lengths; each one's
# converted form is what mkadf --offset makes of the same length ---
mkdir -p "$scratch/orig/lab" "$scratch/want/lab"
for d in $(seq -w 1 20); do
    mkdir "$scratch/orig/lab/run$d" "$scratch/want/lab/run$d"
    for f in $(seq -w 1 20); do
        words=$((10#$d * 97 + 10#$f * 1031))
        "$bin/mkadf" "$scratch/orig/lab/run$d/take$f.adf" $words
        "$bin/mkadf" --offset "$scratch/want/lab/run$d/take$f.adf" $words
    done
done
[ "$(find "$scratch/orig/lab" -name '*.adf' | wc -l)" = 400 ] || fail "the tree does not hold 400 recordings"
same_tree() { diff -r "$1" "$2" >/dev/null; }
export PATH="$bin:$PATH"

# --- GNU parallel, as the README gives it ---
mkdir "$scratch/parallel"
cp -a "$scratch/orig/lab" "$scratch/parallel/lab"
(cd "$scratch/parallel" && timeout 120 bash -c "$parallel_line" </dev/null >"$scratch/parallel.out" 2>&1) ||
    { tail -n 20 "$scratch/parallel.out" >&2; fail "the parallel line failed: $parallel_line"; }
same_tree "$scratch/parallel/lab" "$scratch/want/lab" ||
    fail "after the parallel line the tree is not every file converted"
conversions=$(grep -c '^converting <' "$scratch/parallel.out" || true)
[ "$conversions" = 400 ] || fail "the parallel line converted $conversions files, not 400"
echo "GNU parallel: $parallel_line: 400 files converted once"

# --- a one-node Slurm of the test's own ---
host=$(hostname -s)
ports=$(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s:
    x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')
read -r ctld_port slurmd_port <<<"$ports"
m=$scratch/munge
mkdir -m 700 "$m" "$scratch/state" "$scratch/spool" "$scratch/log" "$scratch/run"
dd if=/dev/urandom of="$m/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$m/munge.key"
conf=$scratch/slurm.conf
: >"$scratch/plugstack.conf"
cat >"$conf" <<EOF
ClusterName=signfliptest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$m/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/run/slurmctld.pid
SlurmdPidFile=$scratch/run/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
PlugStackConfig=$scratch/plugstack.conf
TmpFS=$scratch/run
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
MailProg=/bin/true
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=10 State=UP
EOF
export SLURM_CONF=$conf

start() { # name, then the command; its output goes to log/<name>.out
    local name=$1
    shift
    "$@" >"$scratch/log/$name.out" 2>&1 </dev/null &
    daemons+=("$name $!")
}
logs_of() { tail -n 15 "$scratch/log/$1".* 2>/dev/null >&2 || true; }
# Until the command succeeds, for at most the seconds given; false then.
until_ok() { # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}
alive() { # name: its daemon still runs
    local d
    for d in "${daemons[@]}"; do
        if [ "${d% *}" = "$1" ]; then kill -0 "${d#* }" 2>/dev/null; return; fi
    done
    return 1
}

start munged munged -F --force --key-file="$m/munge.key" --socket="$m/munge.socket" \
    --pid-file="$m/munged.pid" --log-file="$scratch/log/munged.log" --seed-file="$m/munged.seed"
credential() { timeout 5 munge -n -S "$m/munge.socket" | timeout 5 unmunge -S "$m/munge.socket"; }
until_ok 20 credential || { logs_of munged; fail "munged gave no credential within 20 s"; }
start slurmctld slurmctld -D -f "$conf"
until_ok 30 timeout 5 scontrol ping || { logs_of slurmctld; fail "slurmctld did not answer within 30 s"; }
start slurmd slurmd -D -f "$conf" -N "$host"
node_idle() {
    alive slurmd || return 2
    [ "$(timeout 5 sinfo -h -n "$host" -o %T 2>/dev/null)" = idle ]
}
if ! until_ok 60 node_idle; then
    timeout 5 scontrol show node "$host" >&2 || true
    logs_of slurmd
    logs_of slurmctld
    fail "node $host was not idle within 60 s"
fi
echo "Slurm: slurmctld on 127.0.0.1:$ctld_port, slurmd on :$slurmd_port, node $host idle"

# --- the README's script as a job array of 4 ---
work=$scratch/work
mkdir "$work"
cp -a "$scratch/orig/lab" "$work/lab"
cp "$scratch/lab-array.sh" "$work/"
set +e
timeout 300 sbatch --array=1-4 --wait --parsable --chdir="$work" -o "$work/slurm-%A_%a.out" \
    "$work/lab-array.sh" >"$scratch/sbatch.out" 2>&1
status=$?
set -e
job=$(grep -o '^[0-9]*' "$scratch/sbatch.out" | head -n 1 || true)
if [ $status -ne 0 ]; then
    cat "$scratch/sbatch.out" >&2
    tail -n 20 "$work"/slurm-*.out >&2 2>/dev/null || true
    logs_of slurmd
    fail "sbatch --array=1-4 --wait ended with status $status"
fi
job=
outs=$(ls "$work"/slurm-*_[1-4].out 2>/dev/null | wc -l)
[ "$outs" = 4 ] || fail "the job array left $outs task outputs, not 4"
same_tree "$work/lab" "$scratch/want/lab" || fail "after the job array the tree is not every file converted"
python3 - "$work" <<'PY' || fail "the logs do not hold every file once as converted"
import json, os, sys
work = sys.argv[1]
seen = {}
for k in range(1, 5):
    name = os.path.join(work, "run-%d.log" % k)
    runs, ends = 0, []
    with open(name, "rb") as f:
        for line in f:
            entry = json.loads(line)  # each with its run's id in "run"
            if "args" in entry:
                runs += 1
                # SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT as Slurm set them
                if "--shard=%d/4" % k not in entry["args"] or "--log=run-%d.log" % k not in entry["args"]:
                    sys.exit("%s: a run with %r" % (name, entry["args"]))
            elif "end" in entry:
                ends.append(entry["end"])
            else:
                if entry.get("outcome") != "converted":
                    sys.exit("%s: %r is %s" % (name, entry.get("path"), entry.get("outcome")))
                seen.setdefault(entry["abs"], []).append(k)
    if runs != 1 or ends != [0]:
        sys.exit("%s: %d runs, ends %r" % (name, runs, ends))
want = set()
for top, _, files in os.walk(os.path.join(work, "lab")):
    want.update(os.path.join(top, f) for f in files)
twice = {p: ks for p, ks in seen.items() if len(ks) != 1}
if set(seen) != want or twice:
    sys.exit("logged %d of %d files; more than once: %r" % (len(set(seen) & want), len(want), twice))
print("the four logs: each of the %d files once, as converted (%s per log)" % (
    len(want), ", ".join(str(sum(1 for ks in seen.values() if ks == [k])) for k in range(1, 5))))
PY
for k in 1 2 3 4; do
    (cd "$work" && timeout 120 signflip --undo="run-$k.log" </dev/null >"$scratch/undo-$k.out" 2>&1) ||
        { tail -n 20 "$scratch/undo-$k.out" >&2; fail "signflip --undo=run-$k.log failed"; }
done
same_tree "$work/lab" "$scratch/orig/lab" || fail "after the four undos the tree is not as it was"
echo "Slurm: sbatch --array=1-4 --wait converted every file once; the four undos put every file back"
stop_daemons
echo "munged, slurmctld and slurmd stopped"
