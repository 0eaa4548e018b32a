"""The hand-off to the installed updater, and where the program finds its install root."""

import os
import shutil
import stat
import subprocess
import sys
import time

from support import BIN, SUPPORT_DIR, ProgramTest


class HandOff(ProgramTest):
    def fake_installed_updater(self):
        """An installed 'updater' that records the words it was started with."""
        target = os.path.join(self.root, "korvane-updater")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        record = os.path.join(self.tmp, "installed-args")
        with open(target, "w") as f:
            f.write('#!/bin/sh\nfor a in "$0" "$@"; do printf "[%%s]" "$a"; done > "%s.part"\n'
                    'mv "%s.part" "%s"\n' % (record, record, record))
        os.chmod(target, 0o755)
        return target, record

    def wait_for(self, path, seconds=30):
        deadline = time.monotonic() + seconds
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                self.fail("%s did not appear within %d s" % (path, seconds))
            time.sleep(0.01)

    def assert_not_handed_off(self, record):
        """A started updater shares the program's output pipes and holds them until it has
        written its record: the program's output read to its end (as run_program and
        subprocess.run read it), a hand-off would have left the record already."""
        self.assertFalse(os.path.exists(record), "the installed updater was started")

    def test_copy_elsewhere_forwards_its_words_and_exits_zero(self):
        target, record = self.fake_installed_updater()
        words = ["--remote", "release", "1.0", "2021-06-01T10:00:00Z", "https://h/p.zip"]
        result = self.run_program(words)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), self.path_lines(BIN))
        # There at once: the started updater held the output pipes until it had written it,
        # which is what assert_not_handed_off relies on.
        self.assertTrue(os.path.exists(record), "the output ended before the record was written")
        with open(record) as f:
            self.assertEqual(f.read(), "".join("[%s]" % w for w in [target] + words))

    def test_copy_elsewhere_without_words_starts_the_updater_without_words(self):
        target, record = self.fake_installed_updater()
        result = self.run_program([])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.wait_for(record)
        with open(record) as f:
            self.assertEqual(f.read(), "[%s]" % target)

    def test_paths_equal_by_components_run_in_place(self):
        target, record = self.fake_installed_updater()
        for spelling in [target.replace("/godot/", "//godot/"),
                         target.replace("/godot/", "/./godot/"),
                         target + "/"]:
            with self.subTest(spelling):
                # Running in place from a spelling of the installed path: nothing is handed off.
                result = self.run_program(["-l", "debug", "t", "/nonexistent.zip"],
                                          argv0=spelling, env={"DISPLAY": None}, timeout=30)
                self.assertTrue(result.stdout.decode().startswith(self.path_lines(spelling)))
                self.assert_not_handed_off(record)

    def test_dotdot_spelling_is_not_equal_and_hands_off(self):
        target, record = self.fake_installed_updater()
        spelling = target.replace("/godot/", "/godot/../godot/")
        result = self.run_program([], argv0=spelling)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.wait_for(record)

    def test_real_installed_copy_runs_in_place_after_the_hand_off(self):
        target = self.install_copy()
        package = os.path.join(self.tmp, "build.zip")
        subprocess.run([sys.executable, os.path.join(SUPPORT_DIR, "sample_build.py"), "package",
                        package, "h1"], check=True)
        client_log = os.path.join(self.tmp, "client.log")
        # Started by bare name through PATH: the relative application path differs from the
        # installed one, so this copy hands off to the installed file, which runs in place.
        result = self.run_program(["-l", "release", "h1", package], argv0="korvane-updater",
                                  env={"DISPLAY": None, "KORVANE_CLIENT_LOG": client_log,
                                       "PATH": os.path.dirname(target) + ":/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        # The child shares the standard output; the pipe ends once it has exited too.
        out = result.stdout.decode()
        self.assertTrue(out.startswith(self.path_lines("korvane-updater") + self.path_lines(target)),
                        out)
        self.assertIn("Running local install...\n", out)
        self.wait_for(client_log)
        with open(client_log) as f:
            self.assertEqual(f.read(), "h1 0\n")

    def test_unreadable_installed_updater_means_run_in_place(self):
        target, record = self.fake_installed_updater()
        os.chmod(target, 0)
        # As root every file can be opened; drop to an unprivileged user for this case.
        uid = 65534
        os.chmod(self.tmp, 0o755)
        os.chmod(self.data, 0o777)
        result = subprocess.run(
            ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", BIN,
             "-l", "debug", "t", "/nonexistent.zip"],
            env={"HOME": "/nonexistent", "XDG_DATA_HOME": self.data, "PATH": "/usr/bin:/bin"},
            capture_output=True, timeout=30)
        self.assertTrue(result.stdout.decode().startswith(self.path_lines(BIN)), result)
        self.assert_not_handed_off(record)


class BaseDirs(ProgramTest):
    def test_no_home_and_no_password_entry_is_fatal_before_any_output(self):
        # A user ID with no entry in the password database, and no HOME.
        result = subprocess.run(
            ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", BIN],
            env={"XDG_DATA_HOME": self.data, "PATH": "/usr/bin:/bin"},
            capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode().split("\n")[0], "Failed to get base dirs")
        self.assert_raised_at(result.stderr, "src/logic/base/paths.cpp")

    def test_path_lines_name_the_installed_updater_under_xdg_data_home(self):
        result = self.run_program(["-l", "debug", "t", "/nonexistent.zip"], env={"DISPLAY": None})
        self.assertTrue(result.stdout.decode().startswith(self.path_lines(BIN)), result)
