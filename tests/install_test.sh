#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what arrives there:
# a program that runs, a manual page that renders without a warning, and
# the bash completion.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
page="$prefix/share/man/man1/signflip.1"
test -x "$prefix/bin/signflip" || { echo "no program in bin/"; exit 1; }
test -f "$page" || { echo "no manual page in share/man/man1/"; exit 1; }
completion="$prefix/share/bash-completion/completions/signflip"
test -f "$completion" || { echo "no completion in share/bash-completion/completions/"; exit 1; }
loaded=$(bash --norc --noprofile -c ". '$completion' && complete -p signflip")
[ "$loaded" = "complete -F _signflip signflip" ] || { echo "the installed completion sets: $loaded"; exit 1; }

expected=$'\n\nSIGNFLIP 1.01, change the coding of a .ADF file from 2s complement to\n                        offset binary or vice versa\n'
got=$("$prefix/bin/signflip" --version; echo x)
[ "${got%x}" = "$expected" ] || { echo "installed program printed: ${got%x}"; exit 1; }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warns: $warnings"; exit 1; }
if command -v man >/dev/null; then
    text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$prefix/man.err")
    [ ! -s "$prefix/man.err" ] || { echo "man warns: $(cat "$prefix/man.err")"; exit 1; }
    for section in NAME SYNOPSIS OPTIONS KEYS PATTERNS "EXIT STATUS" GUARANTEES EXAMPLES; do
        grep -qx "$section" <<<"$text" || { echo "page lacks $section"; exit 1; }
    done
    # A quoted word that ends in a blank (a prompt) leaves that blank before
    # the punctuation after it: "asks Abort? ;".
    stray=$(grep -nE '(^|[[:space:]])[;:,)]' <<<"$text" || true)
    [ -z "$stray" ] || { echo "blank before punctuation: $stray"; exit 1; }
fi
echo "installed and rendered"
