"""Helpers for the black-box tests: run the real program in a temporary data folder."""

import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("KORVANE_BIN", "")
LOOPBACK_BIN = os.environ.get("KORVANE_LOOPBACK_BIN", "")
SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")
INSTALL_ROOT = os.path.join("godot", "app_userdata", "Korvane")


def quoted(path):
    """The quoted form the program prints for a path (plain ASCII paths only)."""
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


class ProgramTest(unittest.TestCase):
    """Each test gets a temporary folder with a data directory (XDG_DATA_HOME) inside it."""

    def setUp(self):
        if not BIN:
            self.skipTest("KORVANE_BIN is not set: run through ctest")
        self.tmp = tempfile.mkdtemp(prefix="korvane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data)
        self.root = os.path.join(self.data, INSTALL_ROOT)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_DATA_HOME": self.data,
        }

    def run_program(self, args, program=None, argv0=None, env=None, timeout=60, cwd=None):
        program = program or BIN
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        full_env = {k: v for k, v in full_env.items() if v is not None}
        return subprocess.run(
            [argv0 if argv0 is not None else program] + list(args),
            executable=program,
            env=full_env,
            cwd=cwd or self.tmp,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )

    def path_lines(self, application_path):
        updater = os.path.join(self.root, "korvane-updater")
        return "Application path: %s\nUpdater path: %s\n" % (quoted(application_path), quoted(updater))

    def install_copy(self, program=None):
        """Places a copy of the program at the installed updater's path."""
        target = os.path.join(self.root, "korvane-updater")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(program or BIN, target)
        return target
