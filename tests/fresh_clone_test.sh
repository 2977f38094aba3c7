#!/usr/bin/env bash
# The README's commands, tried as a new user would: on a clean clone of the
# committed HEAD inside a folder only its owner may enter (as root's home
# is), the first command exactly as the README gives it builds and runs the
# demo, and its build warns nothing; without GoogleTest the build still
# makes the program and says in one line that the tests are left out; the
# test command is what .ci/run runs; the package lines of doc/testing.md
# are the lists that tests/run_all.sh and its stages install (run_all
# names what is missing when it cannot install), and the README's own
# package lines name only packages of those lists.
# Usage: bash tests/fresh_clone_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=${SIGNFLIP_JOBS:-$(nproc 2>/dev/null || echo 2)}

if ! git -C "$src" rev-parse --verify -q HEAD >/dev/null; then
    echo "fresh clone test skipped: $src is not a git checkout"
    if [ -n "${SIGNFLIP_SKIP_LOG:-}" ]; then
        echo "fresh_clone_test.sh: the whole test: $src is not a git checkout" >>"$SIGNFLIP_SKIP_LOG"
    fi
    exit 0
fi
[ -z "$(git -C "$src" status --porcelain)" ] ||
    echo "note: uncommitted changes are not part of the clone; this tests HEAD"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "fresh clone test: $*" >&2; exit 1; }

# The indented lines of a Markdown file (the README), in order: its commands.
readme_commands() { sed -n 's/^    \(.*[^ ]\)$/\1/p' "$1"; }

# --- the first command, from a clone inside a mode-700 folder ---
mkdir -m 700 "$tmp/private"
clone=$tmp/private/signflip
git clone -q "$src" "$clone"
# sed reads to the end: head would leave at the first line, and the
# commands' second block of output (past 4 KiB) then ends the pipe with
# SIGPIPE, which pipefail makes the script's failure.
first=$(readme_commands "$clone/README.md" | sed -n 1p)
[ -n "$first" ] || fail "README.md has no command"
echo "== $first"
set +e
(cd "$clone" && bash -c "$first" </dev/null >"$tmp/first.out" 2>&1)
status=$?
set -e
[ $status -eq 0 ] || { tail -n 30 "$tmp/first.out" >&2; fail "the first command exited with $status"; }
demo=$clone/demo/demo.adf
[ -f "$demo" ] || fail "the first command made no demo/demo.adf"
# ictln, bytes 2-3 little-endian: 2048 once the demo is offset binary.
ictln=$(od -An -j2 -N2 -tu2 --endian=little "$demo" | tr -d ' ')
[ "$ictln" = 2048 ] || fail "demo/demo.adf has ictln $ictln after the first command, not 2048"
grep -q 'converting <demo/demo.adf> to offset binary' "$tmp/first.out" ||
    fail "the first command did not show the conversion: $(tail -c 300 "$tmp/first.out")"
echo "demo converted (ictln 2048)"
# The first command's build is a Release build with the tests: it warns
# nothing (the suites' builds are debug and sanitize ones).
! grep -q 'warning:' "$tmp/first.out" ||
    { grep -A3 'warning:' "$tmp/first.out" >&2; fail "the first command's build warned"; }
echo "its build warned nothing"

# --- without GoogleTest: a note, and the program still builds ---
nogtest=$tmp/nogtest
cmake -S "$clone" -B "$nogtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/configure.out" 2>&1 ||
    { cat "$tmp/configure.out" >&2; fail "configuring without GoogleTest failed"; }
notes=$(grep -c 'GoogleTest not found.*libgtest-dev' "$tmp/configure.out" || true)
[ "$notes" = 1 ] || { cat "$tmp/configure.out" >&2; fail "expected one note about GoogleTest, saw $notes"; }
! grep -qi 'warning\|error' "$tmp/configure.out" ||
    { cat "$tmp/configure.out" >&2; fail "configuring without GoogleTest warned"; }
[ ! -e "$nogtest/tests" ] || fail "the tests were configured without GoogleTest"
cmake --build "$nogtest" -j "$jobs" --target signflip mkadf >"$tmp/build.out" 2>&1 ||
    { tail -n 30 "$tmp/build.out" >&2; fail "signflip and mkadf do not build without GoogleTest"; }
"$nogtest/signflip" --version >/dev/null || fail "signflip built without GoogleTest does not run"
echo "without GoogleTest: $(grep 'GoogleTest not found' "$tmp/configure.out")"

# --- the test command and the package lines ---
commands=$(readme_commands "$clone/README.md")
grep -qx 'bash tests/run_all.sh' <<<"$commands" || fail "README.md does not give bash tests/run_all.sh"
grep -qx 'bash tests/run_all.sh' "$clone/.ci/run" || fail ".ci/run does not run bash tests/run_all.sh"
# doc/testing.md's three package lines: what tests/run_all.sh installs,
# the optional set that the Slurm stage installs itself, and what the
# power-cut stage (tests/realfs_test.sh) installs itself.
install_lines() { sed -n 's/.*apt-get install \(.*\)$/\1/p'; }
doc_packages=$(readme_commands "$clone/doc/testing.md" | install_lines)
listed=$(sed -n 's/^packages=(\(.*\))$/\1/p' "$clone/tests/run_all.sh")
optional=$(sed -n 's/^optional=(\(.*\))$/\1/p' "$clone/tests/run_all.sh")
realfs=$(sed -n 's/^packages=(\(.*\))$/\1/p' "$clone/tests/realfs_test.sh")
[ -n "$listed" ] || fail "tests/run_all.sh has no packages=(...) line"
[ -n "$optional" ] || fail "tests/run_all.sh has no optional=(...) line"
[ -n "$realfs" ] || fail "tests/realfs_test.sh has no packages=(...) line"
[ "$doc_packages" = "$listed"$'\n'"$optional"$'\n'"$realfs" ] ||
    fail "doc/testing.md installs '$doc_packages', tests/run_all.sh '$listed' and optionally '$optional', tests/realfs_test.sh '$realfs'"
# The README's own package lines (the one-node Slurm's) and the one it
# names in its text for the first command: packages of those lists alone.
readme_packages=$( {
    install_lines <<<"$commands"
    tr '\n' ' ' <"$clone/README.md" | grep -o '`sudo apt-get *install [^`]*`' | sed 's/^`sudo apt-get *install \(.*\)`$/\1/'
} | tr -s ' \n' '  ')
[ -n "$readme_packages" ] || fail "README.md names no package to install"
for p in $readme_packages; do
    [[ " $listed $optional $realfs " == *" $p "* ]] || fail "README.md installs $p, which tests/run_all.sh and its stages do not"
done

# Without root, with packages missing: one line that names them, and a
# failure before anything is built. As root: apt-get installs just those.
# dpkg-query and apt-get are stand-ins that report wine and git missing.
shim=$tmp/shim
mkdir -m 755 "$shim" "$tmp/co" "$tmp/co/tests"
cp "$clone/tests/run_all.sh" "$tmp/co/tests/"
chmod 755 "$tmp" "$tmp/co" "$tmp/co/tests"
cat >"$shim/dpkg-query" <<'SHIM'
#!/bin/sh
for p; do :; done
case $p in wine | git) exit 1 ;; *) printf 'install ok installed' ;; esac
SHIM
cat >"$shim/apt-get" <<SHIM
#!/bin/sh
echo "apt-get \$*" >>"$tmp/apt.log"
SHIM
chmod 755 "$shim/dpkg-query" "$shim/apt-get"
expected='missing packages: git wine (run as root to install them)'
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    set +e
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups env PATH="$shim:$PATH" \
        bash "$tmp/co/tests/run_all.sh" 2>&1 </dev/null)
    status=$?
    set -e
    [ $status -ne 0 ] || fail "tests/run_all.sh without root went on with packages missing"
    [ "$out" = "$expected" ] || fail "tests/run_all.sh without root said: $out"
    echo "without root: $out"
    # As root the stand-in apt-get installs nothing, so the run stops at
    # the build of the copy, which has no sources: only the calls count.
    PATH="$shim:$PATH" bash "$tmp/co/tests/run_all.sh" </dev/null >"$tmp/root.out" 2>&1 || true
    want=$'apt-get update -q\napt-get install -y -q --no-install-recommends git wine'
    [ "$(cat "$tmp/apt.log" 2>/dev/null)" = "$want" ] ||
        fail "as root, tests/run_all.sh called: $(cat "$tmp/apt.log" 2>/dev/null)"
    echo "as root: installs git wine"
else
    echo "not root (or no setpriv): the install of missing packages is not tried"
    if [ -n "${SIGNFLIP_SKIP_LOG:-}" ]; then
        echo "fresh_clone_test.sh: missing packages without and with root: needs root and setpriv" >>"$SIGNFLIP_SKIP_LOG"
    fi
fi
echo "fresh clone: both README commands hold"
