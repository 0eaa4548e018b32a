"""The client folder checked against the kept package at an up-to-date start, and repaired from it
without the network; a kept package that cannot repair; a client folder that cannot be written;
old packages pruned after an install."""

import os
import shutil
import subprocess
import zipfile

from support import LOOPBACK_BIN, machine_refusal
from update_support import RELEASE_PATH, UpdateRunTest

OLDEST = ("2021.04.01", "2021-04-01T00:00:00Z")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")
NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
NEWEST_RECORD = ('[active]\ntag="release.2021.06.01"\n\n'
                 '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
NEWEST_HISTORY = '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n'

# Runs the rest of its words with FOLDER (its first word) mounted read-only, in a mount
# namespace of its own: root passes every permission bit, a read-only mount stops it too.
READ_ONLY_SCRIPT = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && '
                    'exec "$@"')


class KeptPackageTest(UpdateRunTest):
    def setUp(self):
        super().setUp()
        self.install_dialog("zenity")

    def kept_package(self, tag=NEWEST[0]):
        return os.path.join(self.root, "updates", "korvane-%s.zip" % tag)

    def install_newest(self):
        """A fresh installation of the newest build by a default run."""
        shutil.rmtree(self.root, ignore_errors=True)
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_record(), NEWEST_RECORD)
        os.remove(self.client_log)

    def assert_client_is_the_package(self, package):
        with zipfile.ZipFile(package) as z:
            for info in z.infolist():
                if info.is_dir():
                    continue
                with open(self.client_path(info.filename), "rb") as f:
                    self.assertEqual(f.read(), z.read(info), info.filename)

    def run_updater_read_only(self, folder):
        """A default run with `folder` mounted read-only; skips the test where the machine cannot
        mount one."""
        probe = subprocess.run(["unshare", "--mount", "sh", "-c", READ_ONLY_SCRIPT, "sh", folder,
                                "touch", os.path.join(folder, "probe")],
                               capture_output=True, text=True)
        if "Read-only file system" not in probe.stderr:
            raise machine_refusal("a read-only mount", probe.stderr.strip())
        # The updater runs under its installed name, as in the other tests.
        return subprocess.run(
            ["unshare", "--mount", "sh", "-c", READ_ONLY_SCRIPT, "sh", folder,
             "bash", "-c", 'exec -a "$0" "$1"', os.path.join(self.root, "korvane-updater"),
             LOOPBACK_BIN],
            env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=60)


class ClientRepair(KeptPackageTest):
    def setUp(self):
        super().setUp()
        self.publish(NEWEST)
        self.start_server()

    def test_damage_is_repaired_from_the_kept_package_before_the_start(self):
        def replace_by_folder():
            os.remove(self.client_path("korvane"))
            os.makedirs(self.client_path("korvane", "saves"))
            with open(self.client_path("korvane", "saves", "slot1"), "w") as f:
                f.write("a folder where the client program goes")

        cases = [
            ("file deleted", lambda: os.remove(self.client_path("data", "version.txt")),
             "Repairing client: 1 file..."),
            ("file cut short", lambda: os.truncate(self.client_path("data", "readme.txt"), 10),
             "Repairing client: 1 file..."),
            ("file replaced by a folder", replace_by_folder, "Repairing client: 1 file..."),
            ("folder deleted", lambda: shutil.rmtree(self.client_path("bin")),
             "Repairing client: 3 files..."),
        ]
        for label, damage, line in cases:
            with self.subTest(label):
                self.install_newest()
                record_mtime = os.stat(self.record_path()).st_mtime_ns
                asked = len(self.requests())
                damage()

                result = self.run_updater()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(self.dialog_args("zenity"))
                self.assertEqual(self.output_lines(result), [
                    'Path: "%s"' % self.record_path(), "Running default install...", line,
                ] + self.launch_lines())
                self.assertEqual(self.requests()[asked:], [RELEASE_PATH])  # no download
                self.assert_client_is_the_package(self.kept_package())
                self.assertEqual(self.mode_of(self.client_path("korvane")), 0o744)
                self.assertEqual(self.read_record(), NEWEST_RECORD)
                self.assertEqual(os.stat(self.record_path()).st_mtime_ns, record_mtime)
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_whole_client_starts_as_before(self):
        self.install_newest()
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install..."] + self.launch_lines())
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_without_the_kept_package_nothing_is_checked(self):
        self.install_newest()
        os.remove(self.kept_package())
        os.remove(self.client_path("data", "version.txt"))

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install..."] + self.launch_lines())
        self.assertFalse(os.path.exists(self.client_path("data", "version.txt")))
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_kept_package_that_cannot_be_read_is_removed_and_the_game_starts(self):
        # Standard error is compared whole: without the leak checker's list of the suppressions
        # it used (sanitizer builds).
        self.env["LSAN_OPTIONS"] = "print_suppressions=0"

        def cut_short():
            os.truncate(self.kept_package(), os.path.getsize(self.kept_package()) // 2)

        def directory_gone():
            # The central directory cut off: the local entries stay, nothing says where they are.
            with open(self.kept_package(), "rb") as f:
                data = f.read()
            os.truncate(self.kept_package(), data.index(b"PK\x01\x02"))

        cases = [
            ("cut short", cut_short, "Invalid Zip archive: Could not find central directory end"),
            ("its central directory gone", directory_gone,
             "Invalid Zip archive: Could not find central directory end"),
        ]
        for label, damage, cause in cases:
            with self.subTest(label):
                self.install_newest()
                self.forget_dialog()
                record_mtime = os.stat(self.record_path()).st_mtime_ns
                asked = len(self.requests())
                damage()

                result = self.run_updater()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode(),
                                 'The kept package "%s" cannot be read (%s): removed; the game is '
                                 "not checked this time.\n" % (self.kept_package(), cause))
                self.assertIsNone(self.dialog_args("zenity"))
                self.assertEqual(self.output_lines(result), [
                    'Path: "%s"' % self.record_path(), "Running default install..."
                ] + self.launch_lines())
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])
                self.assertEqual(self.requests()[asked:], [RELEASE_PATH])
                self.assertEqual(os.listdir(os.path.join(self.root, "updates")), [])
                self.assertEqual(self.read_record(), NEWEST_RECORD)
                self.assertEqual(os.stat(self.record_path()).st_mtime_ns, record_mtime)

                # The next start checks nothing and says nothing.
                os.remove(self.client_log)
                again = self.run_updater()
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(again.stderr, b"")
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_kept_package_that_cannot_repair_is_removed_and_the_build_installed_again(self):
        def spoil_data():
            # The same entries, stored, with the bytes of the file to repair changed: its
            # checksum no longer matches.
            with zipfile.ZipFile(self.kept_package()) as z:
                contents = [(info.filename, z.read(info)) for info in z.infolist()]
            with zipfile.ZipFile(self.kept_package(), "w", zipfile.ZIP_STORED) as z:
                for name, data in contents:
                    z.writestr(name, data)
            with open(self.kept_package(), "r+b") as f:
                data = f.read()
                f.seek(data.index(b"2021.06.01\n"))
                f.write(b"2021.06.0X\n")
            os.remove(self.client_path("data", "version.txt"))

        cases = [
            ("spoilt data", spoil_data, "Invalid checksum"),
        ]
        for label, damage, cause in cases:
            with self.subTest(label):
                self.install_newest()
                self.forget_dialog()
                damage()

                result = self.run_updater()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_zenity_text(
                    "Failed to repair client folder from %s:\n%s\n"
                    "The next start downloads the build again and installs it."
                    % (self.kept_package(), cause))
                self.assertEqual(self.client_starts(), [])
                self.assertFalse(os.path.exists(self.kept_package()))
                self.assertEqual(self.read_record(), NEWEST_HISTORY)

                asked = len(self.requests())
                again = self.run_updater()
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(self.requests()[asked:],
                                 [RELEASE_PATH, "/2021.06.01/korvane-linux.zip"])
                self.assert_client_is_the_package(self.package_file("2021.06.01"))
                self.assertEqual(self.read_record(), NEWEST_RECORD)
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def forget_dialog(self):
        """So that a subtest sees only the dialog of its own run."""
        args = os.path.join(self.tmp, "zenity.args")
        if os.path.exists(args):
            os.remove(args)


class ReadOnlyClientFolder(KeptPackageTest):
    def test_an_update_into_a_read_only_client_folder_fails_naming_it_and_keeps_the_build(self):
        self.publish(OLDER)
        self.start_server()
        installed = self.run_updater()
        self.assertEqual(installed.returncode, 0, installed.stderr)
        os.remove(self.client_log)
        record_before = self.read_record()
        self.publish(OLDER, NEWEST)

        result = self.run_updater_read_only(self.client_path())

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text(
            "Failed to unzip to client folder:\nCannot write in the folder &quot;%s&quot;: "
            "Read-only file system (os error 30)" % self.client_path())
        self.assertEqual(self.client_starts(), [])
        self.assertEqual(self.read_record(), record_before)
        self.assert_client_is_the_package(self.kept_package(OLDER[0]))

        # The installed build is still recorded and whole: with the newer one withdrawn, the next
        # start only starts it.
        self.publish(OLDER)
        after = self.run_updater()
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertEqual(self.output_lines(after), [
            'Path: "%s"' % self.record_path(), "Running default install..."] + self.launch_lines())
        self.assertEqual(self.client_starts(), ["2021.05.20 0"])


    def test_a_package_that_the_folder_stopped_is_asked_after_not_downloaded_again(self):
        self.publish(OLDER)
        self.start_server()
        installed = self.run_updater()
        self.assertEqual(installed.returncode, 0, installed.stderr)
        os.remove(self.client_log)
        record_before = self.read_record()
        self.publish(OLDER, NEWEST)
        etag = self.file_etag(self.package_file(NEWEST[0]))

        result, reason = self.run_updater_with_client_folder_unwritable()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text(
            "Failed to unzip to client folder:\nCannot write in the folder &quot;%s&quot;: %s"
            % (self.client_path(), reason))
        self.assertEqual(self.client_starts(), [])
        self.assertEqual(self.read_record(), record_before)
        # Not the package's fault: it stays with its note.
        self.assertTrue(os.path.exists(self.kept_package() + ".resume"))
        kept_mtime = os.stat(self.kept_package()).st_mtime_ns
        asked = len(self.request_log())

        again = self.run_updater()

        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.output_lines(again), [
            'Path: "%s"' % self.record_path(), "Running default install...",
            "Running remote install...", "Running local install..."] + self.launch_lines())
        requests = self.request_log()[asked:]
        self.assertEqual([request["path"] for request in requests],
                         [RELEASE_PATH, "/2021.06.01/korvane-linux.zip"])
        self.assertEqual(requests[1]["headers"].get("if-none-match"), etag)
        # The server's 304 left the kept package as it was, and it was unpacked.
        self.assertEqual(os.stat(self.kept_package()).st_mtime_ns, kept_mtime)
        self.assert_client_is_the_package(self.package_file(NEWEST[0]))
        self.assertEqual(self.read_record(),
                         '[active]\ntag="release.2021.06.01"\n\n'
                         '[release.2021.05.20]\ncreated_at="2021-05-20T08:15:00+00:00"\n\n'
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def run_updater_with_client_folder_unwritable(self):
        """A default run with the client folder made immutable (chattr +i), or mounted read-only
        where the machine does not allow that; gives the run's result and the reason the
        system gives for not writing there."""
        folder = self.client_path()
        made = subprocess.run(["chattr", "+i", folder], capture_output=True, text=True)
        if made.returncode != 0:
            return self.run_updater_read_only(folder), "Read-only file system (os error 30)"
        try:
            return self.run_updater(), "Operation not permitted (os error 1)"
        finally:
            subprocess.run(["chattr", "-i", folder], check=True)

    def file_etag(self, path):
        """The ETag the test server gives a file under its root."""
        info = os.stat(path)
        return '"%x-%x"' % (info.st_size, info.st_mtime_ns)


class PrunedPackages(KeptPackageTest):
    def test_three_successive_installs_leave_the_packages_of_the_last_two(self):
        self.start_server()
        published = []
        for build in (OLDEST, OLDER, NEWEST):
            published.append(build)
            self.publish(*published)
            result = self.run_updater()
            self.assertEqual(result.returncode, 0, result.stderr)

        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "updates"))),
                         ["korvane-2021.05.20.zip", "korvane-2021.05.20.zip.resume",
                          "korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume"])
        self.assertEqual(self.read_record(),
                         '[active]\ntag="release.2021.06.01"\n\n'
                         '[release.2021.04.01]\ncreated_at="2021-04-01T00:00:00+00:00"\n\n'
                         '[release.2021.05.20]\ncreated_at="2021-05-20T08:15:00+00:00"\n\n'
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
        self.assertEqual(self.client_starts(), ["2021.04.01 0", "2021.05.20 0", "2021.06.01 0"])

    def test_a_zip_that_a_local_install_read_is_never_pruned(self):
        self.start_server()
        self.publish(OLDEST)
        first = self.run_updater()
        self.assertEqual(first.returncode, 0, first.stderr)
        # The player's own zip, named like the updater's packages, installed from the updates
        # folder.
        zip_path = os.path.join(self.root, "updates", "korvane-l1.zip")
        self.make_package(zip_path, "l1")
        with open(zip_path, "rb") as f:
            zip_bytes = f.read()
        local = self.run_updater(["--local", "release", "l1", zip_path])
        self.assertEqual(local.returncode, 0, local.stderr)

        # Then two remote installs, by default runs.
        for published in ((OLDEST, OLDER), (OLDEST, OLDER, NEWEST)):
            self.publish(*published)
            result = self.run_updater()
            self.assertEqual(result.returncode, 0, result.stderr)

        # The updater's own old package went as before; the player's zip is there as it was.
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "updates"))),
                         ["korvane-2021.05.20.zip", "korvane-2021.05.20.zip.resume",
                          "korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume",
                          "korvane-l1.zip"])
        with open(zip_path, "rb") as f:
            self.assertTrue(f.read() == zip_bytes)
        self.assertEqual(self.client_starts(),
                         ["2021.04.01 0", "l1 0", "2021.05.20 0", "2021.06.01 0"])
