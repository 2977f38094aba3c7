#!/usr/bin/env bash
# The Debian package, as the README makes it: built by CPack in a release
# build of its own (build/package), its files and fields, lintian (no
# error; what it says is shown), then installed with dpkg, where the
# program, its manual page and its completion must be found, and removed
# again. Without dpkg the test is skipped; without root only the install
# is, each with its reason in $SIGNFLIP_SKIP_LOG.
# Usage: bash tests/package_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SIGNFLIP_JOBS:-$(nproc 2>/dev/null || echo 2)}
fail() { echo "package test: $*" >&2; exit 1; }
skipped() { # what, why
    echo "package test: $1 skipped: $2"
    if [ -n "${SIGNFLIP_SKIP_LOG:-}" ]; then echo "package_test.sh: $1: $2" >>"$SIGNFLIP_SKIP_LOG"; fi
}

for tool in dpkg dpkg-deb dpkg-shlibdeps lintian; do
    if ! command -v "$tool" >/dev/null; then
        skipped "the whole test" "$tool not found (Debian: apt-get install dpkg-dev lintian)"
        exit 0
    fi
done

version=$(sed -n 's/^project(signflip VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
deb=signflip_${version}_$(dpkg --print-architecture).deb
build=build/package

# --- the package, from a build of its own ---
# Built under the strictest umask, with no staging tree left from before:
# the modes in the package are its own, not the builder's.
rm -rf "$build"/*.deb "$build/_CPack_Packages"
(
    umask 077
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror -DSIGNFLIP_TESTS=OFF >/dev/null &&
        cmake --build "$build" -j "$jobs" --target package >"$build/build.log" 2>&1
) || {
    tail -n 40 "$build/build.log"
    fail "the package target failed (umask 077); the whole log: $build/build.log"
}
[ -f "$build/$deb" ] || fail "the package target made no $deb: $(ls "$build"/*.deb 2>/dev/null)"
echo "built $build/$deb"

# --- what it holds ---
files=$(dpkg-deb -c "$build/$deb" | awk '{print $1, $NF}' | sed 's#^\(.\)[^ ]* \./#\1 /#' | sort)
want="d /usr/
d /usr/bin/
d /usr/share/
d /usr/share/bash-completion/
d /usr/share/bash-completion/completions/
d /usr/share/doc/
d /usr/share/doc/signflip/
d /usr/share/man/
d /usr/share/man/man1/
- /usr/bin/signflip
- /usr/share/bash-completion/completions/signflip
- /usr/share/doc/signflip/README.md
- /usr/share/doc/signflip/changelog.gz
- /usr/share/doc/signflip/copyright
- /usr/share/man/man1/signflip.1.gz"
[ "$files" = "$(sort <<<"$want")" ] || fail "the package holds:
$files"
# Folders 0755, the program 0755, every other file 0644, whatever the umask.
modes=$(dpkg-deb -c "$build/$deb" | awk '{print $1, $NF}' | sed 's#^\([^ ]*\) \./#\1 /#' | sort -k2)
bad=$(awk '$1 != ($2 ~ /\/$/ ? "drwxr-xr-x" : $2 == "/usr/bin/signflip" ? "-rwxr-xr-x" : "-rw-r--r--")' <<<"$modes")
[ -z "$bad" ] || fail "modes in the package built under umask 077:
$bad"
field() { dpkg-deb -f "$build/$deb" "$1"; }
[ "$(field Package) $(field Version)" = "signflip $version" ] ||
    fail "the package is $(field Package) $(field Version)"
grep -q '^libc6 (>= [0-9.]*)' <<<"$(field Depends | tr ',' '\n' | sed 's/^ *//')" ||
    fail "no dependency on libc6 computed: $(field Depends)"
grep -q "two's complement and offset binary" <<<"$(field Description)" ||
    fail "the description does not say what signflip does: $(field Description)"
# The copyright file in the machine-readable format, and the changelog.
tmp=$(mktemp -d)
installed=
cleanup() {
    if [ -n "$installed" ]; then dpkg -r signflip >/dev/null 2>&1 || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
dpkg-deb -x "$build/$deb" "$tmp/tree"
head -n 1 "$tmp/tree/usr/share/doc/signflip/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -q '^Copyright: 2026 the signflip authors$' "$tmp/tree/usr/share/doc/signflip/copyright" ||
    fail "the copyright file does not name the signflip authors"
zcat "$tmp/tree/usr/share/doc/signflip/changelog.gz" | head -n 1 | grep -q "^signflip ($version) " ||
    fail "the changelog does not begin with version $version"
cmp -s <(zcat "$tmp/tree/usr/share/man/man1/signflip.1.gz") doc/signflip.1 ||
    fail "the compressed manual page is not doc/signflip.1"
echo "files, fields, copyright, changelog and manual as they should be"

# --- lintian: no error; its warnings and notes are shown ---
set +e
lintian --display-info --pedantic --fail-on error "$build/$deb" >"$tmp/lintian.out" 2>&1
status=$?
set -e
grep -v '^running with root privileges' "$tmp/lintian.out" | sed 's/^/  lintian: /' || true
[ $status -eq 0 ] || fail "lintian found errors (status $status)"
echo "lintian: no error"

# --- installed with dpkg, then removed ---
if [ "$(id -u)" != 0 ]; then
    skipped "the install with dpkg" "needs root"
    exit 0
fi
# Two runs on one machine take turns here; a signflip installed by other
# means is left alone.
exec 9>"/tmp/signflip_package_test.lock"
flock -w 600 9 || fail "another package test holds /tmp/signflip_package_test.lock"
if dpkg-query -W -f='${Status}' signflip 2>/dev/null | grep -q 'install ok installed'; then
    skipped "the install with dpkg" "a signflip package is installed already; not replacing it"
    exit 0
fi
# dpkg does not wait for its lock (an apt-get of another run may hold it):
# tried again for up to 5 minutes.
with_dpkg() {
    local deadline=$((SECONDS + 300))
    until "$@" >"$tmp/dpkg.out" 2>&1; do
        if ! grep -qi 'lock' "$tmp/dpkg.out" || [ $SECONDS -ge $deadline ]; then
            cat "$tmp/dpkg.out" >&2
            return 1
        fi
        sleep 2
    done
}
installed=1
with_dpkg dpkg -i "$build/$deb" || fail "dpkg -i failed"
banner=$'\n\nSIGNFLIP '"$version"$', change the coding of a .ADF file from 2s complement to\n                        offset binary or vice versa\n'
got=$(/usr/bin/signflip --version; echo x)
[ "${got%x}" = "$banner" ] || fail "the installed program printed: ${got%x}"
page=$(man -w signflip) || fail "man -w signflip found no page"
[ "$page" = /usr/share/man/man1/signflip.1.gz ] || fail "man -w signflip: $page"
warnings=$(MANWIDTH=80 man --warnings signflip 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man signflip warns: $warnings"
completion=/usr/share/bash-completion/completions/signflip
comp=$(bash --norc --noprofile -c ". $completion && complete -p signflip") ||
    fail "the completion in $completion does not load"
[ "$comp" = "complete -F _signflip signflip" ] || fail "the completion sets: $comp"
# bash-completion, where it is there, finds it by the command's name.
if [ -f /usr/share/bash-completion/bash_completion ]; then
    comp=$(bash --norc --noprofile -c '. /usr/share/bash-completion/bash_completion && __load_completion signflip && complete -p signflip') ||
        fail "bash-completion does not find the completion"
    [ "$comp" = "complete -F _signflip signflip" ] || fail "bash-completion loads: $comp"
fi
echo "installed: signflip --version, man -w signflip ($page) and the completion found"
with_dpkg dpkg -r signflip || fail "dpkg -r failed"
installed=
! dpkg-query -W -f='${Status}' signflip 2>/dev/null | grep -q 'install ok installed' ||
    fail "signflip is still installed after dpkg -r"
for f in /usr/bin/signflip /usr/share/man/man1/signflip.1.gz "$completion"; do
    [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
echo "removed with dpkg -r: nothing left"
