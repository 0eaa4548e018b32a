"""The real program updating with its window up: under Xvfb with the software Vulkan driver, the
package download held at half way by the server shows a half-filled bar, and the run then goes
on to the started client and ends by itself. The release service is asked while the window is
still being set up. A device lost under the window (a Vulkan layer of the tests' own makes it
so) takes the window away, and the run ends without it as a windowless run does."""

import os
import signal
import subprocess
import time

from support import LOOPBACK_BIN, describe_hang
from update_support import RELEASE_PATH, UpdateRunTest
from window_support import DEVICE_LOSS_LAYER_DIR, Display, base_environment, close_to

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

    def window_environment(self):
        """The run's environment with the display of the test (and no forced video driver)."""
        env = dict(base_environment())
        env.update(self.env)
        env["DISPLAY"] = self.display.name
        env.pop("SDL_VIDEODRIVER", None)
        env["PATH"] = self.bin + ":/usr/bin:/bin"
        return env

    def hold_package_at_half(self, tag):
        """Serves the package's first half at once and the rest once the file it gives exists."""
        package = self.package_file(tag)
        release = os.path.join(self.tmp, "release-the-package")
        self.set_routes({"/%s/korvane-linux.zip" % tag: {
            "body_file": package, "chunks": [os.path.getsize(package) // 2],
            "hold_until": release}})
        # A failing test must not leave the server's thread waiting for ten minutes.
        self.addCleanup(lambda: open(release, "w").close())
        return release

    def wait_for_window(self, process, shown, seconds=30):
        """Waits until `shown(screenshot)` holds, failing when the run ends first or it does not
        within `seconds`; gives the screenshot."""
        deadline = time.monotonic() + seconds
        while True:
            shot = self.display.screenshot()
            if shown(shot):
                return shot
            if process.poll() is not None or time.monotonic() > deadline:
                self.display.save_screenshot(os.path.join(self.tmp, "window.png"))
                self.fail("the window did not show as expected (run status %r)\n%s"
                          % (process.poll(), describe_hang(process.pid)
                             if process.poll() is None else ""))
            time.sleep(0.05)

    def windows_of(self, process):
        return self.display.xdotool("search", "--pid", str(process.pid)).stdout.split()

    def test_download_bar_follows_the_package_and_the_run_ends_by_itself(self):
        tag = "2021.06.01"
        self.publish((tag, "2021-06-01T10:00:00Z"), filler_mb=2)
        # The first half of the package at once, the rest once the bar has been seen.
        release = self.hold_package_at_half(tag)
        self.start_server()

        process = subprocess.Popen([LOOPBACK_BIN], env=self.window_environment(), cwd=self.tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            def half_filled(shot):
                left = self.window_pixel(shot, 30, BAR_MIDDLE_Y)
                right = self.window_pixel(shot, 290, BAR_MIDDLE_Y)
                just_left = self.window_pixel(shot, 150, BAR_MIDDLE_Y - 7)
                just_right = self.window_pixel(shot, 171, BAR_MIDDLE_Y - 7)
                return (close_to(left, BAR_FILL) and close_to(right, WHITE)
                        and close_to(just_left, BAR_FILL) and close_to(just_right, WHITE))

            shot = self.wait_for_window(process, half_filled)
            self.display.save_screenshot(os.path.join(self.tmp, "download.png"))
            self.assertTrue(close_to(self.window_pixel(shot, 2, 2), PANEL))
            open(release, "w").close()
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

    def test_a_lost_device_takes_the_window_away_and_the_run_ends_without_it(self):
        tag = "2021.06.01"
        self.publish((tag, "2021-06-01T10:00:00Z"), filler_mb=2)
        release = self.hold_package_at_half(tag)
        self.install_dialog("zenity")
        self.start_server()
        lose_when = os.path.join(self.tmp, "lose-the-device")
        lost_log = os.path.join(self.tmp, "lost-device.log")
        env = self.window_environment()
        env.update({"VK_LAYER_PATH": DEVICE_LOSS_LAYER_DIR,
                    "VK_INSTANCE_LAYERS": "VK_LAYER_KORVANE_device_loss",
                    "KORVANE_LOSE_DEVICE_WHEN": lose_when, "KORVANE_LOST_DEVICE_LOG": lost_log})

        process = subprocess.Popen([LOOPBACK_BIN], env=env, cwd=self.tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            # Up and drawing the download, held at half way.
            self.wait_for_window(process, lambda shot: close_to(
                self.window_pixel(shot, 30, BAR_MIDDLE_Y), BAR_FILL))
            self.assertEqual(len(self.windows_of(process)), 1)
            open(lose_when, "w").close()
            # The window goes once its loop meets the loss, while the download still waits.
            deadline = time.monotonic() + 30
            while self.windows_of(process) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.windows_of(process), [], "the window stayed")
            self.assertIsNone(process.poll(), "the run ended with its window")
            open(release, "w").close()
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()

        # The loss was met in a call of the frame, and said nothing to the player.
        with open(lost_log) as f:
            calls = f.read().splitlines()
        self.assertTrue(calls, "no call met the lost device")
        self.assertLessEqual(set(calls), {"vkWaitForFences", "vkAcquireNextImageKHR",
                                          "vkQueueSubmit", "vkQueuePresentKHR"})
        # Then the run went on and ended as it does without a window.
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(err, b"")
        self.assertEqual(self.stdout_lines(out), self.default_update_lines())
        self.assertEqual(self.requests(), [RELEASE_PATH, "/%s/korvane-linux.zip" % tag])
        self.assertEqual(self.read_record(),
                         '[active]\ntag="release.%s"\n\n[release.%s]\n'
                         'created_at="2021-06-01T10:00:00+00:00"\n' % (tag, tag))
        self.assertEqual(self.client_starts(), ["%s 0" % tag])
        self.assertIsNone(self.dialog_args("zenity"))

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
