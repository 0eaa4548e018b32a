"""The client folder checked against the kept package at an up-to-date start, and repaired from it
without the network (links in it replaced, never followed; the package's own files that look like
temporaries kept); a kept package that cannot repair; what stands where the client folder or one
of its folders belongs; a client folder that cannot be written; old packages pruned after an
install."""

import os
import shutil
import subprocess
import zipfile

from update_support import RELEASE_PATH, UpdateRunTest

OLDEST = ("2021.04.01", "2021-04-01T00:00:00Z")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")
NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
NEWEST_RECORD = ('[active]\ntag="release.2021.06.01"\n\n'
                 '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
NEWEST_HISTORY = '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n'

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


class LinksAndLookalikes(KeptPackageTest):
    def setUp(self):
        super().setUp()
        self.publish(NEWEST)
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)

    def move_outside(self, name=None):
        """Moves the client's file or folder `name` (by default the client folder itself) out of
        the install, and links it back in its place."""
        inside = self.client_path(name) if name else self.client_path()
        moved = os.path.join(self.outside, name.replace("/", "-") if name else "client")
        shutil.move(inside, moved)
        os.symlink(moved, inside)
        return moved

    def modes_below(self, folder):
        found = {}
        for directory, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(directory, name)
                found[os.path.relpath(path, folder)] = self.mode_of(path)
        return found

    def test_a_link_where_the_package_has_a_file_or_a_folder_is_replaced_by_the_packages_own(self):
        def program_of_the_same_size():
            # What the issue found: the same size passed the check, and the launch made the
            # file outside 0744.
            outside = os.path.join(self.outside, "oauth")
            with open(self.client_path("bin", "korvane_oauth"), "rb") as f:
                size = len(f.read())
            with open(outside, "wb") as f:
                f.write(b"x" * size)
            os.chmod(outside, 0o600)
            os.remove(self.client_path("bin", "korvane_oauth"))
            os.symlink(outside, self.client_path("bin", "korvane_oauth"))

        cases = [
            ("a program", program_of_the_same_size, "Repairing client: 1 file..."),
            ("the folder of the programs", lambda: self.move_outside("bin"),
             "Repairing client: 4 files..."),
            ("the client folder", self.move_outside, "Repairing client: 7 files..."),
        ]
        self.start_server()
        for label, plant, line in cases:
            with self.subTest(label):
                self.install_newest()
                self.forget_dialog()
                shutil.rmtree(self.outside)
                os.makedirs(self.outside)
                plant()
                for path in self.modes_below(self.outside):
                    os.chmod(os.path.join(self.outside, path), 0o600)
                outside_before = self.modes_below(self.outside)

                result = self.run_updater()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(self.dialog_args("zenity"))
                self.assertEqual(self.output_lines(result), [
                    'Path: "%s"' % self.record_path(), "Running default install...", line,
                ] + self.launch_lines())
                self.assertEqual(self.modes_below(self.outside), outside_before)
                for name in ("", "bin", "bin/korvane_oauth"):
                    self.assertFalse(os.path.islink(self.client_path(name)), name)
                self.assert_client_is_the_package(self.kept_package())
                self.assertEqual(self.mode_of(self.client_path("bin", "korvane_oauth")), 0o744)
                self.assertEqual(self.read_record(), NEWEST_RECORD)
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_without_the_kept_package_a_link_is_left_as_it_is_and_the_game_starts(self):
        # Nothing can repair it: the link is the player's arrangement. The game starts as it
        # stands, and the updater changes nothing outside the install.
        self.start_server()
        self.install_newest()
        os.remove(self.kept_package())
        outside = self.move_outside("bin/korvane_oauth")
        os.chmod(outside, 0o600)

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install..."] + self.launch_lines())
        self.assertTrue(os.path.islink(self.client_path("bin", "korvane_oauth")))
        self.assertEqual(self.mode_of(outside), 0o600)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_files_of_the_package_named_like_temporaries_survive_the_repair_of_another(self):
        lookalikes = {".korvane.part-12-3": b"a file of the package",
                      "data/.level.bin.part-1-2": b"another one"}
        with zipfile.ZipFile(self.package_file(NEWEST[0]), "a") as package:
            for name, data in lookalikes.items():
                package.writestr(name, data)
        self.start_server()
        self.install_newest()
        os.remove(self.client_path("data", "version.txt"))
        # What a repair stopped before its rename left: that one goes.
        leftover = self.client_path("data", ".version.txt.part-4242-0")
        with open(leftover, "w") as f:
            f.write("half a file")

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install...",
            "Repairing client: 1 file..."] + self.launch_lines())
        for name, data in lookalikes.items():
            with open(self.client_path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertFalse(os.path.exists(leftover))
        self.assert_client_is_the_package(self.kept_package())
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])


class InTheWay(KeptPackageTest):
    """What stands where the client folder or a folder of the package belongs."""

    def test_a_file_or_a_link_where_the_client_folder_belongs_is_replaced(self):
        outside = os.path.join(self.tmp, "outside")

        def a_file():
            with open(self.client_path(), "w") as f:
                f.write("a file where the client folder goes")

        def a_link():
            os.makedirs(outside)
            with open(os.path.join(outside, "saves"), "w") as f:
                f.write("the player's own")
            os.symlink(outside, self.client_path())

        self.publish(NEWEST)
        self.start_server()
        for label, plant in [("a file", a_file), ("a link to a folder", a_link)]:
            with self.subTest(label):
                self.forget_dialog()
                shutil.rmtree(self.root, ignore_errors=True)
                shutil.rmtree(outside, ignore_errors=True)
                if os.path.exists(self.client_log):
                    os.remove(self.client_log)
                os.makedirs(self.root)
                plant()

                result = self.run_updater()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(self.dialog_args("zenity"))
                self.assertEqual(self.output_lines(result), self.default_update_lines())
                self.assertFalse(os.path.islink(self.client_path()))
                self.assert_client_is_the_package(self.kept_package())
                self.assertEqual(self.read_record(), NEWEST_RECORD)
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])
                if label == "a link to a folder":
                    self.assertEqual(os.listdir(outside), ["saves"])

    def test_an_installed_client_folder_replaced_by_a_file_is_repaired(self):
        self.publish(NEWEST)
        self.start_server()
        self.install_newest()
        shutil.rmtree(self.client_path())
        with open(self.client_path(), "w") as f:
            f.write("a file where the client folder goes")

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install...",
            "Repairing client: 7 files..."] + self.launch_lines())
        self.assert_client_is_the_package(self.kept_package())
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_file_in_the_way_of_a_folder_of_the_package_is_named(self):
        self.publish(OLDER)
        self.start_server()
        self.assertEqual(self.run_updater().returncode, 0)
        os.remove(self.client_log)
        record_before = self.read_record()
        self.publish(OLDER, NEWEST)
        shutil.rmtree(self.client_path("data"))
        with open(self.client_path("data"), "w") as f:
            f.write("a file where a folder of the package goes")

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text(
            "Failed to unzip to client folder:\nCannot create the folder &quot;%s&quot;: "
            "Not a directory (os error 20)" % self.client_path("data"))
        self.assertEqual(self.client_starts(), [])
        # Found before anything changed: the installed build is still recorded.
        self.assertEqual(self.read_record(), record_before)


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
