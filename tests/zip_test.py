"""The Windows zip that the cross build's package target makes: its files,
README.txt (a text of its own for Windows users) and LICENSE.txt with CR LF
line ends, the manual as HTML with its examples for cmd, and its programs
run under wine: README.txt's examples, as they stand, by wine's cmd
(tests/wine_tests.sh runs this).

Usage: python3 tests/zip_test.py ZIP VERSION"""
import html
import json
import os
import re
import subprocess
import sys
import zipfile

import adfkit as K
import check_test as C
import mkadf_test as M
import runkit as R
import shards_test as S

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
ZIP, VERSION = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
TOP = "signflip-%s-win64/" % VERSION


def source(name):
    with open(os.path.join(SOURCE, name), "rb") as f:
        return f.read()


class ZipTest(R.Scratch):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()

    def test_its_name_and_files(self):
        self.assertEqual("signflip-%s-win64.zip" % VERSION, os.path.basename(ZIP))
        names = sorted(n for n in self.zip.namelist() if not n.endswith("/"))
        self.assertEqual([TOP + n for n in ("LICENSE.txt", "README.txt", "mkadf.exe", "signflip.exe",
                                            "signflip.html")], names)

    def test_the_texts_have_cr_lf_line_ends(self):
        for name, original in (("README.txt", "packaging/windows-readme.txt"), ("LICENSE.txt", "LICENSE")):
            with self.subTest(name):
                text = self.zip.read(TOP + name)
                self.assertEqual(source(original).replace(b"\n", b"\r\n"), text)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a bare LF")

    def test_the_manual_as_html(self):
        html = self.zip.read(TOP + "signflip.html").decode("ascii", "replace")
        self.assertIn("<title>SIGNFLIP</title>", html)
        for heading in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
            self.assertIn('<h2>%s\n<a name="%s"></a>' % (heading, heading), html)
        self.assertIn("change the sample coding of ADF recordings in place", html)

    def test_the_readme_says_how_to_set_it_up_on_windows(self):
        text = self.zip.read(TOP + "README.txt").decode("ascii")
        for said in ("Unzip", "PATH", "set PATH=%PATH%;", "$env:Path", ".\\signflip", "double quotes",
                     "cmd and in PowerShell", "signflip.html", "mkadf.exe"):
            self.assertIn(said, text)
        commands = readme_commands(self.zip.read(TOP + "README.txt"))
        self.assertEqual(3, sum(c.startswith("signflip ") for c in commands), commands)
        for c in commands:  # cmd's syntax: no single quotes, no shell of Unix
            self.assertNotRegex(c, r"['$|`]|\bfind\b|\bxargs\b")

    def test_the_readme_examples_run_in_cmd(self):
        # Run as they stand, in order, by wine's cmd, from the unzipped
        # folder; and the single quotes that README.txt warns of.
        folder = self.unzipped()
        commands = readme_commands(self.zip.read(TOP + "README.txt")) + ["signflip --list 'data\\*.adf'"]
        with open(os.path.join(folder, "examples.bat"), "wb") as f:
            f.write(b"@echo off\r\n" + b"".join(c.encode() + b"\r\necho [status %errorlevel%]\r\n" for c in commands))
        p = subprocess.run(["wine", "cmd", "/c", "examples.bat"], cwd=folder, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        take1 = K.get(os.path.join(folder, "data", "take1.adf"))
        take2 = K.get(os.path.join(folder, "data", "take2.adf"))
        self.assertEqual(M.sine(100000, 0), take1[512:], "take1.adf as mkadf made it, undone")
        self.assertEqual(M.sine(100000, 2048), take2[512:])
        self.assertEqual((0, 2048), (take1[2] | take1[3] << 8, take2[2] | take2[3] << 8), "their codings")
        done = b"[status 0]\r\n"
        out = (done * 3 + K.BANNER + K.listed(b"data\\take1.adf", 0, 100000) + b", samples -2000 to 2000"
               + K.listed(b"data\\take2.adf", 2048, 100000) + b", samples 48 to 4048" + done
               + K.BANNER + K.converting(b"data\\take1.adf", take1) + K.already(b"data\\take2.adf", 2048)
               + done + K.BANNER + K.converting(b"data\\take1.adf", K.converted(take1)) + done
               + K.BANNER + K.no_match(b"'data\\*.adf'") + b"[status 2]\r\n")
        self.assertEqual(out, p.stdout, p.stderr[-300:])
        self.assertTrue(os.path.isfile(os.path.join(folder, "run.log")))

    def test_the_manual_gives_its_examples_for_cmd_and_they_run(self):
        # The manual's examples for cmd, in its HTML page, then run as they
        # stand by wine's cmd (as in a batch file: % doubled; D:\ is a
        # scratch folder) but the one that starts windows of their own.
        commands = manual_cmd_examples()
        # The page's words, its markup and line breaks left out.
        page = self.zip.read(TOP + "signflip.html").decode("utf-8")
        page = " ".join(html.unescape(re.sub(r"<[^>]*>", " ", page)).split())
        self.assertIn("In the Windows command prompt", page)
        for c in commands:
            self.assertIn(c, page)
            self.assertNotRegex(c, r"['$|`]|\bfind\b|\bxargs\b|\bsbatch\b|\bparallel\b")
        folder = self.unzipped()
        # Samples that fit their headers: --check refuses none.
        two, offset = C.rec(0, C.sine(3000, 2000)), C.rec(2048, [w + 2048 for w in C.sine(3000, 2000)], seed=2)
        files = {"data/o.adf": offset, "data/t.adf": two, "lab/run7/r2.adf": two, "lab/run7/sub/r1.adf": two,
                 "-a.adf": two, "-b.adf": offset}
        files.update({"lab/x/r%d.adf" % k: C.rec(0, C.sine(100 + k, 1000 + k), seed=k) for k in range(8)})
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            K.put(os.path.join(folder, name), data)
        third = [n for n in files if n.startswith("lab/x/") and S.shard(n[len("lab/"):].encode(), 4) == 3]
        self.assertTrue(third, "shard 3 of 4 takes none of lab/x")
        scratch = "Z:" + os.path.abspath(folder).replace("/", "\\").rstrip("\\") + "\\"
        runnable = [c for c in commands if " start " not in c]
        self.assertEqual(len(commands) - 1, len(runnable))
        with open(os.path.join(folder, "examples.bat"), "wb") as f:
            f.write(b"@echo off\r\n" + b"".join(c.replace("D:\\", scratch).replace("%", "%%").encode()
                                               + b"\r\necho [status %errorlevel%]\r\n" for c in runnable))
        # The one question (-o, data\o.adf) takes the one key.
        p = subprocess.run(["wine", "cmd", "/c", "examples.bat"], cwd=folder, input=b"y",
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual([b"0"] * len(runnable), re.findall(rb"\[status (\d+)\]", p.stdout), p.stdout[-2000:])
        converted = {"data/o.adf", "lab/run7/r2.adf", "lab/run7/sub/r1.adf", "-a.adf", "-b.adf"}
        for name, data in files.items():
            with self.subTest(name=name):
                want = K.converted(data) if name in converted else data
                self.assertTrue(K.get(os.path.join(folder, name)) == want,
                                "converted" if name in converted else "as it was")
        with open(os.path.join(folder, "run-3.log"), "rb") as f:
            logged = [json.loads(line) for line in f]
        self.assertEqual(sorted(n.replace("/", "\\") for n in third),
                         sorted(e["path"] for e in logged if e.get("outcome") == "converted"))

    def unzipped(self):
        """The zip's folder, unpacked into the case's folder; its path."""
        self.zip.extractall(self.dir)
        return os.path.join(self.dir, TOP)

    def test_its_program_runs_under_wine(self):
        folder = self.dir
        exe = os.path.join(folder, "signflip.exe")
        with open(exe, "wb") as f:
            f.write(self.zip.read(TOP + "signflip.exe"))
        K.put(os.path.join(folder, "a.adf"), K.recording(0, 100))
        for args, out in ((["--version"], K.BANNER),
                          (["--list", "*.adf"], K.BANNER + K.listed(b"a.adf", 0, 100))):
            with self.subTest(args=args):
                p = subprocess.run(["wine", exe] + args, cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((out, 0), (p.stdout, p.returncode), p.stderr[-300:])


def manual_cmd_examples():
    """The manual's examples for cmd, as typed: the lines of its source
    between the comments that mark them, with groff's escapes undone."""
    lines = source("doc/signflip.1").decode("utf-8").split("\n")
    start, end = lines.index('.\\" cmd examples begin'), lines.index('.\\" cmd examples end')
    out = []
    for line in lines[start:end]:
        if line.startswith('.B "'):
            text = line[len('.B "'):-1]
            for escape, char in (("\\(dq", '"'), ("\\(aq", "'"), ("\\e", "\\"), ("\\-", "-")):
                text = text.replace(escape, char)
            out.append(text)
    return out


def readme_commands(text):
    """README.txt's example commands: its lines indented by four blanks
    after its heading "Three examples (cmd)", in order."""
    lines = text.decode("ascii").split("\r\n")
    start, end = lines.index("Three examples (cmd)"), lines.index("More")
    return [line[4:] for line in lines[start:end] if line.startswith("    ")]


if __name__ == "__main__":
    K.main(verbosity=2)
