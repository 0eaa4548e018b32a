"""A build installed while the client of the previous one is still running: the running
program keeps its own file, and the folder ends up holding the new build."""

import os
import shutil
import subprocess
import time
import zipfile

from update_support import UpdateRunTest


class RunningClient(UpdateRunTest):
    def start_running_client(self):
        """A real program (a copy of sleep) started from client/korvane, kept running."""
        program = self.client_path("korvane")
        os.makedirs(os.path.dirname(program), exist_ok=True)
        shutil.copy(shutil.which("sleep"), program)
        os.chmod(program, 0o755)
        process = subprocess.Popen([program, "600"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        # Wait until the process runs the copy (rather than the forked test runner).
        exe = "/proc/%d/exe" % process.pid
        deadline = time.monotonic() + 30
        while os.path.realpath(exe) != program and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(os.readlink(exe), program)
        return process, os.stat(program).st_ino

    def test_install_replaces_the_program_of_a_running_client(self):
        process, running_inode = self.start_running_client()
        package = os.path.join(self.tmp, "new.zip")
        self.make_package(package, "l2")
        self.install_dialog("zenity")

        result = self.run_updater(["--local", "release", "l2", package])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"), "a failure was shown")
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running local install..."] + self.launch_lines())
        # The running program still runs its own file, which is gone from the folder.
        self.assertIsNone(process.poll())
        exe = "/proc/%d/exe" % process.pid
        self.assertEqual(os.stat(exe).st_ino, running_inode)
        self.assertEqual(os.readlink(exe), self.client_path("korvane") + " (deleted)")
        # The folder holds the new build, which was started.
        with zipfile.ZipFile(package) as z:
            new_client = z.read("korvane")
        with open(self.client_path("korvane"), "rb") as f:
            self.assertEqual(f.read(), new_client)
        self.assertNotEqual(os.stat(self.client_path("korvane")).st_ino, running_inode)
        self.assertEqual(self.read_record(), '[active]\ntag="release.l2"\n')
        self.assertEqual(self.client_starts(), ["l2 0"])
        self.assertEqual(sorted(os.listdir(self.client_path())), ["bin", "data", "korvane"])
