"""The window's road without a window: no display, no Vulkan driver, no Vulkan loader. Each
run publishes Ready without showing a window (the logo is never stored), follows every state
of the run, and ends with exit status 0 once the run finishes."""

import os
import pathlib
import subprocess
import unittest

from support import machine_refusal
from window_support import Display, Driver, base_environment, driver_path

SCRIPT = ["checking", "downloading:512:1024", "installing:1:1:1", "launching", "finish"]
VULKAN_LOADER = "/usr/lib/x86_64-linux-gnu/libvulkan.so.1"


class Windowless(unittest.TestCase):
    def run_script(self, env, launcher=()):
        driver = Driver(SCRIPT, env, launcher)
        try:
            status, err = driver.finish(timeout=60)
        finally:
            driver.kill()
        self.assertEqual(status, 0, err)
        self.assertEqual(driver.lines, ["ready logo=none", *SCRIPT], err)

    def test_no_display(self):
        self.run_script(base_environment())

    def test_no_vulkan_driver(self):
        display = Display()
        try:
            env = display.environment()
            env["VK_ICD_FILENAMES"] = "/nonexistent/no_icd.json"
            self.run_script(env)
        finally:
            display.close()

    def test_program_does_not_link_the_vulkan_loader(self):
        for binary in (pathlib.Path(os.environ["KORVANE_BIN"]), driver_path()):
            needed = subprocess.run(["ldd", str(binary)], capture_output=True, text=True,
                                    check=True).stdout
            self.assertNotIn("libvulkan", needed, binary)

    def test_vulkan_loader_hidden(self):
        # A private mount namespace where the loader's file reads as empty, so opening it
        # fails as on a machine without it.
        self.assertTrue(os.path.exists(VULKAN_LOADER),
                        "no Vulkan loader at %s: install libvulkan1 (scripts/bootstrap does)"
                        % VULKAN_LOADER)
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            raise machine_refusal("a mount namespace", probe.stderr.strip())
        display = Display()
        try:
            hide = ("unshare", "-m", "sh", "-c",
                    f'mount --bind /dev/null "$(readlink -f {VULKAN_LOADER})" && exec "$@"',
                    "hide-loader")
            self.run_script(display.environment(), launcher=hide)
        finally:
            display.close()


if __name__ == "__main__":
    unittest.main()
