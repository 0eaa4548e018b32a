"""The real program updating with its window up: under Xvfb with the software Vulkan driver, the
package download held at half way by the server shows a half-filled bar, and the run then goes
on to the started client and ends by itself. The release service is asked while the window is
still being set up."""

import os
import signal
import subprocess
import time

from support import LOOPBACK_BIN, describe_hang
from update_support import RELEASE_PATH, UpdateRunTest
from window_support import Display, base_environment, close_to

LEFT, TOP = 800, 340  # the window's corner on a 1920 x 1080 screen
PANEL = (220, 220, 220)
WHITE = (255, 255, 255)
BAR_FILL = (0, 169, 254)
BAR_MIDDLE_Y = 340


class WindowDuringAnUpdate(UpdateRunTest):
    def setUp(self):
        super().setUp()
        self.display = Display()
        self.addCleanup(self.display.close)

    def window_pixel(self, shot, x, y):
        return shot.pixel(LEFT + x, TOP + y)

    def test_download_bar_follows_the_package_and_the_run_ends_by_itself(self):
        tag = "2021.06.01"
        self.publish((tag, "2021-06-01T10:00:00Z"), filler_mb=2)
        package = self.package_file(tag)
        size = os.path.getsize(package)
        # The first half of the package at once, then nothing for a while.
        self.set_routes({"/%s/korvane-linux.zip" % tag: {
            "body_file": package, "chunks": [size // 2], "pause": 6}})
        self.start_server()
        env = dict(base_environment())
        env.update(self.env)
        env["DISPLAY"] = self.display.name
        env.pop("SDL_VIDEODRIVER", None)
        env["PATH"] = self.bin + ":/usr/bin:/bin"

        process = subprocess.Popen([LOOPBACK_BIN], env=env, cwd=self.tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            half_filled = False
            while time.monotonic() < deadline and not half_filled:
                shot = self.display.screenshot()
                left = self.window_pixel(shot, 30, BAR_MIDDLE_Y)
                right = self.window_pixel(shot, 290, BAR_MIDDLE_Y)
                just_left = self.window_pixel(shot, 150, BAR_MIDDLE_Y - 7)
                just_right = self.window_pixel(shot, 171, BAR_MIDDLE_Y - 7)
                half_filled = (close_to(left, BAR_FILL) and close_to(right, WHITE)
                               and close_to(just_left, BAR_FILL) and close_to(just_right, WHITE))
                if not half_filled:
                    time.sleep(0.1)
            self.display.save_screenshot(os.path.join(self.tmp, "download.png"))
            self.assertTrue(half_filled, "no half-filled bar: left %s, right %s, %s|%s"
                            % (left, right, just_left, just_right))
            self.assertTrue(close_to(self.window_pixel(shot, 2, 2), PANEL))
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()

        self.assertEqual(process.returncode, 0, err)
        self.assertIn(b"Launching client...\n", out)
        self.assertEqual(self.requests(), [RELEASE_PATH, "/%s/korvane-linux.zip" % tag])
        self.assertEqual(self.client_starts(), ["%s 0" % tag])
        # The window is gone with the process.
        found = self.display.xdotool("search", "--pid", str(process.pid))
        self.assertEqual(found.stdout.strip(), "")

    def test_the_release_service_is_asked_while_the_window_sets_up(self):
        # An up-to-date start, as a player's daily one.
        tag = "2021.06.01"
        self.publish((tag, "2021-06-01T10:00:00Z"))
        self.start_server()
        installed = self.run_updater()
        self.assertEqual(installed.returncode, 0, installed.stderr)
        asked_before = len(self.requests())
        env = dict(base_environment())
        env.update(self.env)
        env["DISPLAY"] = self.display.name
        env.pop("SDL_VIDEODRIVER", None)

        # The display answers nothing until it is let go: the window cannot be set up, so the
        # run cannot begin; the request must go out all the same.
        xvfb = self.display.server.pid
        os.kill(xvfb, signal.SIGSTOP)
        self.addCleanup(continue_process, xvfb)
        process = subprocess.Popen([os.path.join(self.root, "korvane-updater")],
                                   executable=LOOPBACK_BIN, env=env, cwd=self.tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while (len(self.requests()) == asked_before and process.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            self.assertEqual(self.requests()[asked_before:], [RELEASE_PATH],
                             "not asked while the display was held\n" + describe_hang(process.pid))
            self.assertIsNone(process.poll(), "the run ended without its window")
            continue_process(xvfb)
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()

        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(self.stdout_lines(out), [
            'Path: "%s"' % self.record_path(), "Running default install..."]
            + self.launch_lines())
        # Asked once, and nothing else: the build was up to date.
        self.assertEqual(self.requests()[asked_before:], [RELEASE_PATH])
        self.assertEqual(self.client_starts(), ["%s 0" % tag] * 2)


def continue_process(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
