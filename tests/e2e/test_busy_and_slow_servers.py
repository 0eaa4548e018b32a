"""Servers that are busy, encode the package or trickle it: the real program asks a busy server
again after a pause (its Retry-After honoured), never writes an error page over a part of the
package it holds, never continues an encoded answer with a range, and gives up a trickle as a
stall while a slow but working line goes through."""

import os
import pty
import re
import subprocess
import zipfile

from support import read_terminal_to_end
from update_support import ORIGIN, RELEASE_PATH, UpdateRunTest

TAG, CREATED_AT = "2021.06.01", "2021-06-01T12:00:00+02:00"
PACKAGE_PATH = "/%s/korvane-linux.zip" % TAG
URL = ORIGIN + PACKAGE_PATH
RUN_SECONDS = 120
STALL_TEXT = ("request or operation took longer than the configured timeout time: "
              "Operation too slow. Less than 1024 bytes/sec transferred the last 3 seconds")


def busy(status=503, retry_after=None):
    route = {"status": status, "headers": {"Content-Type": "text/html"},
             "body": "<html><body>%d: come back later</body></html>" % status}
    if retry_after is not None:
        route["headers"]["Retry-After"] = retry_after
    return route


class BusyAndSlowServers(UpdateRunTest):
    def setUp(self):
        super().setUp()
        self.install_dialog("zenity")

    def remote_args(self):
        return ["-r", "release", TAG, CREATED_AT, URL]

    def updates(self, *name):
        return os.path.join(self.root, "updates", *name)

    def archive(self):
        return self.updates("korvane-%s.zip" % TAG)

    def part_file(self):
        return self.updates("korvane-%s.zip.part" % TAG)

    def package_bytes(self):
        with open(self.package_file(TAG), "rb") as f:
            return f.read()

    def package_requests(self):
        return [entry for entry in self.request_log() if entry["path"] == PACKAGE_PATH]

    def package_route(self, **options):
        route = {"body_file": self.package_file(TAG), "etag": '"v1"', "ranges": True}
        route.update(options)
        return route

    def assert_installed(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        with open(self.archive(), "rb") as f:
            self.assertTrue(f.read() == self.package_bytes())
        self.assertEqual(self.client_starts(), [TAG + " 0"])

    def test_a_busy_server_is_asked_again_and_the_bar_never_goes_back(self):
        self.env.pop("DISPLAY", None)  # no window: the terminal shows the bar
        self.publish((TAG, CREATED_AT), filler_mb=2)
        self.set_routes({PACKAGE_PATH: {"sequence": [
            busy(), busy(), self.package_route(chunks=[100000] * 5, pause=0.1)]}})
        self.start_server()

        leader, follower = pty.openpty()
        updater = self.start_updater(self.remote_args(), stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown, out = read_terminal_to_end(self, updater, leader, RUN_SECONDS)

        self.assertEqual(updater.returncode, 0, shown)
        with open(self.archive(), "rb") as f:
            self.assertTrue(f.read() == self.package_bytes())
        self.assertEqual(self.client_starts(), [TAG + " 0"])
        self.assertEqual([entry["headers"].get("range") for entry in self.package_requests()],
                         [None, None, None])
        fractions = [int(found) for found in re.findall(r"Downloading: [^\r]*?, (\d+)%",
                                                        shown.decode())]
        self.assertGreaterEqual(len(fractions), 2, shown)
        self.assertEqual(fractions, sorted(fractions), shown)
        self.assertEqual(self.stdout_lines(out), [
            'Path: "%s"' % self.record_path(), "Running remote install...",
            "Running local install..."] + self.launch_lines())

    def test_a_retry_after_is_waited_for(self):
        self.publish((TAG, CREATED_AT))
        self.set_routes({PACKAGE_PATH: {"sequence": [busy(503, "1"), self.package_route()]}})
        self.start_server()

        result = self.run_updater(self.remote_args())

        self.assert_installed(result)
        first, second = self.package_requests()
        # The loopback build's own first pause is 100 ms: the wait is the server's.
        self.assertGreaterEqual(second["time"] - first["time"], 0.95)

    def test_an_error_page_to_the_rest_never_replaces_what_was_downloaded(self):
        self.publish((TAG, CREATED_AT), filler_mb=2)
        package = self.package_bytes()
        half = len(package) // 2
        # Cut at half, then busy for the rest, then broken for good.
        self.set_routes({PACKAGE_PATH: {"sequence": [
            self.package_route(break_after=half), busy(503), busy(500)]}})
        self.start_server()

        result = self.run_updater(self.remote_args())

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text(
            "HTTP error:\nFailed to read request body:\nThe server answered the request for the "
            "whole package with status 500 (the %d bytes held are kept)" % half)
        ranges = [entry["headers"].get("range") for entry in self.package_requests()]
        # The cut, four retries of the rest (503, then 500), the whole asked for once more.
        self.assertEqual(ranges, [None] + ["bytes=%d-" % half] * 4 + [None])
        with open(self.part_file(), "rb") as f:
            self.assertTrue(f.read() == package[:half])
        self.assertFalse(os.path.exists(self.archive()))
        self.assertEqual(self.client_starts(), [])

        # The server is back: the next run asks for the rest only.
        os.remove(os.path.join(self.tmp, "zenity.args"))
        self.set_routes({PACKAGE_PATH: self.package_route()})
        requests_before = len(self.package_requests())

        result = self.run_updater(self.remote_args())

        self.assert_installed(result)
        self.assertEqual([entry["headers"].get("range")
                          for entry in self.package_requests()[requests_before:]],
                         ["bytes=%d-" % half])

    def test_a_busy_release_service_is_asked_again(self):
        self.publish((TAG, CREATED_AT))
        with open(os.path.join(self.site, RELEASE_PATH.lstrip("/")), "rb") as f:
            answer = f.read().decode()
        self.set_routes({RELEASE_PATH: {"sequence": [busy(503), {"body": answer}]}})
        self.start_server()

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.requests(), [RELEASE_PATH, RELEASE_PATH, PACKAGE_PATH])
        self.assertEqual(self.client_starts(), [TAG + " 0"])
        self.assertEqual(self.output_lines(result), self.default_update_lines())

    def test_an_encoded_package_is_never_continued_by_a_range(self):
        self.publish((TAG, CREATED_AT), filler_mb=2)
        encoded = self.package_route(gzip=True)
        with self.subTest("cut once: started over within the run"):
            self.set_routes({PACKAGE_PATH: {"sequence": [dict(encoded, break_after=300000),
                                                         encoded]}})
            self.start_server()

            result = self.run_updater(self.remote_args())

            self.assert_installed(result)
            self.assertEqual([entry["headers"].get("range") for entry in self.package_requests()],
                             [None, None])

        with self.subTest("cut for good: the next run does not continue its part file"):
            self.stop_server()
            os.remove(self.request_log_path)
            os.remove(self.client_log)
            os.remove(self.archive())
            self.set_routes({PACKAGE_PATH: dict(encoded, break_after=300000)})
            self.start_server()
            result = self.run_updater(self.remote_args())
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIsNotNone(self.dialog_args("zenity"))
            os.remove(os.path.join(self.tmp, "zenity.args"))
            self.assertGreater(os.path.getsize(self.part_file()), 0)
            self.set_routes({PACKAGE_PATH: encoded})
            requests_before = len(self.package_requests())

            result = self.run_updater(self.remote_args())

            self.assert_installed(result)
            self.assertEqual([entry["headers"].get("range")
                              for entry in self.package_requests()[requests_before:]], [None])

    def test_a_trickle_is_a_stall_and_a_slow_line_is_not(self):
        self.publish((TAG, CREATED_AT))
        with self.subTest("the package at 2 bytes a second"):
            self.set_routes({PACKAGE_PATH: self.package_route(rate=2)})
            self.start_server()

            # The run ends by itself: five stall windows of 3 s and the pauses between them.
            result = self.run_updater(self.remote_args(), timeout=RUN_SECONDS)

            self.assertEqual(result.returncode, 0, result.stderr)
            self.assert_zenity_text("HTTP error:\nFailed to read request body:\n" + STALL_TEXT)
            # Each attempt took a few bytes on: resumed, and given up after four retries.
            ranges = [entry["headers"].get("range") for entry in self.package_requests()]
            self.assertEqual(len(ranges), 5, ranges)
            self.assertIsNone(ranges[0])
            self.assertTrue(all(r is not None and r.startswith("bytes=") for r in ranges[1:]),
                            ranges)
            self.assertEqual(self.client_starts(), [])

        with self.subTest("the release answer at 2 bytes a second"):
            os.remove(os.path.join(self.tmp, "zenity.args"))
            with open(os.path.join(self.site, RELEASE_PATH.lstrip("/")), "rb") as f:
                answer = f.read().decode()
            self.set_routes({RELEASE_PATH: {"body": answer, "rate": 2}})
            requests_before = len(self.requests())

            result = self.run_updater(timeout=RUN_SECONDS)

            self.assertEqual(result.returncode, 0, result.stderr)
            self.assert_zenity_text("HTTP error:\nFailed to parse JSON:\n" + STALL_TEXT)
            self.assertEqual(self.requests()[requests_before:], [RELEASE_PATH] * 4)

        with self.subTest("the answer and the package at 32 KiB/s, for twice the stall window"):
            os.remove(os.path.join(self.tmp, "zenity.args"))
            # Incompressible bytes, so that the package is large enough to take its time.
            with zipfile.ZipFile(self.package_file(TAG), "a") as package:
                package.writestr("data/noise.bin", os.urandom(200 << 10))
            padded = answer + " " * (200 << 10)
            # A new ETag: the part file left by the trickle is of the package before.
            self.set_routes({RELEASE_PATH: {"body": padded, "rate": 32768},
                             PACKAGE_PATH: self.package_route(rate=32768, etag='"v2"')})
            requests_before = len(self.requests())

            result = self.run_updater(timeout=RUN_SECONDS)

            self.assert_installed(result)
            self.assertEqual(self.requests()[requests_before:], [RELEASE_PATH, PACKAGE_PATH])
