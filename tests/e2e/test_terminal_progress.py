"""Without a window, a download shows its progress on the terminal: one line on standard error
that is rewritten in place, and nothing at all when standard error is not a terminal."""

import os
import pty
import select
import subprocess
import time

from support import describe_hang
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

    def expected_output(self):
        return ['Path: "%s"' % self.record_path(), "Running default install...",
                "Running remote install...", "Running local install..."] + self.launch_lines()

    def test_a_terminal_shows_one_self_updating_line(self):
        leader, follower = pty.openpty()
        updater = self.start_updater(stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown = b""
        deadline = time.monotonic() + RUN_SECONDS
        while True:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([leader], [], [], max(remaining, 0))
            if not ready:
                report = describe_hang(updater.pid)
                updater.kill()
                updater.communicate()
                os.close(leader)
                self.fail("the updater did not end within %d s; its terminal showed %r\n%s"
                          % (RUN_SECONDS, shown[-2000:], report))
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal's other side is closed: the program has ended
                break
            if not data:
                break
            shown += data
        out, _ = updater.communicate(timeout=60)
        os.close(leader)

        self.assertEqual(updater.returncode, 0, shown)
        text = shown.decode()
        lines = [piece for piece in text.split("\r") if piece.startswith("Downloading: ")]
        self.assertGreaterEqual(len(lines), 3, text)
        self.assertTrue(all(line.endswith("\x1b[K") or line.endswith("\x1b[K\n")
                            for line in lines), text)
        self.assertIn("%", lines[-1])
        self.assertIn("MiB/s", text)
        self.assertIn(" left", text)
        self.assertTrue(text.endswith("\n"), text)  # the line ends once the download is over
        # Standard output is as without a terminal.
        self.assertEqual(self.stdout_lines(out), self.expected_output())

    def test_no_terminal_no_progress(self):
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.output_lines(result), self.expected_output())
