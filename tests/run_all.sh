#!/usr/bin/env bash
# Runs every test suite: the warning-free debug build, the same suite under
# AddressSanitizer and UBSan, and the suites that need their own build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

suite() { # name, build type
    local dir="build/$1"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$2" -DCMAKE_CXX_FLAGS="-Werror" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

suite debug Debug
suite sanitize Sanitize

# The fuzz target, built with clang, runs for a minute on a fresh seed
# corpus; a crash or a broken guarantee fails the script.
fuzz() {
    local dir=build/fuzz
    if ! command -v clang++ >/dev/null; then
        echo "fuzz: clang++ is missing (Debian: apt-get install clang libclang-rt-dev)" >&2
        return 1
    fi
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Sanitize -DSIGNFLIP_FUZZ=ON >/dev/null
    cmake --build "$dir" -j "$jobs" --target fuzz_convert
    rm -rf "$dir/corpus"
    python3 tests/fuzz_seeds.py "$dir/corpus"
    if ! "$dir/tests/fuzz_convert" -max_total_time=60 -max_len=20000 -artifact_prefix="$dir/" \
            "$dir/corpus" 2>"$dir/fuzz.log"; then
        tail -n 40 "$dir/fuzz.log" >&2
        return 1
    fi
    tail -n 1 "$dir/fuzz.log"
}
fuzz

# The benchmark at its tiny size, so that it keeps working (its timings
# mean nothing there; it needs python3-numpy and GNU time).
bash bench/run.sh --tiny

# The Windows build, cross-compiled with MinGW-w64, and its black-box
# suites under wine (skipped with a message if either is missing).
bash tests/wine_tests.sh
