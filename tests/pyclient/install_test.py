"""The client package installs with Debian's own Python and build backend, with no package index:
pip install --no-build-isolation --no-index into a virtual environment of the test's own that
sees the system's site packages (setuptools, wheel). The installed package imports, carries its
typing marker, and is the one in the environment, not the source tree.

Run as: install_test.py <package-dir>, with the system's python3.
"""

import os
import subprocess
import sys
import tempfile
import unittest

PACKAGE = os.path.abspath(sys.argv[1])
del sys.argv[1:2]


class Install(unittest.TestCase):
    def test_pip_installs_without_an_index(self):
        with tempfile.TemporaryDirectory(prefix="ringvane-pip-") as d:
            env_dir = os.path.join(d, "env")
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir],
                           check=True, timeout=120)
            python = os.path.join(env_dir, "bin", "python")
            # The build works in a copy: pip leaves build/ and *.egg-info behind it.
            source = os.path.join(d, "src")
            subprocess.run(["cp", "-r", PACKAGE, source], check=True)
            run = subprocess.run(
                [python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                 "--disable-pip-version-check", "--no-cache-dir", source],
                capture_output=True, text=True, timeout=300, cwd=d)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            probe = subprocess.run(
                [python, "-c",
                 "import os, ringvane; d = os.path.dirname(ringvane.__file__); "
                 "print(d); print(os.path.exists(os.path.join(d, 'py.typed'))); "
                 "print(ringvane.Client.__name__, ringvane.AsyncClient.__name__)"],
                capture_output=True, text=True, timeout=60, cwd=d)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            where, typed, names = probe.stdout.splitlines()
            self.assertTrue(where.startswith(env_dir), where)
            self.assertEqual(typed, "True")
            self.assertEqual(names, "Client AsyncClient")


if __name__ == "__main__":
    unittest.main(verbosity=2)
