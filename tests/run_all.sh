#!/usr/bin/env bash
# Runs every test suite: the warning-free debug build, the same suite under
# AddressSanitizer and UBSan, and the suites that need their own build.
# On Debian it first installs the packages that are missing when run as
# root; otherwise it names them in one line and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# Every tool the builds, tests, benchmark and wine run call: setpriv is in
# util-linux, mount and umount in mount, ps and pkill in procps, GNU time
# in time, groff in groff-base, man in man-db, libFuzzer in
# libclang-rt-14-dev; the fresh-clone test needs git. The README's package
# line lists the same set.
packages=(cmake make g++ libgtest-dev python3 python3-numpy git util-linux mount procps clang libclang-rt-14-dev man-db groff-base time g++-mingw-w64-x86-64 wine wine64)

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

suite() { # name, build type
    local dir="build/$1"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$2" -DCMAKE_CXX_FLAGS="-Werror" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

suite debug Debug
suite sanitize Sanitize

# The fuzz targets, built with clang, run for a minute together on fresh
# seed corpora (the conversion 40 s, the log reader 20 s); a crash or a
# broken guarantee fails the script.
fuzz() { # target, seconds, seed option
    local dir=build/fuzz target=$1
    rm -rf "$dir/corpus_$target"
    python3 tests/fuzz_seeds.py "$dir/corpus_$target" $3
    if ! "$dir/tests/$target" -max_total_time="$2" -max_len=20000 -artifact_prefix="$dir/$target-" \
            "$dir/corpus_$target" 2>"$dir/$target.log"; then
        tail -n 40 "$dir/$target.log" >&2
        return 1
    fi
    tail -n 1 "$dir/$target.log"
}
if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is missing (Debian: apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
fi
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Sanitize \
    -DSIGNFLIP_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_convert fuzz_log
fuzz fuzz_convert 40
fuzz fuzz_log 20 --log

# The benchmark at its tiny size, so that it keeps working (its timings
# mean nothing there; it needs python3-numpy and GNU time).
bash bench/run.sh --tiny

# The Windows build, cross-compiled with MinGW-w64, and its black-box
# suites under wine (skipped with a message if either is missing).
bash tests/wine_tests.sh

# The README's commands on a clean clone of HEAD inside a mode-700 folder.
bash tests/fresh_clone_test.sh
