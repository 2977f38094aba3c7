"""The bash completion (completion/signflip): what <Tab> offers after each
kind of word, in a folder of recordings, other files and folders. The
completion function runs in a real bash, with the words as bash splits
them: with "=" a word of its own (bash's default COMP_WORDBREAKS) and
without.

SIGNFLIP_COMPLETION names the file (default: completion/signflip beside
this folder)."""
import os
import subprocess

import adfkit as K
import runkit as R

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.environ.get("SIGNFLIP_COMPLETION", os.path.join(HERE, "..", "completion", "signflip"))
SWITCHES = ["-2", "-o", "-y", "--list", "--check", "--jobs=", "--shard=", "--log=", "--undo=",
            "--help", "--version", "--"]

# Runs the completion function for the words after "signflip" given as
# arguments (the last one the word being completed) and prints the replies,
# each ended by a NUL (a reply may hold a line feed), and the options
# compopt set on standard error, a line each.
DRIVER = r'''
source "$1"
shift
exec 3>&2  # the completion sends compopt's complaints to /dev/null, not these
compopt() { printf 'compopt %s\n' "$*" >&3; }
COMP_WORDS=(signflip "$@")
COMP_CWORD=$#
COMP_LINE="signflip $*"
COMP_POINT=${#COMP_LINE}
_signflip signflip "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\0' "${COMPREPLY[@]}"
'''


class CompletionTest(R.Scratch):
    def setUp(self):
        super().setUp()
        # Names with a line feed, which compgen gives as two lines, each
        # of which would be taken for a name: the second a name of the
        # working folder (a.adf) or of another (lab/x.adf), or of none.
        self.write({name: b"" for name in (
            "a.adf", "B.ADF", "c.Adf", "notes.txt", "run.log", "rec.adf.bak", "my take.adf", ".hidden.adf",
            "lab/x.adf", "lab/y.txt", "odd.adf/inside.adf", "lab/evil\na.adf", "ghost\nlab/x.adf",
            "ghost\nphantom.adf", "lab/ghost\nlab/x.adf")})

    def complete(self, *words, env=None):
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", SCRIPT] + list(words),
                           cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30, env=env)
        self.assertEqual(0, p.returncode, p.stderr)
        options = [line for line in p.stderr.decode().splitlines() if line.startswith("compopt ")]
        other = [line for line in p.stderr.decode().splitlines() if not line.startswith("compopt ")]
        self.assertEqual([], other, "bash said something")
        return sorted(reply for reply in p.stdout.decode().split("\0") if reply), options

    def test_what_each_word_is_offered(self):
        recordings = ["a.adf", "B.ADF", "c.Adf", "my take.adf", "lab", "odd.adf"]
        everything = ["a.adf", "B.ADF", "c.Adf", "notes.txt", "run.log", "rec.adf.bak", "my take.adf",
                      "lab", "odd.adf"]
        # --log= refuses a recording's name: none is offered there (a
        # folder named so still is).
        no_recordings = ["notes.txt", "run.log", "rec.adf.bak", "lab", "odd.adf"]
        cases = [  # the words after "signflip", the replies, the options set
            ([""], recordings, ["compopt -o filenames"]),
            (["-y", ""], recordings, ["compopt -o filenames"]),
            (["-y", "-2", "--jobs=4", "B"], ["B.ADF"], ["compopt -o filenames"]),
            (["la"], ["lab"], ["compopt -o filenames"]),
            (["lab/"], ["lab/x.adf"], ["compopt -o filenames"]),
            (["-y", "lab/e"], [], ["compopt -o filenames"]),
            (["gh"], [], ["compopt -o filenames"]),
            (["."], [".hidden.adf"], ["compopt -o filenames"]),
            (["-"], SWITCHES, []),
            (["--l"], ["--list", "--log="], []),
            (["--li"], ["--list"], []),
            (["--c"], ["--check"], []),
            (["--j"], ["--jobs="], ["compopt -o nospace"]),
            (["--s"], ["--shard="], ["compopt -o nospace"]),
            (["--u"], ["--undo="], ["compopt -o nospace"]),
            (["--he"], ["--help"], []),
            (["--v"], ["--version"], []),
            (["-y", "--", ""], recordings, ["compopt -o filenames"]),
            (["--", "-"], [], ["compopt -o filenames"]),  # a pattern now: no file begins so
            # "=" a word of its own
            (["--log", "=", ""], no_recordings, ["compopt -o filenames"]),
            (["--log", "=", "r"], ["rec.adf.bak", "run.log"], ["compopt -o filenames"]),
            (["--log", "=", "a"], [], ["compopt -o filenames"]),
            (["--log", "=", "B"], [], ["compopt -o filenames"]),
            (["--log", "=", "o"], ["odd.adf"], ["compopt -o filenames"]),
            (["--log", "=", "lab/"], ["lab/y.txt"], ["compopt -o filenames"]),
            (["--undo", "=", ""], everything, ["compopt -o filenames"]),
            (["--undo", "=", "ru"], ["run.log"], ["compopt -o filenames"]),
            (["--undo", "=", "lab/"], ["lab/x.adf", "lab/y.txt"], ["compopt -o filenames"]),
            (["--jobs", "=", ""], [], []),
            (["--shard", "=", "1"], [], []),
            # "=" inside the word
            (["--log=r"], ["--log=rec.adf.bak", "--log=run.log"], ["compopt -o filenames"]),
            (["--log=m"], [], ["compopt -o filenames"]),
            (["--log="], ["--log=" + n for n in no_recordings], ["compopt -o filenames"]),
            (["--undo=ru"], ["--undo=run.log"], ["compopt -o filenames"]),
            (["--jobs="], [], []),
        ]
        for words, replies, options in cases:
            with self.subTest(words=words):
                self.assertEqual((sorted(replies), options), self.complete(*words))

    def test_a_home_folder_typed_as_a_tilde(self):
        # compgen keeps "~/" as typed; what is there is judged in $HOME.
        home = dict(os.environ, HOME=self.dir)
        cases = [
            (["~/lab/"], ["~/lab/x.adf"]),
            (["~/a"], ["~/a.adf"]),
            (["~/o"], ["~/odd.adf"]),
            (["--log=~/r"], ["--log=~/rec.adf.bak", "--log=~/run.log"]),
            (["--log=~/"], ["--log=~/" + n for n in ("notes.txt", "run.log", "rec.adf.bak", "lab", "odd.adf")]),
        ]
        for words, replies in cases:
            with self.subTest(words=words):
                self.assertEqual((sorted(replies), ["compopt -o filenames"]), self.complete(*words, env=home))

    def test_it_is_set_for_signflip(self):
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", 'source "$1" && complete -p signflip',
                            "driver", SCRIPT], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((b"complete -F _signflip signflip\n", b"", 0), (p.stdout, p.stderr, p.returncode))


if __name__ == "__main__":
    K.main(verbosity=2)
