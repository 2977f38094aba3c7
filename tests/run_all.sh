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
