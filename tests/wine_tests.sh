#!/usr/bin/env bash
# Builds signflip.exe and mkadf.exe with MinGW-w64 and the zip (the package
# target), checks the zip (tests/zip_test.py: its programs under wine, its
# README.txt's examples run by wine's cmd), and runs the
# black-box suites under wine: tests/blackbox_test.py, patterns_test.py, survey_test.py,
# shards_test.py, check_test.py and keeptime_test.py (the behaviour every build
# shares, the shards, the check of the samples and the times kept included) and
# tests/wine_test.py (what only the Windows build does).
# With a suite's file name (and unittest arguments), runs that suite alone.
# Needs (Debian): g++-mingw-w64-x86-64 wine wine64 python3 groff; skips with a
# message when the cross compiler or wine is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${SIGNFLIP_JOBS:-$(nproc 2>/dev/null || echo 2)}

for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump wine wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "wine tests skipped: $tool not found (install g++-mingw-w64-x86-64, wine and wine64)"
        if [ -n "${SIGNFLIP_SKIP_LOG:-}" ]; then
            echo "wine_tests.sh: every suite under wine: $tool not found" >>"$SIGNFLIP_SKIP_LOG"
        fi
        exit 0
    fi
done

build=build/win
toolchain=()
[ -f "$build/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Werror" >/dev/null
# The build's log is shown only when it fails.
if ! cmake --build "$build" -j "$jobs" --target signflip mkadf >"$build/build.log" 2>&1; then
    tail -n 60 "$build/build.log"
    echo "the Windows build failed; the whole log: $build/build.log"
    exit 1
fi
exe=$root/$build/signflip.exe

# Static: nothing but DLLs of the system itself.
for program in "$exe" "$root/$build/mkadf.exe"; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
        case "${dll,,}" in
        kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll) ;;
        *) echo "$(basename "$program") needs $dll"; exit 1 ;;
        esac
    done
done

# The zip of the package target (needs groff for its HTML manual).
version=$(sed -n 's/^project(signflip VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
zip=$build/signflip-$version-win64.zip
rm -f "$zip"
if ! cmake --build "$build" -j "$jobs" --target package >"$build/package.log" 2>&1; then
    tail -n 40 "$build/package.log"
    echo "the Windows package failed; the whole log: $build/package.log"
    exit 1
fi

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all LC_ALL=C.UTF-8
user_prefix=
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$tmp/nobody" WINEPREFIX="$user_prefix" "$@"; }
cleanup() {
    wineserver -k 2>/dev/null || true
    if [ -n "$user_prefix" ]; then nobody wineserver -k 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# One wine session for the whole run, started with its output going
# nowhere: the first start's configuration messages stay out of the
# compared output, and the session's own processes hold none of the
# pipes that the tests read.
start_session() { # prefix, then how to run a command as the prefix's owner
    local prefix=$1
    shift
    "$@" mkdir -p "$prefix"
    "$@" env WINEPREFIX="$prefix" wineserver -p
    "$@" env WINEPREFIX="$prefix" wine wineboot -i </dev/null >/dev/null 2>&1
}
start_session "$WINEPREFIX" env
# Wine does not enforce the read-only attribute for root: that case runs as
# "nobody", with a prefix of its own.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    mkdir "$tmp/nobody"
    chmod 755 "$tmp"
    chown 65534:65534 "$tmp/nobody"
    user_prefix=$tmp/nobody/prefix
    start_session "$user_prefix" nobody
    export WINE_USER_PREFIX=$user_prefix
fi

export SIGNFLIP_CMD="wine $(printf '%q' "$exe")"
# The Linux build, where one is there, for journals that cross platforms.
for linux in "$root/build/debug/signflip" "$root/build/signflip"; do
    if [ -x "$linux" ]; then
        export SIGNFLIP_LINUX_CMD=$linux
        break
    fi
done
# With arguments, one suite alone: bash tests/wine_tests.sh wine_test.py [unittest arguments]
if [ $# -gt 0 ]; then
    suite=$1
    shift
    python3 "tests/$suite" "$@"
    exit
fi
status=0
echo "== tests/zip_test.py: $zip"
python3 tests/zip_test.py "$root/$zip" "$version" || status=1
for suite in blackbox_test.py patterns_test.py survey_test.py shards_test.py check_test.py keeptime_test.py wine_test.py; do
    if [ "$suite" = wine_test.py ]; then echo "== tests/$suite"; else echo "== tests/$suite under wine"; fi
    python3 "tests/$suite" || status=1
done
exit $status
