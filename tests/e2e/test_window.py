"""The real window under Xvfb with the software Vulkan driver: its place, its borders, a close
request, and what it shows at each state, checked by pixel colours at known points."""

import pathlib
import subprocess
import tempfile
import time
import unittest

from window_support import Display, Driver, close_to

# Where the window lands on a 1920 x 1080 screen: (1920 / 2 - 160, 1080 / 2 - 200).
LEFT, TOP = 800, 340
WIDTH, HEIGHT = 320, 400

PANEL = (220, 220, 220)
WHITE = (255, 255, 255)
BAR_FILL = (0, 169, 254)
# Layout inside the window, in pixels (one point each at scale 1): 8-point margins, the
# 280-point logo centred at the top, a blank line, the heading, then the bar or the boxes.
LOGO = (20, 8, 300, 288)
HEADING = (8, 306, 312, 330)
ROW_TOP, ROW_HEIGHT, ROW_STEP = 331, 18, 21
BAR = (8, 331, 312, 349)


def at(x, y):
    return LEFT + x, TOP + y


class WindowTestCase(unittest.TestCase):
    window_manager = False

    @classmethod
    def setUpClass(cls):
        cls.display = Display(window_manager=cls.window_manager)
        cls.shots = pathlib.Path(tempfile.mkdtemp(prefix="korvane-shots-"))

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.flags = pathlib.Path(tempfile.mkdtemp(prefix="korvane-flags-"))
        self.driver = None

    def tearDown(self):
        if self.driver is not None:
            self.driver.kill()

    def start(self, *words):
        self.driver = Driver(list(words), self.display.environment())
        self.driver.wait_for_line("ready logo=set")
        return self.driver

    def flag(self, name):
        return str(self.flags / name)

    def release(self, name):
        (self.flags / name).touch()

    def shot_when(self, condition, label, timeout=15):
        """Takes screenshots until `condition(shot)` holds (frames keep coming), then gives the
        last one; keeps a PNG of it for a person to look at when a check fails."""
        deadline = time.monotonic() + timeout
        while True:
            shot = self.display.screenshot()
            drawn = shot.pixel(*at(2, 2)) == PANEL  # the window is up and drawing
            if (drawn and condition(shot)) or time.monotonic() > deadline:
                self.display.save_screenshot(self.shots / f"{label}.png")
                return shot
            time.sleep(0.05)

    def window_pixel(self, shot, x, y):
        return shot.pixel(*at(x, y))

    def dark_columns(self, shot, box, threshold=150):
        """The x range (window pixels) of dark text pixels inside box, or None."""
        left, top, right, bottom = box
        xs = [x - LEFT for x, _, c in shot.region(LEFT + left, TOP + top, LEFT + right,
                                                  TOP + bottom) if max(c) < threshold]
        return (min(xs), max(xs)) if xs else None

    def assert_logo(self, shot):
        # A transparent corner of the image shows the panel; the disc is blue; the K is white.
        self.assertTrue(close_to(self.window_pixel(shot, 22, 10), PANEL))
        self.assertTrue(close_to(self.window_pixel(shot, 87, 148), (0, 124, 214), 10),
                        self.window_pixel(shot, 87, 148))
        self.assertTrue(close_to(self.window_pixel(shot, 127, 148), WHITE))
        # Centred: the disc's outer ring reaches the same distance on both sides.
        left_edge = next(x for x in range(0, 160) if self.window_pixel(shot, x, 148) != PANEL)
        right_edge = next(x for x in range(319, 160, -1)
                          if self.window_pixel(shot, x, 148) != PANEL)
        self.assertAlmostEqual(left_edge + right_edge, 319, delta=2)

    def assert_heading(self, shot, label):
        columns = self.dark_columns(shot, HEADING)
        self.assertIsNotNone(columns, f"no heading text for {label}")
        centre = (columns[0] + columns[1]) / 2
        self.assertAlmostEqual(centre, 160, delta=4, msg=f"heading {label} not centred")
        return columns[1] - columns[0]

    def assert_panel_only(self, shot, box):
        left, top, right, bottom = box
        stray = [(x - LEFT, y - TOP, c) for x, y, c in
                 shot.region(LEFT + left, TOP + top, LEFT + right, TOP + bottom)
                 if not close_to(c, PANEL, 2)]
        self.assertEqual(stray[:5], [], "expected only the panel here")


class WindowPlacementAndStates(WindowTestCase):
    def test_window_is_centred_and_sized_and_panel_coloured(self):
        driver = self.start("wait:" + self.flag("end"), "finish")
        found = self.display.xdotool("search", "--sync", "--pid", str(driver.process.pid))
        window = found.stdout.split()[0]
        geometry = self.display.xdotool("getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=") for line in geometry.split())
        self.assertEqual((int(values["X"]), int(values["Y"])), (LEFT, TOP))
        self.assertEqual((int(values["WIDTH"]), int(values["HEIGHT"])), (WIDTH, HEIGHT))

        shot = self.shot_when(lambda s: s.pixel(*at(2, 2)) == PANEL, "placement")
        for corner in [(0, 0), (WIDTH - 1, 0), (0, HEIGHT - 1), (WIDTH - 1, HEIGHT - 1)]:
            self.assertTrue(close_to(self.window_pixel(shot, *corner), PANEL), corner)
        # Outside the window the bare root window shows.
        self.assertNotEqual(shot.pixel(LEFT - 1, TOP + 200), PANEL)
        self.assertNotEqual(shot.pixel(LEFT + WIDTH, TOP + 200), PANEL)
        self.assertNotEqual(shot.pixel(LEFT + 160, TOP - 1), PANEL)
        self.assertNotEqual(shot.pixel(LEFT + 160, TOP + HEIGHT), PANEL)
        self.assert_logo(shot)
        # Ready: only the logo and the blank line.
        self.assert_panel_only(shot, (8, 290, 312, 392))

        self.release("end")
        status, err = driver.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("finish", driver.lines)

    def test_download_bar_half_filled_at_512_of_1024(self):
        driver = self.start("downloading:512:1024", "wait:" + self.flag("end"), "finish")
        driver.wait_for_line("downloading:512:1024")
        shot = self.shot_when(
            lambda s: s.pixel(*at(20, 340)) == BAR_FILL, "downloading-half")
        self.assert_logo(shot)
        self.assert_heading(shot, "Downloading...")
        left, top, right, bottom = BAR
        middle = (top + bottom) // 2
        # Filled from the left edge to the middle, white after it, square ends.
        for x in (left, left + 20, 100, 140):
            self.assertEqual(self.window_pixel(shot, x, middle), BAR_FILL, x)
        for x in (180, 250, right - 2):
            self.assertEqual(self.window_pixel(shot, x, middle), WHITE, x)
        fill_end = max(x for x in range(left, right)
                       if self.window_pixel(shot, x, bottom - 2) == BAR_FILL)
        self.assertAlmostEqual(fill_end, (left + right) / 2, delta=1.5)
        # The grey outline closes the white part; the panel lies around the bar.
        self.assertTrue(close_to(self.window_pixel(shot, right - 1, middle), (100, 100, 100), 60))
        self.assertEqual(self.window_pixel(shot, 100, top - 1), PANEL)
        self.assertEqual(self.window_pixel(shot, 100, bottom), PANEL)
        # The percent is written over the bar's middle: text pixels are neither of the bar's
        # two colours.
        text = [x - LEFT for x, _, c in shot.region(LEFT + 110, TOP + top + 2, LEFT + 210,
                                                    TOP + bottom - 1)
                if not close_to(c, WHITE, 40) and not close_to(c, BAR_FILL, 40)]
        self.assertTrue(text, "no percent over the bar")
        self.assertAlmostEqual((min(text) + max(text)) / 2, 160, delta=4)
        self.release("end")
        self.assertEqual(driver.finish()[0], 0)

    def test_download_bar_edges(self):
        # Full, nothing of nothing (no fill, 0%), and something of nothing (filled to the clip).
        driver = self.start("downloading:7:7", "wait:" + self.flag("a"),
                            "downloading:0:0", "wait:" + self.flag("b"),
                            "downloading:5:0", "wait:" + self.flag("end"), "finish")
        left, top, right, bottom = BAR
        y = bottom - 3
        shot = self.shot_when(lambda s: s.pixel(*at(right - 3, y)) == BAR_FILL, "download-full")
        self.assertEqual(self.window_pixel(shot, right - 3, y), BAR_FILL)
        self.release("a")
        driver.wait_for_line("downloading:0:0")
        shot = self.shot_when(lambda s: s.pixel(*at(left + 3, y)) == WHITE, "download-nan")
        self.assertEqual(self.window_pixel(shot, left + 3, y), WHITE)
        self.assertNotIn(BAR_FILL, [c for _, _, c in shot.region(
            LEFT + left, TOP + top, LEFT + right, TOP + bottom)])
        self.release("b")
        driver.wait_for_line("downloading:5:0")
        shot = self.shot_when(lambda s: s.pixel(*at(right + 1, y)) == BAR_FILL,
                              "download-infinite")
        # Past the bar's end up to where the panel clips; the window's edge stays panel.
        self.assertEqual(self.window_pixel(shot, right + 1, y), BAR_FILL)
        self.assertEqual(self.window_pixel(shot, WIDTH - 1, y), PANEL)
        self.release("end")
        self.assertEqual(driver.finish()[0], 0)

    def box_is_ticked(self, shot, row):
        top = ROW_TOP + row * ROW_STEP
        ticks = [c for _, _, c in shot.region(LEFT + 10, TOP + top + 2, LEFT + 24,
                                              TOP + top + ROW_HEIGHT - 2)
                 if c[2] > 200 and c[0] < 150]
        return len(ticks) > 5

    def test_install_boxes_follow_the_flags(self):
        driver = self.start("installing:1:0:1", "wait:" + self.flag("a"),
                            "installing:0:1:0", "wait:" + self.flag("end"), "finish")
        driver.wait_for_line("installing:1:0:1")
        shot = self.shot_when(lambda s: self.box_is_ticked(s, 0), "installing-101")
        self.assert_logo(shot)
        self.assert_heading(shot, "Installing...")
        self.assertEqual([self.box_is_ticked(shot, row) for row in range(3)],
                         [True, False, True])
        for row in range(3):
            top = ROW_TOP + row * ROW_STEP
            # A white box at the left edge, and its label to the right of it.
            self.assertEqual(self.window_pixel(shot, 9, top + 1), WHITE, row)
            self.assertEqual(self.window_pixel(shot, 8, top + ROW_HEIGHT), PANEL, row)
            self.assertIsNotNone(self.dark_columns(shot, (30, top, 200, top + ROW_HEIGHT)))
        # The labels run left to right in the order of the steps: widest "Decompress Update".
        widths = [self.dark_columns(shot, (30, ROW_TOP + r * ROW_STEP, 312,
                                           ROW_TOP + r * ROW_STEP + ROW_HEIGHT))
                  for r in range(3)]
        self.assertTrue(widths[2][1] > widths[1][1] > widths[0][1], widths)

        self.release("a")
        driver.wait_for_line("installing:0:1:0")
        shot = self.shot_when(lambda s: self.box_is_ticked(s, 1), "installing-010")
        self.assertEqual([self.box_is_ticked(shot, row) for row in range(3)],
                         [False, True, False])
        self.release("end")
        self.assertEqual(driver.finish()[0], 0)

    def test_headings_of_the_steps(self):
        driver = self.start("checking", "wait:" + self.flag("a"), "downloading:1:3",
                            "wait:" + self.flag("b"), "launching", "wait:" + self.flag("c"),
                            "waiting", "wait:" + self.flag("end"), "finish")
        driver.wait_for_line("checking")
        shot = self.shot_when(lambda s: self.dark_columns(s, HEADING) is not None, "checking")
        checking = self.assert_heading(shot, "Checking Updates...")
        self.assert_panel_only(shot, (8, 332, 312, 392))
        self.release("a")
        driver.wait_for_line("downloading:1:3")
        shot = self.shot_when(lambda s: s.pixel(*at(20, 340)) == BAR_FILL, "one-third")
        downloading = self.assert_heading(shot, "Downloading...")
        fill_end = max(x for x in range(8, 312) if self.window_pixel(shot, x, 347) == BAR_FILL)
        self.assertAlmostEqual(fill_end, 8 + 304 / 3, delta=1.5)
        self.release("b")
        driver.wait_for_line("launching")
        shot = self.shot_when(lambda s: s.pixel(*at(20, 340)) == PANEL, "launching")
        launching = self.assert_heading(shot, "Launching...")
        self.assert_panel_only(shot, (8, 332, 312, 392))
        self.release("c")
        driver.wait_for_line("waiting")
        # The longest heading, whole inside the panel.
        heading = lambda s: self.dark_columns(s, HEADING) or (0, 0)
        shot = self.shot_when(lambda s: heading(s)[1] - heading(s)[0] > checking, "waiting")
        waiting = self.assert_heading(shot, "Waiting for another run...")
        self.assertGreater(heading(shot)[0], 8, "the heading is cut at the panel's edge")
        self.assertLess(heading(shot)[1], 311, "the heading is cut at the panel's edge")
        self.assert_panel_only(shot, (8, 332, 312, 392))
        # Four different texts, of the lengths their words give.
        self.assertGreater(waiting, checking)
        self.assertGreater(checking, downloading)
        self.assertGreater(downloading, launching)
        self.release("end")
        self.assertEqual(driver.finish()[0], 0)


class WindowPacing(WindowTestCase):
    """How often the window lays out and draws frames, from the counts its test driver prints.
    Nothing here depends on the machine's speed: a busy machine can only lower the counts."""

    def counts(self, driver):
        lines = [line.split() for line in driver.lines if line.startswith("drawn ")]
        self.assertEqual(len(lines), 1, driver.lines)
        words = lines[0]
        return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}

    def assert_paced(self, counts):
        # Xvfb reports no refresh rate, which counts as 60 Hz.
        self.assertEqual(counts["interval_ns"], 1_000_000_000 // 60, counts)
        # One frame at a time, each begun no sooner than one interval after the one before:
        # over T at most T / interval + 2 frames end (one may have begun before the count).
        self.assertLessEqual(counts["laid_out"], counts["over_ns"] / counts["interval_ns"] + 2,
                             counts)
        self.assertGreater(counts["laid_out"], 0, counts)

    def test_frames_come_no_faster_than_the_display_refreshes(self):
        # The bar moves every millisecond, so every frame has something new to draw.
        driver = self.start("move-bar:2", "finish")
        driver.wait_for_line("move-bar:2")
        counts = self.counts(driver)
        self.assert_paced(counts)
        self.assertGreater(counts["drawn"], 0, counts)
        self.assertLessEqual(counts["drawn"], counts["laid_out"], counts)
        status, err = driver.finish()
        self.assertEqual(status, 0, err)

    def test_a_held_state_is_laid_out_each_refresh_but_drawn_once(self):
        driver = self.start("installing:1:0:1", "wait:" + self.flag("shown"), "count:2",
                            "finish")
        driver.wait_for_line("installing:1:0:1")
        self.shot_when(lambda s: s.pixel(*at(9, ROW_TOP + 1)) == WHITE, "held")
        self.release("shown")
        driver.wait_for_line("count:2")
        counts = self.counts(driver)
        self.assert_paced(counts)
        # On screen already: at most a frame that was under way when the count began.
        self.assertLessEqual(counts["drawn"], 1, counts)
        status, err = driver.finish()
        self.assertEqual(status, 0, err)

    def test_window_uncovered_is_drawn_again(self):
        # A second window at the same place covers the first and goes; the first window's
        # state has not changed meanwhile, yet its pixels must come back.
        driver = self.start("checking", "wait:" + self.flag("end"), "finish")
        driver.wait_for_line("checking")
        shot = self.shot_when(lambda s: self.dark_columns(s, HEADING) is not None, "uncovered-0")
        checking = self.dark_columns(shot, HEADING)
        cover = Driver(["launching", "wait:" + self.flag("uncover"), "finish"],
                       self.display.environment())
        try:
            cover.wait_for_line("launching")
            shot = self.shot_when(lambda s: self.dark_columns(s, HEADING) not in (None, checking),
                                  "uncovered-1")
            self.assertNotEqual(self.dark_columns(shot, HEADING), checking, "not covered")
            self.release("uncover")
            self.assertEqual(cover.finish()[0], 0)
        finally:
            cover.kill()
        shot = self.shot_when(lambda s: self.dark_columns(s, HEADING) == checking, "uncovered-2")
        self.assertEqual(self.dark_columns(shot, HEADING), checking)
        self.release("end")
        status, err = driver.finish()
        self.assertEqual(status, 0, err)


class WindowUnderAWindowManager(WindowTestCase):
    window_manager = True

    def test_no_decorations_and_close_request_ignored(self):
        driver = self.start("close-requested", "wait:" + self.flag("a"), "checking",
                            "wait:" + self.flag("end"), "finish")
        found = self.display.xdotool("search", "--sync", "--pid", str(driver.process.pid))
        window = found.stdout.split()[0]
        frame = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"],
                               env=self.display.environment(),
                               capture_output=True, text=True).stdout
        self.assertIn("= 0, 0, 0, 0", frame, frame)
        shot = self.shot_when(lambda s: s.pixel(*at(2, 2)) == PANEL, "managed")
        # No title bar above and no frame around: the root shows right outside the panel.
        self.assertTrue(close_to(shot.pixel(LEFT, TOP), PANEL))
        self.assertNotEqual(shot.pixel(LEFT + 160, TOP - 1), PANEL)
        self.assertNotEqual(shot.pixel(LEFT - 1, TOP + 200), PANEL)

        # The window manager's close shortcut sends a close request: nothing changes.
        self.display.xdotool("windowactivate", "--sync", window)
        self.display.xdotool("key", "--clearmodifiers", "alt+F4")
        # The window has handled the request: it goes on as before.
        driver.wait_for_line("close-requested")
        self.assertIsNone(driver.process.poll(), "the window ended on a close request")
        still = self.display.xdotool("search", "--pid", str(driver.process.pid))
        self.assertIn(window, still.stdout.split())
        # And it keeps redrawing: the next state shows.
        self.release("a")
        driver.wait_for_line("checking")
        shot = self.shot_when(lambda s: self.dark_columns(s, HEADING) is not None,
                              "after-close-request")
        self.assert_heading(shot, "Checking Updates...")
        self.release("end")
        status, err = driver.finish()
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
