"""Black-box runs of the whole update: the loopback build of the program against a real HTTP
server on 127.0.0.1:27810 (the release service and the package host), in a temporary data
folder, with fake zenity and kdialog programs that record how they were called."""

import json
import os
import signal
import stat
import subprocess
import sys
import time

from support import (INSTALL_ROOT, LOOPBACK_BIN, SUPPORT_DIR, ProgramTest, describe_hang,
                     machine_refusal, not_run_through_ctest, read_line_within)

sys.path.insert(0, SUPPORT_DIR)
import port_holder  # noqa: E402 - tests/support

# The port that the loopback build talks to; each test has it to itself in a network namespace
# of its own (tests/support/isolate.py).
PORT = int(os.environ.get("KORVANE_LOOPBACK_PORT", "27810"))
SERVER_START_SECONDS = 30
SERVER_STOP_SECONDS = 10
ORIGIN = "http://127.0.0.1:%d" % PORT
RELEASE_PATH = "/v1/client/latestVersions/release"
# How long the loopback build waits for another run working on the same installation.
WAIT_SECONDS = int(os.environ.get("KORVANE_LOOPBACK_WAIT_SECONDS", "20"))
# A client that keeps running as a game does (tests/fake_client.cpp).
FAKE_CLIENT = os.environ.get("KORVANE_FAKE_CLIENT", "")

# The system calls of a process asleep for a time (x86-64 numbers, as /proc/PID/syscall names
# them): nanosleep and clock_nanosleep.
SLEEPING_CALLS = ("35", "230")

FAKE_DIALOG = """#!/bin/sh
for a in "$@"; do printf '%s\\0' "$a"; done > "{record}.part"
mv "{record}.part" "{record}"
exit {status}
"""


# Runs the rest of its words with FOLDER (its first word) mounted read-only, in a mount
# namespace of its own: root passes every permission bit, a read-only mount stops it too.
READ_ONLY_SCRIPT = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && '
                    'exec "$@"')


class UpdateRunTest(ProgramTest):
    """A served site, fake dialog programs on PATH and a client that logs its starts."""

    def setUp(self):
        super().setUp()
        if not LOOPBACK_BIN:
            raise not_run_through_ctest("KORVANE_LOOPBACK_BIN")
        self.site = os.path.join(self.tmp, "site")
        os.makedirs(self.site)
        self.request_log_path = os.path.join(self.tmp, "requests.jsonl")
        self.answer_log_path = os.path.join(self.tmp, "answers.jsonl")
        self.routes_file = os.path.join(self.tmp, "routes.json")
        self.set_routes({})
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.client_log = os.path.join(self.tmp, "client.log")
        self.env.update({
            "PATH": self.bin + ":/usr/bin:/bin",
            "DISPLAY": ":97",  # the fake dialogs need one; no window can open there
            "KORVANE_CLIENT_LOG": self.client_log,
            "SDL_VIDEODRIVER": "x11",
        })
        self.server = None

    def tearDown(self):
        self.stop_server()
        super().tearDown()

    # --- the server -------------------------------------------------------------------------

    def start_server(self):
        self.server_errors = os.path.join(self.tmp, "server.stderr")
        with open(self.server_errors, "w") as errors:
            self.server = subprocess.Popen(
                [sys.executable, os.path.join(SUPPORT_DIR, "http_server.py"), "--port", str(PORT),
                 "--root", self.site, "--log", self.request_log_path,
                 "--answers", self.answer_log_path, "--routes", self.routes_file],
                stdout=subprocess.PIPE, stderr=errors, text=True)
        # The server prints its port once it listens.
        line = read_line_within(self.server.stdout, SERVER_START_SECONDS)
        if line is None or line.strip() != str(PORT):
            said = ("nothing within %d s" % SERVER_START_SECONDS if line is None
                    else "%r" % line)
            self.stop_server(show_errors=False)
            holder = "" if port_holder.can_listen(PORT) else "\n" + port_holder.describe(PORT)
            self.fail("the test server did not start on 127.0.0.1:%d (its first line: %s)%s\n"
                      "its standard error:\n%s" % (PORT, said, holder, self.server_output()))

    def stop_server(self, show_errors=True):
        """Stops the server, and shows what it wrote on its standard error (a failing request's
        traceback, say) with the test's own output."""
        if not self.server:
            return
        self.server.terminate()
        try:
            self.server.wait(timeout=SERVER_STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stdout.close()
        self.server = None
        errors = self.server_output()
        if errors and show_errors:
            sys.stderr.write("-- the test server's standard error:\n%s\n" % errors)

    def server_output(self):
        with open(self.server_errors, errors="replace") as f:
            return f.read()

    def set_routes(self, routes):
        with open(self.routes_file, "w") as f:
            json.dump(routes, f)

    def request_log(self):
        """The requests the server got, in order, each as it logged it (path, headers...)."""
        if not os.path.exists(self.request_log_path):
            return []
        with open(self.request_log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self):
        return [entry["path"] for entry in self.request_log()]

    def answers(self, path=None):
        """The answers the server sent (for `path` only, when given), in the order they ended,
        each as it logged it: the request's range, the status, the Content-Range, the body bytes
        sent."""
        if not os.path.exists(self.answer_log_path):
            return []
        with open(self.answer_log_path) as f:
            answers = [json.loads(line) for line in f if line.strip()]
        return [answer for answer in answers if path is None or answer["path"] == path]

    def wait_for_request(self, path, process, seconds=60):
        """Waits until a request for `path` has reached the server; fails when `process` (the
        run that should send it) ends first, or when none comes within `seconds`."""
        deadline = time.monotonic() + seconds
        while path not in self.requests():
            if process.poll() is not None:
                self.fail("the run ended (status %d) before it asked for %s; requests: %s"
                          % (process.returncode, path, self.requests()))
            if time.monotonic() > deadline:
                self.fail("no request for %s within %d s; requests: %s\n%s"
                          % (path, seconds, self.requests(), describe_hang(process.pid)))
            time.sleep(0.01)

    def wait_for_text(self, file_name, text, process, seconds=60):
        """Waits until the file that `process` writes to holds `text` (bytes); fails when the
        process ends first, or when the text does not come within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            with open(file_name, "rb") as f:
                written = f.read()
            if text in written:
                return
            if process.poll() is not None:
                self.fail("the run ended (status %d) without writing %r: %r"
                          % (process.returncode, text, written))
            if time.monotonic() > deadline:
                self.fail("no %r within %d s: %r\n%s"
                          % (text, seconds, written, describe_hang(process.pid)))
            time.sleep(0.01)

    def publish(self, *builds, missing=(), filler_mb=0, client=None):
        """Serves a sample package per (tag, created_at) and the release answer listing them;
        `filler_mb` makes each package larger by about that much; `client` is a program to
        carry as the client executable instead of the script."""
        args = ["%s:%s" % build for build in builds]
        if filler_mb:
            args += ["--filler-mb", str(filler_mb)]
        if client:
            args += ["--client", client]
        subprocess.run([sys.executable, os.path.join(SUPPORT_DIR, "sample_build.py"), "site",
                        self.site] + args, check=True)
        for tag in missing:
            os.remove(self.package_file(tag))

    def publish_games(self, *builds, reversed_tags=()):
        """Serves game-shaped builds (tag, created_at, seed: see sample_build.py game-site),
        whose unchanged entries a later build can reuse, and the release answer listing them."""
        args = ["%s:%s:%d" % build for build in builds]
        if reversed_tags:
            args += ["--reversed"] + list(reversed_tags)
        subprocess.run([sys.executable, os.path.join(SUPPORT_DIR, "sample_build.py"),
                        "game-site", self.site] + args, check=True)

    def package_file(self, tag):
        return os.path.join(self.site, tag, "korvane-linux.zip")

    def make_package(self, path, tag):
        subprocess.run([sys.executable, os.path.join(SUPPORT_DIR, "sample_build.py"), "package",
                        path, tag], check=True)

    # --- dialogs ----------------------------------------------------------------------------

    def install_dialog(self, name, status=0):
        program = os.path.join(self.bin, name)
        with open(program, "w") as f:
            f.write(FAKE_DIALOG.format(record=os.path.join(self.tmp, name + ".args"),
                                       status=status))
        os.chmod(program, 0o755)

    def forget_dialog(self, name="zenity"):
        """So that a subtest sees only the dialog of its own run."""
        args = os.path.join(self.tmp, name + ".args")
        if os.path.exists(args):
            os.remove(args)

    def dialog_args(self, name):
        path = os.path.join(self.tmp, name + ".args")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode().split("\0")[:-1]

    def assert_zenity_text(self, text):
        args = self.dialog_args("zenity")
        self.assertIsNotNone(args, "no dialog was shown")
        self.assertEqual(args, ["--width=400", "--error", "--title", "Korvane Updater",
                                "--text", text])

    # --- the program ------------------------------------------------------------------------

    def run_updater(self, args=(), env=None, timeout=60):
        return self.run_program(list(args), program=LOOPBACK_BIN,
                                argv0=os.path.join(self.root, "korvane-updater"), env=env,
                                timeout=timeout)

    def run_updater_read_only(self, folder):
        """A default run with `folder` mounted read-only; skips the test where the machine cannot
        mount one."""
        probe = subprocess.run(["unshare", "--mount", "sh", "-c", READ_ONLY_SCRIPT, "sh", folder,
                                "touch", os.path.join(folder, "probe")],
                               capture_output=True, text=True)
        if "Read-only file system" not in probe.stderr:
            raise machine_refusal("a read-only mount", probe.stderr.strip())
        # The updater runs under its installed name, as in the other tests.
        return subprocess.run(
            ["unshare", "--mount", "sh", "-c", READ_ONLY_SCRIPT, "sh", folder,
             "bash", "-c", 'exec -a "$0" "$1"', os.path.join(self.root, "korvane-updater"),
             LOOPBACK_BIN],
            env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=60)

    def start_updater(self, args=(), **popen_options):
        """Starts the installed updater's run without waiting for it; `popen_options` say where
        its output goes."""
        return subprocess.Popen([os.path.join(self.root, "korvane-updater")] + list(args),
                                executable=LOOPBACK_BIN, env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, **popen_options)

    def record_path(self):
        return os.path.join(self.root, "update_info")

    def read_record(self):
        with open(self.record_path(), "rb") as f:
            return f.read().decode()

    def write_record(self, text):
        os.makedirs(self.root, exist_ok=True)
        with open(self.record_path(), "w") as f:
            f.write(text)

    def client_starts(self, seconds=60):
        """The client's starts ("TAG N" each, in order) once every client that the runs started
        has logged its start. A client logs first thing, so a client that has ended has logged;
        one that still runs may not have yet, unless it is seen asleep (a game that stays, as
        tests/fake_client.cpp does once it has logged, or a program of the test's own). Fails
        when a client is still on its way after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            starting = self.starting_clients()
            if not starting:
                break
            if time.monotonic() > deadline:
                self.fail("clients still starting after %d s: %s" % (seconds, starting))
            time.sleep(0.01)
        if not os.path.exists(self.client_log):
            return []
        with open(self.client_log) as f:
            return f.read().split("\n")[:-1]

    def starting_clients(self):
        """The processes that run a program of the installed client folder (the script through
        its shell) and are not asleep, with their words."""
        folder = self.client_path() + os.sep
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    words = f.read().split(b"\0")
                with open("/proc/%s/syscall" % entry) as f:
                    call = f.read().split()
            except OSError:  # gone meanwhile
                continue
            # A zombie has no words: it has ended, so it has logged.
            if not any(word.decode(errors="replace").startswith(folder) for word in words[:2]):
                continue
            if call and call[0] in SLEEPING_CALLS:
                continue
            found.append((int(entry), [word.decode(errors="replace") for word in words if word]))
        return found

    def running_clients(self):
        """The processes that run the installed client executable now."""
        program = os.stat(self.client_path("korvane"))
        found = []
        for entry in os.listdir("/proc"):
            try:
                runs = os.stat("/proc/%s/exe" % entry)
            except (OSError, ValueError):
                continue
            if (runs.st_dev, runs.st_ino) == (program.st_dev, program.st_ino):
                found.append(int(entry))
        return found

    def end_clients(self):
        """Ends the clients that still run the installed client executable."""
        if not os.path.exists(self.client_path("korvane")):
            return
        for pid in self.running_clients():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def client_path(self, *parts):
        return os.path.join(self.root, "client", *parts)

    def mode_of(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def default_update_lines(self):
        """Standard output of a default run that installs a newer build and starts it."""
        return ['Path: "%s"' % self.record_path(), "Running default install...",
                "Running remote install...", "Running local install..."] + self.launch_lines()

    def launch_lines(self):
        lines = ["Launching client..."]
        for name in ("korvane", "bin/korvane-updater", "bin/korvane_setup", "bin/korvane_oauth"):
            lines.append('chmod "%s"' % self.client_path(name))
        return lines

    def output_lines(self, result):
        """A finished run's standard output after the two path lines, without the client's own
        line."""
        return self.stdout_lines(result.stdout)

    def stdout_lines(self, stdout):
        """The same for the bytes of a standard output read by the test itself."""
        lines = stdout.decode().split("\n")[2:-1]
        return [line for line in lines if not line.startswith("Korvane client ")]
