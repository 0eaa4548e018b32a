"""The real program on a small disk: a tmpfs of a few megabytes, mounted over the data folder in a
mount namespace of this suite's own, so that nothing outside the test sees it. The space check
counts what files really take (whole pages here, one inode each), always leaves a reserve free,
and a download whose length is not told stops at that reserve."""

import ctypes
import os
import re
import subprocess
import unittest
import zipfile

from support import machine_refusal
from update_support import UpdateRunTest

NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")
CLONE_NEWNS = 0x00020000
MB = 1 << 20

_namespace_refusal = None


def enter_private_mount_namespace():
    """Moves this process (the suite) into a mount namespace of its own, whose mounts stay
    inside it; gives the reason when the machine does not allow it."""
    global _namespace_refusal
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        _namespace_refusal = "unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno())
        return
    private = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, text=True)
    if private.returncode != 0:
        _namespace_refusal = "mount --make-rprivate /: " + private.stderr.strip()


def setUpModule():
    enter_private_mount_namespace()


def reserve_of(path):
    info = os.statvfs(path)
    return min(info.f_blocks * info.f_frsize // 100, 64 * MB)


def free_bytes(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


class SmallDisk(UpdateRunTest):
    def mount_small_disk(self, size_mb, inodes=100000):
        if _namespace_refusal:
            raise machine_refusal("a mount namespace", _namespace_refusal)
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%dm,nr_inodes=%d,mode=0755" % (size_mb, inodes),
             "korvane-test", self.data], capture_output=True, text=True)
        if mounted.returncode != 0:
            raise machine_refusal("a tmpfs mount", mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.data])

    def publish_with_small_files(self, count, size):
        """Serves OLDER, and NEWEST with `count` more files of `size` bytes each."""
        self.publish(OLDER, NEWEST)
        with zipfile.ZipFile(self.package_file(NEWEST[0]), "a", zipfile.ZIP_DEFLATED) as package:
            for index in range(count):
                package.writestr("data/small/%05d.cfg" % index, os.urandom(size // 2).hex())

    def failure_shown(self):
        """Runs the updater, which fails with its dialog (its exit status is then 0), and gives
        the dialog's text."""
        self.install_dialog("zenity")
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.dialog_args("zenity")[5]

    def install_older(self):
        self.publish(OLDER)
        self.start_server()
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        os.remove(self.client_log)
        self.stop_server()

    def assert_older_still_installed(self, record_before):
        self.assertEqual(self.read_record(), record_before)
        with open(self.client_path("data", "version.txt")) as f:
            self.assertEqual(f.read(), "2021.05.20\n")
        self.assertFalse(os.path.exists(self.client_path("data", "small")))
        self.assertGreaterEqual(free_bytes(self.data), reserve_of(self.data))
        # And it still starts: the next run finds it up to date.
        self.publish(OLDER)
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.client_starts(), ["2021.05.20 0"])

    def test_many_small_files_that_would_fill_the_disk_are_refused_before_anything_changes(self):
        # 5,000 files of 100 bytes declare half a megabyte, but take a page (4 kB) each: 20 MB,
        # more than the 20 MiB disk has left.
        self.mount_small_disk(20)
        self.install_older()
        record_before = self.read_record()
        self.publish_with_small_files(5000, 100)
        self.start_server()

        text = self.failure_shown()
        match = re.fullmatch(r"Failed to unzip to client folder:\nNot enough disk space: unpacking "
                             r"needs [0-9.]+ MB \(([0-9]+) bytes\) of free space and [0-9.]+ MB "
                             r"\(([0-9]+) bytes\) are free", text)
        self.assertIsNotNone(match, text)
        needed, free = int(match.group(1)), int(match.group(2))
        self.assertGreater(needed, 5000 * 4096)
        self.assertLess(free, needed)
        self.assertEqual(self.client_starts(), [])
        self.assert_older_still_installed(record_before)

    def test_more_files_than_the_disk_has_inodes_for_are_refused_before_anything_changes(self):
        self.mount_small_disk(50, inodes=600)
        self.install_older()
        record_before = self.read_record()
        used = self.inodes_used()
        self.publish_with_small_files(1000, 10)
        self.start_server()

        text = self.failure_shown()
        match = re.fullmatch(r"Failed to unzip to client folder:\nNot enough disk space: unpacking "
                             r"makes ([0-9]+) files and folders and the file system has room for "
                             r"([0-9]+) more", text)
        self.assertIsNotNone(match, text)
        # The new files, the one new folder, and a file replaced while its old one stays.
        self.assertEqual(int(match.group(1)), 1000 + 1 + 1)
        self.assertLess(int(match.group(2)), 600 - used)
        self.assertGreater(int(match.group(2)), 500)
        self.assert_older_still_installed(record_before)

    def inodes_used(self):
        info = os.statvfs(self.data)
        return info.f_files - info.f_favail

    def test_a_download_of_untold_length_stops_at_the_reserve_and_keeps_nothing(self):
        self.mount_small_disk(20)
        self.publish(NEWEST)
        # An endless body, its length never told: only the disk can stop it.
        self.set_routes({"/2021.06.01/korvane-linux.zip":
                         {"repeat": {"fill": "korvane " * 512, "count": None}}})
        self.start_server()

        text = self.failure_shown()
        match = re.fullmatch(r"Failed to write zip:\nNot enough disk space for the package: "
                             r"([0-9]+) more bytes are needed and ([0-9]+) are free", text)
        self.assertIsNotNone(match, text)
        reserve = reserve_of(self.data)
        self.assertLess(int(match.group(2)), int(match.group(1)))
        self.assertGreaterEqual(int(match.group(1)), reserve)
        self.assertEqual(os.listdir(os.path.join(self.root, "updates")), [])
        self.assertGreaterEqual(free_bytes(self.data), reserve)
        self.assertEqual(self.client_starts(), [])

        # The disk was left usable: the next run installs the build once it is served whole.
        self.set_routes({})
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])


if __name__ == "__main__":
    unittest.main()
