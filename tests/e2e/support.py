"""Helpers for the black-box tests: run the real program in a temporary data folder."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("KORVANE_BIN", "")
LOOPBACK_BIN = os.environ.get("KORVANE_LOOPBACK_BIN", "")
SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")
INSTALL_ROOT = os.path.join("godot", "app_userdata", "Korvane")


# What the kernel answers a process that lacks the right to a namespace or a mount: a container
# or a machine that allows neither, by its design. Any other failure of such a probe (a program
# missing, an unexpected error) is the test's failure, not a reason to skip it.
REFUSALS = ("Operation not permitted", "Permission denied", "permission denied")


def machine_refusal(what, why):
    """The exception to raise when a probe of `what` (say "a mount namespace") failed with `why`:
    a skip that says so where the machine refuses it by design, else a failure."""
    if any(refusal in why for refusal in REFUSALS):
        return unittest.SkipTest("this machine does not allow %s, by its design: %s"
                                 % (what, why))
    return AssertionError("cannot make %s: %s" % (what, why))


def not_run_through_ctest(names):
    """The failure of a test started without the settings that ctest gives it."""
    return AssertionError("%s unset: run the black-box tests through ctest "
                          "(ctest --test-dir BUILD -R e2e)" % names)


def describe_hang(pid):
    """The process tree under `pid` and each thread's stack (through gdb, when it is there)."""
    lines = []
    tree = subprocess.run(["ps", "-e", "--forest", "-o", "pid,ppid,stat,etimes,args"],
                          capture_output=True, text=True).stdout
    lines.append(tree[-4000:])
    if shutil.which("gdb"):
        stacks = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                                capture_output=True, text=True, timeout=120)
        lines.append(stacks.stdout[-8000:])
    return "\n".join(lines)


def read_line_within(stream, seconds):
    """The next line of a child's output pipe, or None when none comes within `seconds`; "" when
    the child closed it."""
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else None


def quoted(path):
    """The quoted form the program prints for a path (plain ASCII paths only)."""
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


class ProgramTest(unittest.TestCase):
    """Each test gets a temporary folder with a data directory (XDG_DATA_HOME) inside it."""

    def setUp(self):
        if not BIN:
            raise not_run_through_ctest("KORVANE_BIN")
        self.tmp = tempfile.mkdtemp(prefix="korvane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data)
        self.root = os.path.join(self.data, INSTALL_ROOT)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_DATA_HOME": self.data,
        }

    def run_program(self, args, program=None, argv0=None, env=None, timeout=60, cwd=None):
        program = program or BIN
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        full_env = {k: v for k, v in full_env.items() if v is not None}
        process = subprocess.Popen(
            [argv0 if argv0 is not None else program] + list(args), executable=program,
            env=full_env, cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # Say where it hangs before it is killed: every thread's stack, and the processes
            # that still hold its output open.
            report = describe_hang(process.pid)
            process.kill()
            out, err = process.communicate()
            self.fail("%s did not end within %d s\nstdout: %r\nstderr: %r\n%s"
                      % (args, timeout, out[-2000:], err[-2000:], report))
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def assert_raised_at(self, stderr, source_file):
        """A fatal stop ends with its place in the program's source, relative to the repository
        whatever folder the program was built in."""
        last_line = stderr.decode().rstrip("\n").rsplit("\n", 1)[-1]
        self.assertRegex(last_line, r"^\(raised at %s:[0-9]+\)$" % re.escape(source_file))

    def path_lines(self, application_path):
        updater = os.path.join(self.root, "korvane-updater")
        return "Application path: %s\nUpdater path: %s\n" % (quoted(application_path), quoted(updater))

    def install_copy(self, program=None):
        """Places a copy of the program at the installed updater's path."""
        target = os.path.join(self.root, "korvane-updater")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(program or BIN, target)
        return target


def read_terminal_to_end(test, process, leader, seconds):
    """Reads what `process` shows on the terminal whose leader side is `leader` until the
    process ends, failing `test` when it has not ended within `seconds`; closes `leader`. Gives
    the bytes the terminal showed and the process's standard output."""
    shown = b""
    deadline = time.monotonic() + seconds
    while True:
        ready, _, _ = select.select([leader], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            report = describe_hang(process.pid)
            process.kill()
            process.communicate()
            os.close(leader)
            test.fail("the updater did not end within %d s; its terminal showed %r\n%s"
                      % (seconds, shown[-2000:], report))
        try:
            data = os.read(leader, 4096)
        except OSError:  # the terminal's other side is closed: the program has ended
            break
        if not data:
            break
        shown += data
    out, _ = process.communicate(timeout=60)
    os.close(leader)
    return shown, out


def wait_with_peak_memory(test, process, seconds):
    """Waits for `process` to end, failing `test` when it has not within `seconds`; sets its
    return code and gives its peak memory in bytes (wait4 rather than Popen.wait, for the peak
    it reports with the exit status)."""
    deadline = time.monotonic() + seconds
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            report = describe_hang(process.pid)
            process.kill()
            process.wait()
            test.fail("the updater did not end within %d s\n%s" % (seconds, report))
        time.sleep(0.05)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss * 1024


PROXY_START_SECONDS = 30


class FlakyProxy:
    """tests/support/flaky_proxy.py in front of the server on 127.0.0.1:`target`, listening on
    `port` (by default one of its own)."""

    def __init__(self, test, target, cut_after, reset=False, port=0):
        self.log = os.path.join(test.tmp, "proxy-%d.jsonl" % len(os.listdir(test.tmp)))
        words = [sys.executable, os.path.join(SUPPORT_DIR, "flaky_proxy.py"),
                 "--target", "127.0.0.1:%d" % target, "--cut-after", str(cut_after),
                 "--port", str(port), "--log", self.log]
        self.process = subprocess.Popen(words + (["--reset"] if reset else []),
                                        stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        line = read_line_within(self.process.stdout, PROXY_START_SECONDS)
        if not line:
            test.fail("the flaky proxy did not start within %d s" % PROXY_START_SECONDS)
        self.port = int(line)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def connections(self, count):
        """The first `count` connections to end, each as it logged it (bytes each way, cut or
        not); it logs a connection just after its end, so this waits for them, for half a minute
        at most (then gives those logged)."""
        deadline = time.monotonic() + 30
        while True:
            logged = []
            if os.path.exists(self.log):
                with open(self.log) as f:
                    logged = [json.loads(line) for line in f if line.strip()]
            if len(logged) >= count or time.monotonic() > deadline:
                return logged
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
