#!/usr/bin/env bash
# Runs every test suite: the warning-free debug build, the same suite under
# AddressSanitizer and UBSan, and the suites that need their own build.
# On Debian it first installs the packages that are missing when run as
# root; otherwise it names them in one line and fails.
# Each stage has a heading; every stage runs, even after one has failed.
# The end: one line with each stage's time, the test cases that were
# skipped and why, and last "run_all: N passed, N failed" (stages).
# Build logs go to build/<dir>/build.log and are shown only on a failure.
# Every scratch file is under $TMPDIR (default /tmp): in a folder of this
# run, a tmpfs of its own when run as root, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SIGNFLIP_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Every tool the builds, tests, benchmark and wine run call: setpriv is in
# util-linux, mount and umount in mount, ps and pkill in procps, GNU time
# in time, groff in groff-base, man in man-db, libFuzzer in
# libclang-rt-14-dev; the fresh-clone test needs git; the package stage
# dpkg-dev (dpkg-shlibdeps) and lintian; the zip's HTML manual groff (groff
# -Thtml, beyond groff-base); the journal tests strace, to see what a run
# opens. The first package line of doc/testing.md lists the same set.
packages=(cmake make g++ libgtest-dev python3 python3-numpy git util-linux mount procps clang libclang-rt-14-dev man-db groff-base time g++-mingw-w64-x86-64 wine wine64 dpkg-dev lintian groff strace)
# Optional, not installed here: GNU parallel and Slurm with munge, for the
# README's cluster examples. tests/slurm_test.sh installs them (as root, on
# Debian) and is skipped where it cannot; the second package line of
# doc/testing.md lists the same set.
optional=(parallel munge slurmctld slurmd slurm-client)

install_missing() {
    if ! command -v dpkg-query >/dev/null; then
        echo "not a Debian system: not checking for packages (${packages[*]})"
        return 0
    fi
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        exit 1
    fi
    echo "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}
install_missing


# --- scratch space: everything the stages write outside build/ ---
base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$base/signflip_run_all.XXXXXX")
mounted=
cleanup() {
    if [ -n "$mounted" ]; then umount -l "$scratch" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o mode=1777,size=8g tmpfs "$scratch" 2>/dev/null; then
    mounted=1
    scratch_note="scratch: $scratch (a tmpfs of this run)"
else
    chmod 755 "$scratch" # the wine run and some cases run a program as "nobody"
    scratch_note="scratch: $scratch (not root: no tmpfs of its own)"
fi
export TMPDIR=$scratch
export SIGNFLIP_SKIP_LOG=$scratch/skipped.txt
: >"$SIGNFLIP_SKIP_LOG"

# --- the stages ---
stage_names=()
stage_times=()
stage_status=()
now_ms() { date +%s%3N; }
seconds() { # milliseconds, shown as seconds or minutes and seconds
    local s=$(($1 / 1000)) tenth=$((($1 % 1000) / 100))
    if [ $s -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%d.%ds' $s $tenth; fi
}
stage() { # name, then the command
    local name=$1 start rc=0
    shift
    printf '\n=== %s\n' "$name"
    start=$(now_ms)
    "$@" || rc=$?
    stage_names+=("$name")
    stage_times+=($(($(now_ms) - start)))
    stage_status+=($rc)
    if [ $rc -ne 0 ]; then echo "=== $name FAILED (status $rc)"; fi
    return 0
}

# A build with its log in a file, shown (the end of it) only on a failure.
quiet_build() { # build dir, then the arguments of cmake --build
    local dir=$1
    shift
    if cmake --build "$dir" -j "$jobs" "$@" >"$dir/build.log" 2>&1; then
        echo "built: $(grep -c 'Building CXX' "$dir/build.log") files compiled (log: $dir/build.log)"
    else
        tail -n 60 "$dir/build.log"
        echo "build failed; the whole log: $dir/build.log"
        return 1
    fi
}

build_suite() { # name, build type
    local dir="build/$1"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$2" -DCMAKE_CXX_FLAGS="-Werror" >/dev/null || return 1
    quiet_build "$dir"
}
test_suite() { # name
    (cd "build/$1" && ctest --output-on-failure -j "$jobs")
}

# The fuzz targets, built with clang, run for a minute together on fresh
# seed corpora (the conversion 40 s, the log reader 20 s); a crash or a
# broken guarantee fails the stage.
fuzz_one() { # target, seconds, seed option
    local dir=build/fuzz target=$1
    rm -rf "$dir/corpus_$target"
    python3 tests/fuzz_seeds.py "$dir/corpus_$target" ${3:-} || return 1
    if ! "$dir/tests/$target" -max_total_time="$2" -max_len=20000 -artifact_prefix="$dir/$target-" \
            "$dir/corpus_$target" 2>"$dir/$target.log"; then
        tail -n 40 "$dir/$target.log" >&2
        return 1
    fi
    tail -n 1 "$dir/$target.log"
}
fuzz() {
    local dir=build/fuzz
    if ! command -v clang++ >/dev/null; then
        echo "fuzz: clang++ is missing (Debian: apt-get install clang libclang-rt-14-dev)" >&2
        return 1
    fi
    cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Sanitize \
        -DSIGNFLIP_FUZZ=ON >/dev/null || return 1
    quiet_build "$dir" --target fuzz_convert fuzz_log || return 1
    fuzz_one fuzz_convert 40 && fuzz_one fuzz_log 20 --log
}

# The program and the unit tests built as GCC sees them linked whole
# (-flto): two files that give one name to two different types (-Wodr), or
# one name two types in two declarations, fail the stage. Nothing is run.
lto() {
    local dir=build/lto flags="-flto=auto -Wodr -Werror=odr -Werror=lto-type-mismatch"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_AR="$(command -v gcc-ar)" \
        -DCMAKE_RANLIB="$(command -v gcc-ranlib)" -DCMAKE_CXX_FLAGS="-Werror $flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null || return 1
    quiet_build "$dir" --target signflip unit_tests convert_tests crash_tests open_tests
}

echo "$scratch_note; $jobs jobs"
start_all=$(now_ms)
stage "debug build" build_suite debug Debug
stage "debug tests" test_suite debug
stage "sanitize build" build_suite sanitize Sanitize
stage "sanitize tests" test_suite sanitize
stage "lto" lto
stage "fuzz" fuzz
# The benchmark at its tiny size, so that it keeps working (its timings
# mean nothing there; it needs python3-numpy and GNU time). Its fixtures
# go under $TMPDIR as given, not on the tmpfs: it names the file system.
stage "bench --tiny" env TMPDIR="$base" bash bench/run.sh --tiny
# The Windows build, cross-compiled with MinGW-w64, and its black-box
# suites under wine (skipped with a message if either is missing).
stage "wine" bash tests/wine_tests.sh
# The README's commands on a clean clone of HEAD inside a mode-700 folder.
stage "fresh clone" bash tests/fresh_clone_test.sh
# The Debian package: built, lintian, installed with dpkg and removed
# (the install as root only).
stage "package" bash tests/package_test.sh
# The README's cluster examples on real tools: its job array on a one-node
# Slurm of the test's own, its GNU parallel line (as root on Debian, with
# the optional packages; skipped otherwise). Every wait inside has a
# deadline, and so has the stage.
stage "slurm" timeout 900 bash tests/slurm_test.sh build/debug
# Power cuts replayed from a real kernel's block log on ext4, xfs, btrfs,
# vfat and exfat, and NFS shared by two mounts (as root on Debian: it
# installs QEMU and the file systems' tools, downloads Debian's kernel
# package; skipped otherwise). A sample of the states: the whole run is
# tests/realfs/long.sh. About 2 minutes on 15 cores; pinned to two busy
# cores it took 13 to 15, so its bound (against a guest that hangs) is 30.
stage "real file systems" timeout 1800 bash tests/realfs_test.sh build/debug
total=$(($(now_ms) - start_all))

# --- the account ---
echo
line="stages:"
passed=0
failed=0
for i in "${!stage_names[@]}"; do
    mark=
    if [ "${stage_status[$i]}" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); mark=" FAILED"; fi
    line+=" ${stage_names[$i]} $(seconds "${stage_times[$i]}")$mark,"
done
echo "$line total $(seconds $total)"
skipped=$(grep -c . "$SIGNFLIP_SKIP_LOG" || true)
if [ "$skipped" -gt 0 ]; then
    echo "skipped: $skipped test cases"
    sed 's/^/  /' "$SIGNFLIP_SKIP_LOG"
else
    echo "skipped: none"
fi
echo "run_all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
