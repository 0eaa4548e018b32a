# Label: threads (code that runs on several threads: this suite runs under ThreadSanitizer too)
"""Without a window, a download shows its progress on the terminal: one line on standard error
that is rewritten in place, and nothing at all when standard error is not a terminal."""

import os
import pty
import subprocess

from support import read_terminal_to_end
from update_support import UpdateRunTest

TAG, CREATED_AT = "2021.06.01", "2021-06-01T12:00:00+02:00"
PACKAGE_PATH = "/%s/korvane-linux.zip" % TAG
RUN_SECONDS = 60


class TerminalProgress(UpdateRunTest):
    def setUp(self):
        super().setUp()
        # No display: the run goes without a window.
        self.env.pop("DISPLAY", None)
        self.publish((TAG, CREATED_AT), filler_mb=2)
        # About two seconds of download, so that the line is drawn a few times.
        self.set_routes({PACKAGE_PATH: {"body_file": self.package_file(TAG),
                                        "chunks": [100000] * 10, "pause": 0.2}})
        self.start_server()

    def run_on_terminal(self):
        """Runs the updater with standard error on a terminal and standard output on a pipe;
        gives its exit status, what the terminal showed (text) and its standard output."""
        leader, follower = pty.openpty()
        updater = self.start_updater(stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown, out = read_terminal_to_end(self, updater, leader, RUN_SECONDS)
        return updater.returncode, shown.decode(), out

    def test_a_terminal_shows_one_self_updating_line(self):
        status, text, out = self.run_on_terminal()
        self.assertEqual(status, 0, text)
        lines = [piece for piece in text.split("\r") if piece.startswith("Downloading: ")]
        self.assertGreaterEqual(len(lines), 3, text)
        self.assertTrue(all(line.endswith("\x1b[K") or line.endswith("\x1b[K\n")
                            for line in lines), text)
        self.assertIn("%", lines[-1])
        self.assertIn("MiB/s", text)
        self.assertIn(" left", text)
        self.assertTrue(text.endswith("\n"), text)  # the line ends once the download is over
        # Standard output is as without a terminal.
        self.assertEqual(self.stdout_lines(out), self.default_update_lines())

    def test_a_failure_during_the_download_is_reported_below_the_progress_line(self):
        # The connection breaks half way; with no display the failure goes to the terminal.
        self.set_routes({PACKAGE_PATH: {"body_file": self.package_file(TAG),
                                        "chunks": [100000] * 10, "pause": 0.2,
                                        "break_after": 600000}})
        status, text, _ = self.run_on_terminal()
        self.assertEqual(status, 101, text)
        self.assertIn("Downloading: ", text)
        # The progress line is ended before the report: the report starts a line of its own.
        self.assertRegex(text, "\x1b\\[K\r?\nFailed to show error dialog:\r?\n", repr(text))
        self.assertNotIn("Downloading: ", text[text.index("Failed to show error dialog"):])

    def test_no_terminal_no_progress(self):
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.output_lines(result), self.default_update_lines())
