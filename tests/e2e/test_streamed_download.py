"""The package streams to disk: a package far larger than the memory the updater takes, a
download cut off and resumed by the next run, servers that do not continue it, and a package that
cannot fit on the disk."""

import os
import subprocess

from support import wait_with_peak_memory
from update_support import ORIGIN, UpdateRunTest

TAG, CREATED_AT = "2021.06.01", "2021-06-01T12:00:00+02:00"
PACKAGE_PATH = "/%s/korvane-linux.zip" % TAG
RUN_SECONDS = 120


class StreamedDownload(UpdateRunTest):
    def remote_args(self):
        return ["-r", "release", TAG, CREATED_AT, ORIGIN + PACKAGE_PATH]

    def archive(self):
        return os.path.join(self.root, "updates", "korvane-%s.zip" % TAG)

    def part(self):
        return self.archive() + ".part"

    def serve(self, **route):
        self.set_routes({PACKAGE_PATH: dict(body_file=self.package_file(TAG), **route)})

    def test_a_package_far_larger_than_its_memory_installs(self):
        # About 64 MB of zip; the updater's own peak must stay well below it.
        self.publish((TAG, CREATED_AT), filler_mb=128)
        size = os.path.getsize(self.package_file(TAG))
        self.start_server()

        # Standard error goes to a file: a pipe read only after the end could fill up (with a
        # sanitizer's report, say) and stop the program for good.
        errors_path = os.path.join(self.tmp, "updater.stderr")
        with open(errors_path, "wb") as errors_file:
            updater = self.start_updater(stdout=subprocess.DEVNULL, stderr=errors_file)
        peak = wait_with_peak_memory(self, updater, RUN_SECONDS)
        with open(errors_path, "rb") as f:
            errors = f.read()

        self.assertEqual(updater.returncode, 0, errors)
        self.assertEqual(self.client_starts(), [TAG + " 0"])
        with open(self.package_file(TAG), "rb") as served, open(self.archive(), "rb") as kept:
            self.assertTrue(served.read() == kept.read())
        if os.environ.get("KORVANE_SANITIZE") == "ON":
            return  # the sanitizers' own memory says nothing about the program's
        self.assertLess(peak, size / 2, "peak %d bytes for a package of %d" % (peak, size))

    def test_a_cut_off_download_resumes_with_a_range_and_installs_the_same_bytes(self):
        self.publish((TAG, CREATED_AT))
        with open(self.package_file(TAG), "rb") as f:
            package = f.read()
        half = len(package) // 2
        self.install_dialog("zenity")
        self.serve(etag='"v1"', break_after=half)
        self.start_server()

        cut = self.run_updater(self.remote_args())

        self.assertEqual(cut.returncode, 0, cut.stderr)
        self.assertTrue(self.dialog_args("zenity")[5].startswith(
            "HTTP error:\nFailed to read request body:\n"))
        self.assertFalse(os.path.exists(self.archive()))
        with open(self.part(), "rb") as f:
            self.assertEqual(f.read(), package[:half])

        os.remove(os.path.join(self.tmp, "zenity.args"))
        self.serve(etag='"v1"', ranges=True)
        resumed = self.run_updater(self.remote_args())

        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        # The last request: the cut-off run retried before it gave up.
        headers = self.request_log()[-1]["headers"]
        self.assertEqual(headers.get("range"), "bytes=%d-" % half)
        self.assertEqual(headers.get("if-range"), '"v1"')
        with open(self.archive(), "rb") as f:
            self.assertTrue(f.read() == package)
        self.assertFalse(os.path.exists(self.part()))
        self.assertEqual(self.client_starts(), [TAG + " 0"])

    def check_a_download_read_again_from_the_start(self, **second):
        """A run cut off halfway, then a run against a server answering as `second` says: the
        second asks to continue, gets the whole package and installs it."""
        self.publish((TAG, CREATED_AT))
        with open(self.package_file(TAG), "rb") as f:
            package = f.read()
        self.install_dialog("zenity")
        self.serve(etag='"v1"', break_after=len(package) // 2)
        self.start_server()
        self.assertEqual(self.run_updater(self.remote_args()).returncode, 0)

        self.serve(**second)
        result = self.run_updater(self.remote_args())

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.request_log()[-1]["headers"].get("range"),
                         "bytes=%d-" % (len(package) // 2))
        with open(self.archive(), "rb") as f:
            self.assertTrue(f.read() == package)
        self.assertEqual(self.client_starts(), [TAG + " 0"])

    def test_a_server_that_ignores_ranges_is_read_from_the_start(self):
        self.check_a_download_read_again_from_the_start(etag='"v1"')

    def test_a_changed_package_is_read_from_the_start(self):
        self.check_a_download_read_again_from_the_start(etag='"v2"', ranges=True)

    def test_a_package_that_cannot_fit_is_refused_before_its_body(self):
        self.publish((TAG, CREATED_AT))
        self.install_dialog("zenity")
        self.serve(content_length=10 ** 15)
        self.start_server()

        result = self.run_updater(self.remote_args())

        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.dialog_args("zenity")[5]
        # The package and the reserve the download leaves free: 1 % of the disk, at most 64 MiB.
        disk = os.statvfs(self.data)
        reserve = min(disk.f_blocks * disk.f_frsize // 100, 64 << 20)
        self.assertTrue(text.startswith(
            "Failed to write zip:\nNot enough disk space for the package: "
            "%d more bytes are needed and " % (10 ** 15 + reserve)), text)
        self.assertTrue(text.endswith(" are free"), text)
        # It held nothing: it does not stay.
        self.assertFalse(os.path.exists(self.part()))
        self.assertEqual(self.client_starts(), [])
