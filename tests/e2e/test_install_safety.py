"""What the real program leaves behind and what it refuses to install: a killed unpack's
temporaries go with the next successful run (never a file of the package named like one), a
package that miscounts its entries or holds no file leaves the installed build as it was, a link
planted where the updater keeps its own files is never written through, and a FIFO or a socket
there never holds the run."""

import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import time
import unittest
import zipfile

from support import describe_hang
from update_support import ORIGIN, UpdateRunTest

NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")
TEMPORARY = re.compile(r"^\..+\.part-[0-9]+-[0-9]+$")
# Files of the package whose names have the temporaries' form: they are the package's own.
LOOKALIKES = {".korvane.part-12-3": b"a file of the package",
              "data/.pack.bin.part-1-2": b"another one"}


def temporaries_below(folder):
    found = []
    for directory, _, names in os.walk(folder):
        for name in names:
            if TEMPORARY.match(name):
                found.append(os.path.relpath(os.path.join(directory, name), folder))
    return sorted(found)


def with_entry_count(package, counted):
    """The package's bytes with its end record counting `counted` entries."""
    end = package.rindex(b"PK\x05\x06")
    return package[:end + 8] + struct.pack("<HH", counted, counted) + package[end + 12:]


class Leftovers(UpdateRunTest):
    def test_a_killed_unpack_leaves_nothing_after_the_next_successful_run(self):
        self.publish(NEWEST, filler_mb=300)
        with zipfile.ZipFile(self.package_file(NEWEST[0]), "a") as package:
            for name, data in LOOKALIKES.items():
                package.writestr(name, data)
        self.start_server()
        # The large file replaces one that is there, so it is written under a temporary name (a
        # file whose name is free goes straight to it).
        os.makedirs(self.client_path("data"))
        with open(self.client_path("data/pack.bin"), "wb") as f:
            f.write(b"an earlier build's pack")

        # Killed while the large file is being written under its temporary name.
        process = self.start_updater(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while not any(name.startswith("data/.pack.bin.part-") and name not in LOOKALIKES
                      for name in temporaries_below(self.client_path())):
            if process.poll() is not None or time.monotonic() > deadline:
                report = describe_hang(process.pid) if process.poll() is None else ""
                process.kill()
                process.wait()
                self.fail("the unpack ended or never wrote the large file (status %r)\n%s"
                          % (process.returncode, report))
            time.sleep(0.005)
        process.send_signal(signal.SIGKILL)
        process.wait()
        left = [name for name in temporaries_below(self.client_path())
                if name not in LOOKALIKES]
        self.assertNotEqual(left, [])
        self.assertFalse(os.path.exists(self.client_log))

        result = self.run_updater(timeout=300)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])
        self.assertEqual(temporaries_below(self.root),
                         sorted(os.path.join("client", name) for name in LOOKALIKES))
        for name, data in LOOKALIKES.items():
            with open(self.client_path(name), "rb") as f:
                self.assertEqual(f.read(), data)


class UntruthfulPackages(UpdateRunTest):
    def test_a_package_that_miscounts_its_entries_or_holds_no_file_changes_nothing(self):
        self.publish(OLDER)
        self.install_dialog("zenity")
        self.start_server()
        self.assertEqual(self.run_updater().returncode, 0)
        record_before = self.read_record()
        with open(self.package_file(OLDER[0]), "rb") as f:
            good = f.read()
        holds = len(zipfile.ZipFile(self.package_file(OLDER[0])).infolist())
        empty = os.path.join(self.tmp, "empty.zip")
        zipfile.ZipFile(empty, "w").close()
        with open(empty, "rb") as f:
            empty_package = f.read()
        miscounted = ("Failed to unzip to client folder:\nInvalid Zip archive: Entry count in the "
                      "end record does not match the central directory")
        cases = [
            ("fewer counted", with_entry_count(good, holds // 2), miscounted),
            ("more counted", with_entry_count(good, holds + 1), miscounted),
            ("no entry", empty_package,
             "Failed to unzip to client folder:\nInvalid Zip archive: The archive holds no file"),
        ]
        for label, package, message in cases:
            with self.subTest(label):
                path = os.path.join(self.site, "bad", "korvane-linux.zip")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(package)
                os.remove(self.client_log)

                result = self.run_updater(["--remote", "release", "bad", "2022-01-01T00:00:00Z",
                                           ORIGIN + "/bad/korvane-linux.zip"])

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_zenity_text(message)
                self.assertEqual(self.read_record(), record_before)
                with open(self.client_path("data", "version.txt")) as f:
                    self.assertEqual(f.read(), "2021.05.20\n")
                # The build is still recorded and whole: the next run only starts it.
                self.assertEqual(self.run_updater().returncode, 0)
                self.assertEqual(self.client_starts(), ["2021.05.20 0"])


class PlantedLinks(UpdateRunTest):
    def test_links_in_place_of_the_part_file_and_the_notes_are_replaced_not_followed(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        precious = os.path.join(outside, "precious")
        with open(precious, "w") as f:
            f.write("the player's own file\n")
        note = os.path.join(outside, "note")
        with open(note, "w") as f:
            f.write("another file\n")
        updates = os.path.join(self.root, "updates")
        os.makedirs(updates)
        os.symlink(precious, os.path.join(updates, "korvane-2021.06.01.zip.part"))
        os.symlink(note, os.path.join(updates, "korvane-2021.06.01.zip.part.resume"))
        os.symlink(note, os.path.join(updates, "korvane-2021.06.01.zip.resume"))
        self.publish(NEWEST)
        self.start_server()

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        with open(precious) as f:
            self.assertEqual(f.read(), "the player's own file\n")
        with open(note) as f:
            self.assertEqual(f.read(), "another file\n")
        kept = os.path.join(updates, "korvane-2021.06.01.zip")
        self.assertFalse(os.path.islink(kept))
        with open(kept, "rb") as f, open(self.package_file(NEWEST[0]), "rb") as served:
            self.assertEqual(f.read(), served.read())
        self.assertFalse(os.path.islink(kept + ".resume"))
        self.assertEqual(sorted(os.listdir(updates)),
                         ["korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume"])
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])


class OddFiles(UpdateRunTest):
    """A FIFO would hold an open() of the updater for ever while it holds the installation, so
    that every later start waits and fails; a socket or a device cannot be written either. Where
    the updater keeps a file of its own, such a thing is replaced, never waited on."""

    def test_a_fifo_or_a_socket_where_the_updater_keeps_its_own_files_never_holds_the_run(self):
        def fifo(path):
            os.mkfifo(path)

        def a_socket(path):
            listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listening.bind(path)
            listening.close()

        updates = os.path.join(self.root, "updates")
        part = os.path.join(updates, "korvane-2021.06.01.zip.part")
        cases = [
            ("a FIFO at the part file", part, fifo),
            ("a socket at the part file", part, a_socket),
            ("a FIFO at the part file's note", part + ".resume", fifo),
            ("a FIFO at the kept package's note",
             os.path.join(updates, "korvane-2021.06.01.zip.resume"), fifo),
            ("a FIFO at the install lock", os.path.join(self.root, "korvane-updater.lock"), fifo),
            # The record holds nothing then: the run installs as on a first start, and its
            # record takes the FIFO's place.
            ("a FIFO at the record", self.record_path(), fifo),
        ]
        self.publish(NEWEST)
        self.install_dialog("zenity")
        self.start_server()
        for label, path, plant in cases:
            with self.subTest(label):
                shutil.rmtree(self.root, ignore_errors=True)
                for left in (self.client_log, os.path.join(self.tmp, "zenity.args")):
                    if os.path.exists(left):
                        os.remove(left)
                os.makedirs(updates)
                plant(path)

                result = self.run_updater()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(self.dialog_args("zenity"))
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])
                self.assertEqual(self.read_record(),
                                 '[active]\ntag="release.2021.06.01"\n\n'
                                 '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
                kept = os.path.join(updates, "korvane-2021.06.01.zip")
                with open(kept, "rb") as f, open(self.package_file(NEWEST[0]), "rb") as served:
                    self.assertEqual(f.read(), served.read())
                self.assertEqual(sorted(os.listdir(updates)),
                                 ["korvane-2021.06.01.zip", "korvane-2021.06.01.zip.resume"])
                for name in [self.record_path()] + [os.path.join(updates, name)
                                                    for name in os.listdir(updates)]:
                    self.assertTrue(stat.S_ISREG(os.lstat(name).st_mode), name)
                self.assertFalse(os.path.lexists(os.path.join(self.root, "korvane-updater.lock")))

    def test_a_local_install_from_a_fifo_fails_at_once_naming_it(self):
        self.install_dialog("zenity")
        fifo = os.path.join(self.tmp, "package.zip")
        os.mkfifo(fifo)

        result = self.run_updater(["--local", "release", "l1", fifo])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to read zip %s:\nNot a regular file" % fifo)
        self.assertFalse(os.path.exists(self.root))


if __name__ == "__main__":
    unittest.main()
