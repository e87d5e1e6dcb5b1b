"""scripts/install-deps as the app needs it: nothing at all on a machine
that has everything, and a tampered geist package stopped before any font
of it is installed."""
import argparse
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

SCRIPT = None


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        # apt-get and npm that only say they were called.
        self.stubs = os.path.join(root, "bin")
        self.calls = os.path.join(root, "calls")
        os.mkdir(self.stubs)
        for name in ("apt-get", "npm"):
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{self.calls}"\nexit 1\n')
            os.chmod(path, 0o755)
        self.fonts = os.path.join(root, "fonts")
        os.mkdir(self.fonts)

    def run_script(self, **env):
        full = dict(os.environ, PATH=self.stubs + ":" + os.environ["PATH"], BREVANT_FONTS_DIR=self.fonts, **env)
        return subprocess.run(["bash", SCRIPT], env=full, capture_output=True, text=True, timeout=120)

    def called(self):
        return open(self.calls).read() if os.path.exists(self.calls) else ""

    def test_a_complete_machine_is_left_alone(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the packages are checked as CI installs them")
        for name in ("Geist-Regular.ttf", "Geist-SemiBold.ttf", "GeistMono-Medium.ttf", "GeistMono-SemiBold.ttf",
                     "LICENSE.txt"):
            with open(os.path.join(self.fonts, name), "w") as f:
                f.write("already here")
        ran = self.run_script()
        self.assertEqual((ran.returncode, ran.stderr), (0, ""))
        self.assertRegex(ran.stdout, r"\A   all \d+ packages are installed\n\Z")
        self.assertEqual(self.called(), "")

    def test_a_tampered_geist_tarball_installs_nothing(self):
        # A package with the right names and the wrong bytes.
        tarball = os.path.join(self.tmp.name, "geist-1.7.2.tgz")
        src = os.path.join(self.tmp.name, "package")
        os.makedirs(os.path.join(src, "dist/fonts/geist-sans"))
        with open(os.path.join(src, "dist/fonts/geist-sans/Geist-Regular.ttf"), "w") as f:
            f.write("not a font")
        with tarfile.open(tarball, "w:gz") as t:
            t.add(src, arcname="package")
        ran = self.run_script(BREVANT_GEIST_TARBALL=tarball)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn("install-deps: the geist@1.7.2 package from npm isn't the one this project pins "
                      "(sha512 mismatch); no fonts were installed", ran.stderr)
        self.assertEqual(os.listdir(self.fonts), [])
        self.assertNotIn("npm", self.called())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args, rest = parser.parse_known_args()
    SCRIPT = args.script
    unittest.main(argv=[sys.argv[0]] + rest)
