"""Helpers for the window tests: an Xvfb display, the window's test driver, screenshots."""

import fcntl
import os
import pathlib
import queue
import shutil
import subprocess
import tempfile
import threading
import time

from support import read_line_within

LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
LAVAPIPE = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
HERE = pathlib.Path(__file__).resolve().parent
# The folder of the manifest of tests/device_loss_layer.cpp, a Vulkan layer that loses the device
# once a file exists.
DEVICE_LOSS_LAYER_DIR = os.environ.get("KORVANE_DEVICE_LOSS_LAYER_DIR", "")
XVFB_START_SECONDS = 30
WINDOW_MANAGER_START_SECONDS = 30
# Above the numbers that desktops and Xvfb -displayfd on the machine's own network take.
DISPLAY_NUMBERS = range(100, 400)


def driver_path():
    return pathlib.Path(os.environ["KORVANE_BUILD_DIR"]) / "tests" / "korvane-gui-driver"


def base_environment():
    """The environment of every run: lavapipe, no Wayland, and leak reports of the graphics
    stack's own libraries (not ours) silenced when the build has AddressSanitizer."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")}
    env["VK_ICD_FILENAMES"] = LAVAPIPE_ICD
    suppressions = HERE / "lsan_graphics.supp"
    env["LSAN_OPTIONS"] = f"suppressions={suppressions}:print_suppressions=0"
    if built_with_address_sanitizer():
        # The Vulkan loader unloads lavapipe when the instance is destroyed, and LeakSanitizer
        # cannot name a library that is gone, so the driver's own leftovers would show as
        # leaks of an unknown module. Keeping the driver loaded lets them be told apart.
        env["LD_PRELOAD"] = LAVAPIPE
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    return env


def built_with_address_sanitizer():
    needed = subprocess.run(["ldd", str(driver_path())], capture_output=True, text=True).stdout
    return "libasan" in needed


def reserve_display_number():
    """A display number that no other test's X server uses, and the open lock file that keeps it
    ours until closed.

    Each black-box test runs in a network namespace of its own, where Xvfb cannot see the X
    servers of other namespaces (their abstract sockets) and, choosing its own number with
    -displayfd, takes no lock file: two tests would both get :0 and replace each other's socket
    under /tmp/.X11-unix, and hang. So the number is reserved here, machine-wide, through a lock
    file of ours, skipping the numbers that an X server has locked itself."""
    for number in DISPLAY_NUMBERS:
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        lock = os.open(os.path.join(tempfile.gettempdir(), f"korvane-display-{number}.lock"),
                       os.O_WRONLY | os.O_CREAT, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        return number, lock
    raise RuntimeError(f"every X display number in {DISPLAY_NUMBERS} is taken")


class Display:
    """An Xvfb server of 1920 x 1080, optionally with openbox managing windows."""

    def __init__(self, window_manager=False):
        number, self.reservation = reserve_display_number()
        read_fd, write_fd = os.pipe()
        errors = tempfile.TemporaryFile()
        self.server = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0",
             f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=errors)
        os.close(write_fd)
        # Xvfb writes its display number once it accepts clients.
        with os.fdopen(read_fd) as pipe:
            ready = (read_line_within(pipe, XVFB_START_SECONDS) or "").strip()
        if ready != str(number):
            self.server.kill()
            self.server.wait()
            os.close(self.reservation)
            errors.seek(0)
            raise RuntimeError("Xvfb did not start on :%d within %d s; its standard error:\n%s"
                               % (number, XVFB_START_SECONDS,
                                  errors.read().decode(errors="replace")))
        errors.close()
        self.name = f":{number}"
        self.manager = None
        self.home = tempfile.mkdtemp(prefix="korvane-wm-")
        if window_manager:
            env = dict(self.environment(), HOME=self.home)
            self.manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            # openbox is ready once it owns the root window's _NET_SUPPORTING_WM_CHECK.
            deadline = time.monotonic() + WINDOW_MANAGER_START_SECONDS
            while True:
                probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                       env=self.environment(), capture_output=True, text=True)
                if "window id" in probe.stdout:
                    break
                if self.manager.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("openbox did not manage the display within %d s "
                                       "(status %r)" % (WINDOW_MANAGER_START_SECONDS,
                                                        self.manager.poll()))
                time.sleep(0.05)

    def environment(self):
        env = base_environment()
        env["DISPLAY"] = self.name
        return env

    def close(self):
        for process in (self.manager, self.server):
            if process is not None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        os.close(self.reservation)
        shutil.rmtree(self.home, ignore_errors=True)

    def screenshot(self):
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                             env=self.environment(), capture_output=True, check=True).stdout
        return Screenshot(raw, SCREEN_WIDTH, SCREEN_HEIGHT)

    def save_screenshot(self, path):
        subprocess.run(["import", "-window", "root", str(path)], env=self.environment(),
                       check=True)

    def xdotool(self, *words):
        return subprocess.run(["xdotool", *words], env=self.environment(), capture_output=True,
                              text=True)


class Screenshot:
    def __init__(self, raw, width, height):
        self.raw, self.width, self.height = raw, width, height

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.raw[i:i + 3])

    def region(self, left, top, right, bottom):
        """Every pixel of the rectangle [left, right) x [top, bottom)."""
        for y in range(top, bottom):
            for x in range(left, right):
                yield x, y, self.pixel(x, y)


def close_to(colour, expected, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


class Driver:
    """The test driver walking the window through a script; its stdout lines tell how far it
    got."""

    def __init__(self, words, env, launcher=()):
        self.process = subprocess.Popen([*launcher, str(driver_path()), *words], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = []
        self.ended = False
        # Threads read both pipes, so that a wait for a line can give up on time while the
        # driver is silent, and neither pipe can fill up and stop the driver.
        self.stdout_lines = queue.Queue()  # each line as it comes, None at the end
        self.stderr_parts = []
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_stdout(self):
        for got in self.process.stdout:
            self.stdout_lines.put(got.rstrip("\n"))
        self.stdout_lines.put(None)

    def _read_stderr(self):
        for got in self.process.stderr:
            self.stderr_parts.append(got)

    def _stderr(self):
        """What the driver wrote on its standard error; the driver must have ended."""
        for reader in self.readers:
            reader.join(timeout=10)
        return "".join(self.stderr_parts)

    def wait_for_line(self, line, timeout=30):
        deadline = time.monotonic() + timeout
        while line not in self.lines:
            if self.ended:
                raise AssertionError(
                    f"driver ended before {line!r}; lines {self.lines}; "
                    f"status {self.process.wait()}; stderr {self._stderr()}")
            try:
                got = self.stdout_lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise AssertionError(f"no line {line!r}; got {self.lines}") from None
            if got is None:
                self.ended = True
            else:
                self.lines.append(got)

    def _take_lines(self):
        while True:
            try:
                got = self.stdout_lines.get_nowait()
            except queue.Empty:
                return
            if got is not None:
                self.lines.append(got)

    def finish(self, timeout=30):
        """Waits for the end; gives (exit status, stderr), the remaining stdout lines added to
        self.lines."""
        self.process.wait(timeout=timeout)
        err = self._stderr()
        self._take_lines()
        return self.process.returncode, err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(timeout=10)
