"""Packages that prove where they come from: the signed loopback build (which trusts the test keys
release-2021 and release-2024 of tests/keys) against packages signed at test time with the real
minisign tool. A package is installed only when the signature beside it verifies; anything else
is refused, changing nothing; a kept package repairs only while its kept signature verifies it."""

import os
import random
import shutil
import subprocess
import zipfile

from support import SOURCE_DIR, not_run_through_ctest
from update_support import ORIGIN, RELEASE_PATH, UpdateRunTest

SIGNED_BIN = os.environ.get("KORVANE_LOOPBACK_SIGNED_BIN", "")
KEYS = os.path.join(SOURCE_DIR, "tests", "keys")
NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")
NEWEST_PATH = "/2021.06.01/korvane-linux.zip"
OLDER_PATH = "/2021.05.20/korvane-linux.zip"
NEWEST_RECORD = ('[active]\ntag="release.2021.06.01"\n\n'
                 '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
RUN_SECONDS = 120


def sign(package, key="release-2021", comment=None, legacy=False, signature=None):
    """Signs `package` as a publisher does, with the test key `key` and the trusted comment
    `comment`; the signature goes beside it (or to `signature`). Gives the signature's path."""
    signature = signature or package + ".minisig"
    words = ["minisign", "-S", "-s", os.path.join(KEYS, key + ".key"), "-m", package,
             "-x", signature]
    if comment is not None:
        words += ["-t", comment]
    if legacy:
        words.append("-l")
    subprocess.run(words, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return signature


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_below(folder):
    """Every file below `folder` with its bytes, by its path relative to it."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


class SignedPackageTest(UpdateRunTest):
    def setUp(self):
        super().setUp()
        if not SIGNED_BIN:
            raise not_run_through_ctest("KORVANE_LOOPBACK_SIGNED_BIN")
        self.install_dialog("zenity")

    def run_signed(self, args=(), timeout=RUN_SECONDS):
        """A run of the signed loopback build, under the installed updater's name."""
        return self.run_program(list(args), program=SIGNED_BIN,
                                argv0=os.path.join(self.root, "korvane-updater"), timeout=timeout)

    def publish_signed(self, *builds, key="release-2021"):
        """Serves the builds, each package signed for its own tag."""
        self.publish(*builds)
        for tag, _ in builds:
            sign(self.package_file(tag), key, "tag:" + tag)

    def signature_file(self, tag):
        return self.package_file(tag) + ".minisig"

    def updates(self, *parts):
        return os.path.join(self.root, "updates", *parts)

    def kept(self, tag, suffix=""):
        return self.updates("korvane-%s.zip%s" % (tag, suffix))

    def installation(self):
        """What a refusal must leave as it was: the client folder, the record and the updates
        folder, every byte of them."""
        return files_below(self.root)

    def install_older(self):
        """The older build installed by the signed build, as a player has it."""
        self.publish_signed(OLDER)
        self.start_server()
        result = self.run_signed()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.client_starts(), ["2021.05.20 0"])
        os.remove(self.client_log)

    def assert_refused(self, text):
        """The dialog showed `text` (in the dialog's markup); it is cleared for the next run."""
        for plain, markup in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"),
                              ("'", "&apos;")):
            text = text.replace(plain, markup)
        self.assertEqual(self.dialog_args("zenity"),
                         ["--width=400", "--error", "--title", "Korvane Updater", "--text", text])
        os.remove(os.path.join(self.tmp, "zenity.args"))


class SignedInstall(SignedPackageTest):
    def check_a_signed_package_installs(self, key):
        """A package signed with `key` installs as an unsigned build installs one, once its
        signature, asked for first, verifies; the signature stays beside the kept package."""
        self.publish_signed(NEWEST, key=key)
        self.start_server()

        result = self.run_signed()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), self.default_update_lines())
        self.assertEqual(self.requests(), [RELEASE_PATH, NEWEST_PATH + ".minisig", NEWEST_PATH])
        self.assertEqual(read(self.kept(NEWEST[0])), read(self.package_file(NEWEST[0])))
        self.assertEqual(read(self.kept(NEWEST[0], ".minisig")),
                         read(self.signature_file(NEWEST[0])))
        self.assertEqual(self.read_record(), NEWEST_RECORD)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_signed_package_installs_and_its_signature_is_asked_first(self):
        self.check_a_signed_package_installs("release-2021")

    def test_a_second_configured_key_is_accepted(self):
        # A publisher rotating its key: the build trusts the old key and the new one.
        self.check_a_signed_package_installs("release-2024")

    def test_a_remote_url_with_a_query_has_its_signature_beside_it(self):
        self.publish_signed(NEWEST)
        self.start_server()
        url = ORIGIN + NEWEST_PATH + "?token=abc"

        result = self.run_signed(["--remote", "release", NEWEST[0], NEWEST[1], url])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.requests(),
                         [NEWEST_PATH + ".minisig?token=abc", NEWEST_PATH + "?token=abc"])
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_local_install_needs_no_signature(self):
        package = os.path.join(self.tmp, "unsigned.zip")
        self.make_package(package, "l1")
        self.start_server()

        result = self.run_signed(["--local", "release", "l1", package])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.requests(), [])
        self.assertEqual(self.client_starts(), ["l1 0"])

    def test_a_resumed_download_verifies_with_the_part_file_hashed_first(self):
        self.publish_signed(NEWEST)
        package = read(self.package_file(NEWEST[0]))
        half = len(package) // 2
        # Every connection breaks off at half the package, and ranges are not honoured: the
        # first run gives up with half of it in its part file.
        route = {"body_file": self.package_file(NEWEST[0]), "etag": '"v1"'}
        self.set_routes({NEWEST_PATH: dict(route, break_after=half)})
        self.start_server()
        cut = self.run_signed(["--remote", "release", NEWEST[0], NEWEST[1], ORIGIN + NEWEST_PATH])
        self.assertEqual(cut.returncode, 0, cut.stderr)
        self.assertTrue(self.dialog_args("zenity")[5].startswith(
            "HTTP error:\nFailed to read request body:\n"))
        os.remove(os.path.join(self.tmp, "zenity.args"))
        self.assertEqual(read(self.kept(NEWEST[0], ".part")), package[:half])

        self.set_routes({NEWEST_PATH: dict(route, ranges=True)})
        resumed = self.run_signed(["--remote", "release", NEWEST[0], NEWEST[1],
                                   ORIGIN + NEWEST_PATH])

        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        last = self.request_log()[-1]
        self.assertEqual((last["path"], last["headers"].get("range")),
                         (NEWEST_PATH, "bytes=%d-" % half))
        self.assertEqual(read(self.kept(NEWEST[0])), package)
        self.assertFalse(os.path.exists(self.kept(NEWEST[0], ".part")))
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_part_file_changed_on_the_disk_is_refused_and_not_kept(self):
        self.publish_signed(NEWEST)
        package = read(self.package_file(NEWEST[0]))
        half = len(package) // 2
        route = {"body_file": self.package_file(NEWEST[0]), "etag": '"v1"'}
        self.set_routes({NEWEST_PATH: dict(route, break_after=half)})
        self.start_server()
        args = ["--remote", "release", NEWEST[0], NEWEST[1], ORIGIN + NEWEST_PATH]
        self.assertEqual(self.run_signed(args).returncode, 0)
        os.remove(os.path.join(self.tmp, "zenity.args"))
        with open(self.kept(NEWEST[0], ".part"), "r+b") as part:
            part.seek(100)
            byte = part.read(1)
            part.seek(100)
            part.write(bytes([byte[0] ^ 1]))

        self.set_routes({NEWEST_PATH: dict(route, ranges=True)})
        refused = self.run_signed(args)

        self.assertEqual(refused.returncode, 0, refused.stderr)
        self.assert_refused("Failed to verify package %s%s:\nThe signature does not match the "
                            "package" % (ORIGIN, NEWEST_PATH))
        self.assertEqual(os.listdir(self.updates()), [])
        self.assertFalse(os.path.exists(self.record_path()))
        self.assertEqual(self.client_starts(), [])

        again = self.run_signed(args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertNotIn("range", self.request_log()[-1]["headers"])
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])


class Refusals(SignedPackageTest):
    def test_a_package_that_does_not_verify_changes_nothing(self):
        newest = self.package_file(NEWEST[0])
        signature = self.signature_file(NEWEST[0])

        def changed_after_signing():
            with open(newest, "ab") as f:
                f.write(b"\0")

        def noise():
            with open(signature, "wb") as f:
                f.write(random.Random(7).randbytes(1 << 20))

        cases = [
            ("a package changed after signing", changed_after_signing,
             "The signature does not match the package", True),
            ("a key the build does not know",
             lambda: sign(newest, "stranger", "tag:" + NEWEST[0]),
             "The package is signed with the key 45271941C680DDCD, which is not one of the "
             "publisher's keys", False),
            ("a signature for another tag",
             lambda: sign(newest, "release-2021", "tag:" + OLDER[0]),
             'The package is signed for build "2021.05.20", not for build "2021.06.01"', False),
            ("a legacy signature",
             lambda: sign(newest, "release-2021", "tag:" + NEWEST[0], legacy=True),
             "The signature is in minisign's legacy format, which is not accepted", False),
            ("no signature: an error page", lambda: os.remove(signature),
             "No signature at %s%s.minisig" % (ORIGIN, NEWEST_PATH), False),
            ("a megabyte of noise as the signature", noise,
             "The signature is larger than the limit of 4096 bytes", False),
        ]
        self.install_older()
        for label, serve, reason, downloaded in cases:
            with self.subTest(label):
                self.publish_signed(OLDER, NEWEST)
                serve()
                before = self.installation()
                asked = len(self.requests())

                result = self.run_signed()

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_refused("Failed to verify package %s%s:\n%s"
                                    % (ORIGIN, NEWEST_PATH, reason))
                # Only a package whose signature holds is fetched.
                self.assertEqual(self.requests()[asked:],
                                 [RELEASE_PATH, NEWEST_PATH + ".minisig"]
                                 + ([NEWEST_PATH] if downloaded else []))
                self.assertEqual(self.installation(), before)
                self.assertEqual(self.client_starts(), [])

        # The installed game still starts: once the publisher takes the build back, as it was.
        self.publish_signed(OLDER)
        result = self.run_signed()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.client_starts(), ["2021.05.20 0"])


class KeptPackages(SignedPackageTest):
    def install_newest(self):
        """A fresh installation of the newest build, its package and signature kept."""
        shutil.rmtree(self.root, ignore_errors=True)
        self.publish_signed(NEWEST)
        if self.server is None:
            self.start_server()
        result = self.run_signed()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read_record(), NEWEST_RECORD)
        os.remove(self.client_log)

    def test_a_kept_package_swapped_for_another_builds_zip_never_repairs_the_client(self):
        self.install_newest()
        self.make_package(self.kept(NEWEST[0]), OLDER[0])  # another build's zip in its place
        os.remove(self.client_path("data", "version.txt"))
        client_before = files_below(self.client_path())
        asked = len(self.requests())

        result = self.run_signed()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_refused("Failed to verify package %s:\nThe signature does not match the "
                            "package" % self.kept(NEWEST[0]))
        self.assertEqual(self.requests()[asked:], [RELEASE_PATH])
        self.assertEqual(files_below(self.client_path()), client_before)
        self.assertEqual(os.listdir(self.updates()), [])  # the package and its signature gone
        self.assertEqual(self.read_record(),
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
        self.assertEqual(self.client_starts(), [])

        # The next start installs the build anew, from a package that verifies.
        again = self.run_signed()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.requests()[-2:], [NEWEST_PATH + ".minisig", NEWEST_PATH])
        self.assertEqual(read(self.client_path("data", "version.txt")), b"2021.06.01\n")
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_kept_package_that_verifies_repairs_the_client(self):
        self.install_newest()
        os.remove(self.client_path("data", "version.txt"))
        asked = len(self.requests())

        result = self.run_signed()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertIn("Repairing client: 1 file...", self.output_lines(result))
        self.assertEqual(self.requests()[asked:], [RELEASE_PATH])
        self.assertEqual(read(self.client_path("data", "version.txt")), b"2021.06.01\n")
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_a_kept_package_is_asked_after_only_while_its_signature_verifies_it(self):
        args = ["--remote", "release", NEWEST[0], NEWEST[1], ORIGIN + NEWEST_PATH]
        cases = [
            ("still the one verified", lambda: None, True),
            ("its signature gone", lambda: os.remove(self.kept(NEWEST[0], ".minisig")), False),
            ("another build's zip in its place",
             lambda: self.make_package(self.kept(NEWEST[0]), OLDER[0]), False),
        ]
        for label, change, reused in cases:
            with self.subTest(label):
                self.install_newest()
                change()
                asked = len(self.requests())

                result = self.run_signed(args)

                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIsNone(self.dialog_args("zenity"))
                package = self.request_log()[asked + 1]
                self.assertEqual(self.requests()[asked:], [NEWEST_PATH + ".minisig", NEWEST_PATH])
                self.assertEqual("if-none-match" in package["headers"], reused)
                self.assertEqual(read(self.kept(NEWEST[0])), read(self.package_file(NEWEST[0])))
                self.assertEqual(read(self.kept(NEWEST[0], ".minisig")),
                                 read(self.signature_file(NEWEST[0])))
                self.assertEqual(read(self.client_path("data", "version.txt")), b"2021.06.01\n")
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])
                os.remove(self.client_log)


class AssembledPackages(SignedPackageTest):
    """An update assembled with the installed build's kept package is hashed in file order,
    copied and fetched bytes alike, and verified before it is put in place: which proves the
    assembly byte for byte."""

    def update_with_the_kept_package(self, change_kept=None):
        older, newest = (OLDER[0], OLDER[1], 1), (NEWEST[0], NEWEST[1], 2)
        self.publish_games(older)
        sign(self.package_file(OLDER[0]), comment="tag:" + OLDER[0])
        self.start_server()
        first = self.run_signed()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.publish_games(older, newest)
        for tag in (OLDER[0], NEWEST[0]):
            sign(self.package_file(tag), comment="tag:" + tag)
        if change_kept:
            change_kept(self.kept(OLDER[0]))

        result = self.run_signed()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), self.default_update_lines())
        self.assertEqual(read(self.kept(NEWEST[0])), read(self.package_file(NEWEST[0])))
        self.assertEqual(read(self.kept(NEWEST[0], ".minisig")),
                         read(self.signature_file(NEWEST[0])))
        self.assertEqual(self.read_record().split("\n")[:2], ["[active]",
                                                              'tag="release.2021.06.01"'])
        self.assertEqual(self.client_starts(), ["2021.05.20 0", "2021.06.01 0"])
        asked = [entry for entry in self.request_log() if entry["path"].startswith("/2021.06.01/")]
        self.assertEqual(asked[0]["path"], NEWEST_PATH + ".minisig")
        self.assertEqual(asked[1]["headers"].get("range"), "bytes=-131072")
        return result, self.answers(NEWEST_PATH)

    def test_an_assembled_package_verifies(self):
        result, answers = self.update_with_the_kept_package()

        self.assertRegex(result.stderr.decode(),
                         r"^Fetched [0-9.]+ MB of the package; [0-9.]+ MB reused from the kept "
                         r"package\.\n")
        size = os.path.getsize(self.package_file(NEWEST[0]))
        self.assertLess(sum(answer["sent"] for answer in answers), size * 0.6)

    def test_a_tampered_kept_entry_fails_the_verification_and_the_package_is_fetched_whole(self):
        def tamper(kept):
            with zipfile.ZipFile(kept) as archive:
                engine = archive.getinfo("engine.so")
            with open(kept, "r+b") as f:
                f.seek(engine.header_offset + 2000000)  # inside its data, 3 MiB stored
                byte = f.read(1)
                f.seek(engine.header_offset + 2000000)
                f.write(bytes([byte[0] ^ 0x01]))

        result, answers = self.update_with_the_kept_package(tamper)

        self.assertIn("The package assembled with the kept package does not verify: fetching it "
                      "whole.\n", result.stderr.decode())
        last = answers[-1]
        self.assertEqual((last["range"], last["status"], last["sent"]),
                         (None, 200, os.path.getsize(self.package_file(NEWEST[0]))))
