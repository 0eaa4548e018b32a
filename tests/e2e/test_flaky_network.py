"""A network that drops the connection, and servers whose answers cannot continue a download: the
real program rides out the first within one run (tests/support/flaky_proxy.py cuts its
connections), never keeps a body that does not belong to the package, sends back only validators
that are plain header values, asks after a package it already holds instead of fetching it again,
and refuses an archive path it could never write before asking for anything."""

import os
import pty
import shutil
import subprocess

from support import FlakyProxy, read_terminal_to_end, wait_with_peak_memory
from update_support import ORIGIN, PORT, RELEASE_PATH, UpdateRunTest

TAG, CREATED_AT = "2021.06.01", "2021-06-01T12:00:00+02:00"
PACKAGE_PATH = "/%s/korvane-linux.zip" % TAG
RUN_SECONDS = 120


class FlakyNetwork(UpdateRunTest):
    def setUp(self):
        super().setUp()
        self.install_dialog("zenity")

    def remote_args(self, url):
        return ["-r", "release", TAG, CREATED_AT, url]

    def updates(self, *name):
        return os.path.join(self.root, "updates", *name)

    def archive(self):
        return self.updates("korvane-%s.zip" % TAG)

    def package_bytes(self):
        with open(self.package_file(TAG), "rb") as f:
            return f.read()

    def file_etag(self, path):
        """The ETag the test server gives a file under its root."""
        info = os.stat(path)
        return '"%x-%x"' % (info.st_size, info.st_mtime_ns)

    def package_requests(self):
        return [entry["headers"] for entry in self.request_log() if entry["path"] == PACKAGE_PATH]

    def assert_installed(self, result, package):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        with open(self.archive(), "rb") as f:
            self.assertTrue(f.read() == package)
        self.assertEqual(self.client_starts(), [TAG + " 0"])

    def test_a_download_cut_several_times_completes_in_one_run(self):
        self.publish((TAG, CREATED_AT), filler_mb=2)
        package = self.package_bytes()
        self.start_server()
        # Each connection carries about a quarter of the package.
        proxy = FlakyProxy(self, PORT, cut_after=len(package) // 4)

        result = self.run_updater(self.remote_args(proxy.url(PACKAGE_PATH)))

        self.assert_installed(result, package)
        # Standard output is that of a download that went through at once.
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running remote install...",
            "Running local install..."] + self.launch_lines())
        ranges = [headers.get("range") for headers in self.package_requests()]
        self.assertGreaterEqual(len(ranges), 5, ranges)
        self.assertIsNone(ranges[0])
        starts = [int(r[len("bytes="):-1]) for r in ranges[1:]]
        self.assertEqual(starts, sorted(starts))
        connections = proxy.connections(len(ranges))
        self.assertEqual([c["cut"] for c in connections], [True] * (len(ranges) - 1) + [False])
        # Nothing fetched twice: the bytes sent are the package and the heads of the answers.
        sent = sum(c["to_client"] for c in connections)
        self.assertLess(sent, len(package) + 1000 * len(ranges))

    def test_a_server_that_always_resets_is_given_up_with_the_failure_of_one_attempt(self):
        self.publish((TAG, CREATED_AT))
        self.start_server()
        proxy = FlakyProxy(self, PORT, cut_after=0, reset=True)
        url = proxy.url(PACKAGE_PATH)

        result = self.run_updater(self.remote_args(url))

        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.dialog_args("zenity")[5]
        self.assertTrue(text.startswith("HTTP error:\nGET request failed to %s:\n" % url), text)
        # The first attempt and four retries, none of which got a byte.
        self.assertEqual(len(proxy.connections(5)), 5)
        self.assertFalse(os.path.exists(self.archive()))
        self.assertEqual(self.client_starts(), [])

    def test_a_part_file_holding_more_than_the_package_starts_over_within_the_run(self):
        self.publish((TAG, CREATED_AT))
        package = self.package_bytes()
        os.makedirs(self.updates())
        with open(self.updates("korvane-%s.zip.part" % TAG), "wb") as f:
            f.write(package + b"and more")
        url = ORIGIN + PACKAGE_PATH
        with open(self.updates("korvane-%s.zip.part.resume" % TAG), "w") as f:
            f.write("%s\n%s\n" % (url, self.file_etag(self.package_file(TAG))))
        self.start_server()

        result = self.run_updater(self.remote_args(url))

        self.assert_installed(result, package)
        # 416 for the range past the end, then the whole.
        self.assertEqual([headers.get("range") for headers in self.package_requests()],
                         ["bytes=%d-" % (len(package) + 8), None])

    def test_a_changed_package_from_a_server_that_ignores_if_range_is_never_spliced(self):
        # The first package is cut off at half; the server then holds a larger, different one
        # and answers the range whatever If-Range says, with the new ETag.
        first = os.path.join(self.tmp, "first.zip")
        self.make_package(first, TAG)
        self.publish((TAG, CREATED_AT), filler_mb=2)
        with open(first, "rb") as f:
            half = len(f.read()) // 2
        self.set_routes({PACKAGE_PATH: {"body_file": first, "etag": '"v1"', "break_after": half}})
        self.start_server()
        url = ORIGIN + PACKAGE_PATH
        self.assertEqual(self.run_updater(self.remote_args(url)).returncode, 0)
        os.remove(os.path.join(self.tmp, "zenity.args"))
        self.set_routes({PACKAGE_PATH: {"body_file": self.package_file(TAG), "etag": '"v2"',
                                        "ranges": True, "if_range": "ignore"}})
        requests_before = len(self.package_requests())

        result = self.run_updater(self.remote_args(url))

        self.assert_installed(result, self.package_bytes())
        self.assertEqual([headers.get("range")
                          for headers in self.package_requests()[requests_before:]],
                         ["bytes=%d-" % half, None])

    def test_a_part_the_request_did_not_ask_for_is_never_the_package(self):
        self.publish((TAG, CREATED_AT))
        size = len(self.package_bytes())
        self.set_routes({PACKAGE_PATH: {"body_file": self.package_file(TAG), "etag": '"v1"',
                                        "partial": [0, 99]}})
        self.start_server()

        result = self.run_updater(self.remote_args(ORIGIN + PACKAGE_PATH))

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text(
            "HTTP error:\nFailed to read request body:\nThe server answered with a part of the "
            "package (range bytes 0-99/%d) to a request for all of it" % size)
        self.assertEqual(len(self.package_requests()), 2)
        self.assertFalse(os.path.exists(self.archive()))
        self.assertEqual(self.client_starts(), [])

    def test_a_note_that_is_not_a_plain_validator_is_ignored(self):
        self.publish((TAG, CREATED_AT))
        package = self.package_bytes()
        url = ORIGIN + PACKAGE_PATH
        notes = {
            "a header injected": ("%s\n%s\rX-Injected: yes\n"
                                  % (url, self.file_etag(self.package_file(TAG)))).encode(),
            # Far larger than a note can be: never read whole (it is sparse on disk).
            "256 MiB": None,
        }
        self.start_server()
        for label, note in notes.items():
            with self.subTest(label):
                shutil.rmtree(self.root, ignore_errors=True)
                os.makedirs(self.updates())
                with open(self.updates("korvane-%s.zip.part" % TAG), "wb") as f:
                    f.write(package[:1000])
                note_path = self.updates("korvane-%s.zip.part.resume" % TAG)
                if note is None:
                    with open(note_path, "wb") as f:
                        f.write(url.encode() + b"\n\"v1\"\n")
                        f.truncate(256 << 20)
                else:
                    with open(note_path, "wb") as f:
                        f.write(note)
                if os.path.exists(self.request_log_path):
                    os.remove(self.request_log_path)

                peak, result = self.run_measured(self.remote_args(url))

                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.archive(), "rb") as f:
                    self.assertTrue(f.read() == package)
                requests = self.package_requests()
                self.assertEqual(len(requests), 1, requests)
                headers = requests[0]
                for name in ("range", "if-range", "x-injected"):
                    self.assertNotIn(name, headers)
                if os.environ.get("KORVANE_SANITIZE") != "ON":
                    self.assertLess(peak, 128 << 20)

    def run_measured(self, args):
        """Runs the updater; returns its peak resident memory in bytes and its result."""
        errors_path = os.path.join(self.tmp, "updater.stderr")
        with open(errors_path, "wb") as errors_file:
            updater = self.start_updater(args, stdout=subprocess.DEVNULL, stderr=errors_file)
        peak = wait_with_peak_memory(self, updater, RUN_SECONDS)
        with open(errors_path, "rb") as f:
            errors = f.read()
        result = subprocess.CompletedProcess(args, updater.returncode, b"", errors)
        return peak, result

    def test_a_kept_package_that_is_still_served_is_not_downloaded_again(self):
        self.publish((TAG, CREATED_AT), filler_mb=1)
        package = self.package_bytes()
        self.start_server()
        # A proxy that never cuts: its log counts the bytes of each run's answer.
        proxy = FlakyProxy(self, PORT, cut_after=1 << 40)
        url = proxy.url(PACKAGE_PATH)
        self.assert_installed(self.run_updater(self.remote_args(url)), package)
        self.assertTrue(os.path.exists(self.updates("korvane-%s.zip.resume" % TAG)))
        kept_before = os.stat(self.archive()).st_mtime_ns
        os.remove(self.client_log)

        result = self.run_updater(self.remote_args(url))

        self.assert_installed(result, package)
        self.assertEqual(self.package_requests()[-1].get("if-none-match"),
                         self.file_etag(self.package_file(TAG)))
        first, second = proxy.connections(2)
        self.assertGreater(first["to_client"], len(package))
        self.assertLess(second["to_client"], 1000)
        self.assertEqual(os.stat(self.archive()).st_mtime_ns, kept_before)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running remote install...",
            "Running local install..."] + self.launch_lines())

    def test_a_directory_at_the_archive_path_fails_before_the_package_is_asked_for(self):
        self.publish((TAG, CREATED_AT))
        os.makedirs(self.archive())
        self.start_server()

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to create zip:\nIs a directory (os error 21)")
        self.assertEqual(self.requests(), [RELEASE_PATH])
        self.assertEqual(self.client_starts(), [])

    def test_the_terminal_line_says_when_a_lost_connection_is_tried_again(self):
        self.env.pop("DISPLAY", None)  # no window: the terminal shows the progress
        self.publish((TAG, CREATED_AT), filler_mb=2)
        package = self.package_bytes()
        # Every answer waits a little before its head, so that the line shows the reconnection
        # for longer than the terminal takes to draw it.
        self.set_routes({PACKAGE_PATH: {"body_file": self.package_file(TAG), "etag": '"v1"',
                                        "ranges": True, "stall_before_head": 0.8}})
        self.start_server()
        proxy = FlakyProxy(self, PORT, cut_after=len(package) // 2)

        leader, follower = pty.openpty()
        updater = self.start_updater(self.remote_args(proxy.url(PACKAGE_PATH)),
                                     stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown, out = read_terminal_to_end(self, updater, leader, RUN_SECONDS)

        self.assertEqual(updater.returncode, 0, shown)
        text = shown.decode()
        self.assertIn(", connection lost, reconnecting", text)
        self.assertTrue(text.endswith("\n"), text)
        self.assertEqual(self.stdout_lines(out), [
            'Path: "%s"' % self.record_path(), "Running remote install...",
            "Running local install..."] + self.launch_lines())
