"""Black-box tests that nothing else on the machine can break: a real black-box test run through
tests/support/isolate.py while another process holds the loopback build's port, with and
without network namespaces."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import (LOOPBACK_BIN, SUPPORT_DIR, machine_refusal, not_run_through_ctest,
                     read_line_within)
from update_support import PORT

sys.path.insert(0, SUPPORT_DIR)
import isolate  # noqa: E402 - tests/support

HERE = os.path.dirname(os.path.abspath(__file__))
BLACK_BOX_TEST = ("test_update_run.DefaultRun."
                  "test_no_record_installs_the_newest_build_by_creation_time")
HOLDER = """
import socket, sys, time
held = socket.socket()
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("127.0.0.1", int(sys.argv[1])))
held.listen()
print("holding", flush=True)
time.sleep(3600)
"""
# What util-linux's unshare says where the kernel refuses a namespace.
REFUSING_UNSHARE = """#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
"""


class LoopbackPortTakenByAnotherProcess(unittest.TestCase):
    def setUp(self):
        if not LOOPBACK_BIN:
            raise not_run_through_ctest("KORVANE_LOOPBACK_BIN")
        self.tmp = tempfile.mkdtemp(prefix="korvane-isolation-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.refusing_bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.refusing_bin)
        with open(os.path.join(self.refusing_bin, "unshare"), "w") as f:
            f.write(REFUSING_UNSHARE)
        os.chmod(os.path.join(self.refusing_bin, "unshare"), 0o755)

    def hold_port(self):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(PORT)],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(read_line_within(holder.stdout, 30), "holding\n")
        holder.stdout.close()
        return holder

    def run_isolated(self, namespaces):
        env = dict(os.environ)
        if not namespaces:
            env["PATH"] = self.refusing_bin + ":" + env.get("PATH", "/usr/bin:/bin")
        return subprocess.run(
            [sys.executable, os.path.join(SUPPORT_DIR, "isolate.py"), "--port", str(PORT),
             sys.executable, "-m", "unittest", "-v", BLACK_BOX_TEST],
            cwd=HERE, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=300)

    def test_black_box_test_passes_while_another_process_holds_the_port(self):
        words, refusals = isolate.namespace_command()
        if words is None:
            raise machine_refusal("a network namespace", "; ".join(refusals))
        holder = self.hold_port()
        result = self.run_isolated(namespaces=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Ran 1 test", result.stderr)
        self.assertIn("\nOK\n", result.stderr)
        self.assertIsNone(holder.poll(), "the holder lost its port")

    def test_without_namespaces_a_held_port_fails_at_once_naming_its_holder(self):
        holder = self.hold_port()
        result = self.run_isolated(namespaces=False)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertIn("unshare failed: Operation not permitted", result.stderr)
        self.assertIn("127.0.0.1:%d is held by process %d (%s -c " % (PORT, holder.pid,
                                                                      sys.executable),
                      result.stderr)
        self.assertNotIn("Ran 1 test", result.stderr, "the test ran on a taken port")

    def test_without_namespaces_a_free_port_runs_the_test_on_the_machine_network(self):
        result = self.run_isolated(namespaces=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("runs on the machine's own network", result.stderr)
        self.assertIn("\nOK\n", result.stderr)


if __name__ == "__main__":
    unittest.main()
