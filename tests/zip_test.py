"""The Windows zip that the cross build's package target makes: its files,
README.txt and LICENSE.txt with CR LF line ends, the manual as HTML, and
its signflip.exe run under wine (tests/wine_tests.sh runs this).

Usage: python3 tests/zip_test.py ZIP VERSION"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import adfkit as K

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
ZIP, VERSION = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
TOP = "signflip-%s-win64/" % VERSION


def source(name):
    with open(os.path.join(SOURCE, name), "rb") as f:
        return f.read()


class ZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()

    def test_its_name_and_files(self):
        self.assertEqual("signflip-%s-win64.zip" % VERSION, os.path.basename(ZIP))
        names = sorted(n for n in self.zip.namelist() if not n.endswith("/"))
        self.assertEqual([TOP + n for n in ("LICENSE.txt", "README.txt", "signflip.exe", "signflip.html")], names)

    def test_the_texts_have_cr_lf_line_ends(self):
        for name, original in (("README.txt", "README.md"), ("LICENSE.txt", "LICENSE")):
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

    def test_its_program_runs_under_wine(self):
        folder = tempfile.mkdtemp(prefix="zip_test.")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        exe = os.path.join(folder, "signflip.exe")
        with open(exe, "wb") as f:
            f.write(self.zip.read(TOP + "signflip.exe"))
        K.put(os.path.join(folder, "a.adf"), K.recording(0, 100))
        for args, out in ((["--version"], K.BANNER),
                          (["--list", "*.adf"], K.BANNER + b"\n<a.adf> is 2s complement, 100 words")):
            with self.subTest(args=args):
                p = subprocess.run(["wine", exe] + args, cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((out, 0), (p.stdout, p.returncode), p.stderr[-300:])


if __name__ == "__main__":
    K.main(verbosity=2)
