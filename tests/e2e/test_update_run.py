"""The three install modes of the real program, end to end, and how each failure reaches the
player."""

import os
import pty
import select
import shutil
import signal
import subprocess
import time

from support import LOOPBACK_BIN, describe_hang, read_line_within
from update_support import FAKE_CLIENT, ORIGIN, RELEASE_PATH, WAIT_SECONDS, UpdateRunTest

NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")


class DefaultRun(UpdateRunTest):
    def test_no_record_installs_the_newest_build_by_creation_time(self):
        # Listed first is the older build: the newest is chosen by time, not by position.
        self.publish(OLDER, NEWEST)
        self.install_dialog("zenity")
        self.start_server()

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), self.default_update_lines())
        self.assertEqual(self.requests(), [RELEASE_PATH, "/2021.06.01/korvane-linux.zip"])
        with open(self.package_file("2021.06.01"), "rb") as served, \
                open(os.path.join(self.root, "updates", "korvane-2021.06.01.zip"), "rb") as kept:
            self.assertEqual(kept.read(), served.read())
        with open(self.client_path("data", "version.txt")) as f:
            self.assertEqual(f.read(), "2021.06.01\n")
        for name in ("korvane", "bin/korvane-updater", "bin/korvane_setup", "bin/korvane_oauth"):
            self.assertEqual(self.mode_of(self.client_path(name)), 0o744, name)
        self.assertEqual(self.mode_of(self.client_path("data", "version.txt")) & 0o111, 0)
        self.assertEqual(self.read_record(),
                         '[active]\ntag="release.2021.06.01"\n\n'
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])
        self.assertIsNone(self.dialog_args("zenity"))

    def test_active_newest_release_build_only_starts_the_client(self):
        self.publish(OLDER, NEWEST)
        self.start_server()
        installed = self.run_updater()
        self.assertEqual(installed.returncode, 0, installed.stderr)  # installs
        os.remove(self.client_log)
        record_before = self.read_record()
        mtime_before = os.stat(self.record_path()).st_mtime_ns

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install..."] + self.launch_lines())
        self.assertEqual(self.requests()[2:], [RELEASE_PATH])  # no package request
        self.assertEqual(self.read_record(), record_before)
        self.assertEqual(os.stat(self.record_path()).st_mtime_ns, mtime_before)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_read_only_install_that_is_up_to_date_still_starts(self):
        self.publish(NEWEST)
        self.install_dialog("zenity")
        self.start_server()
        self.assertEqual(self.run_updater().returncode, 0)
        os.remove(self.client_log)
        # The install root, mounted read-only in a mount namespace of the run's own.
        result = self.run_updater_read_only(self.root)

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running default install..."] + self.launch_lines())
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])

    def test_active_debug_build_is_kept_whatever_the_newest_tag(self):
        self.publish(NEWEST)
        self.make_package(os.path.join(self.tmp, "debug.zip"), "d7")
        self.start_server()
        self.assertEqual(self.run_updater(["-l", "debug", "d7",
                                           os.path.join(self.tmp, "debug.zip")]).returncode, 0)
        os.remove(self.client_log)

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.requests(), [RELEASE_PATH])
        self.assertEqual(self.client_starts(), ["d7 0"])

    def test_active_debug_build_with_failing_service_shows_the_failure(self):
        self.write_record('[active]\ntag="debug.d7"\n')
        self.set_routes({RELEASE_PATH: {"status": 404, "body": '{"error": "not found"}'}})
        self.install_dialog("zenity", status=1)
        self.start_server()

        result = self.run_updater()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("HTTP error:\nNo data key in response JSON.")
        self.assertEqual(self.client_starts(), [])

    def test_service_that_cannot_be_reached(self):
        self.install_dialog("zenity")
        result = self.run_updater()  # no server on the port
        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.dialog_args("zenity")[5]
        self.assertTrue(text.startswith(
            "HTTP error:\nGET request failed to %s%s:\nfailed to connect to the server"
            % (ORIGIN, RELEASE_PATH)), text)


class TwoRunsAtOnce(UpdateRunTest):
    def test_second_run_waits_in_the_open_and_leaves_the_game_the_first_started(self):
        # The package comes slowly, so that the second run starts while the first downloads; the
        # client is a program that stays, as a game does.
        self.publish(NEWEST, client=FAKE_CLIENT)
        self.env["KORVANE_CLIENT_SECONDS"] = "60"
        # Standard error is compared whole: without the leak checker's list of the suppressions
        # it used (sanitizer builds).
        self.env["LSAN_OPTIONS"] = "print_suppressions=0"
        self.addCleanup(self.end_clients)
        package = self.package_file("2021.06.01")
        self.set_routes({"/2021.06.01/korvane-linux.zip": {
            "body_file": package, "chunks": [256] * 6, "pause": 0.25}})
        self.install_dialog("zenity")
        self.start_server()
        first = self.start_updater(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(continue_process, first.pid)
        # The second starts once the first downloads (the package's request has reached the
        # server: the first holds the installation by then), and the first is held still until
        # the second has said that it waits, so that the second cannot find the installation
        # free whatever the machine's pace.
        self.wait_for_request("/2021.06.01/korvane-linux.zip", first)
        os.kill(first.pid, signal.SIGSTOP)
        second_errors = os.path.join(self.tmp, "second.stderr")
        with open(second_errors, "wb") as errors:
            second = self.start_updater(stdout=subprocess.PIPE, stderr=errors)
        self.wait_for_text(second_errors, b"Waiting for another run", second)
        continue_process(first.pid)
        runs = [first, second]
        outputs = [first.communicate(timeout=60)]
        second_out, _ = second.communicate(timeout=60)
        with open(second_errors, "rb") as errors:
            outputs.append((second_out, errors.read()))

        for run, (out, err) in zip(runs, outputs):
            self.assertEqual(run.returncode, 0, err)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(sorted(self.requests()),
                         sorted([RELEASE_PATH, RELEASE_PATH, "/2021.06.01/korvane-linux.zip"]))
        self.assertEqual(self.read_record(),
                         '[active]\ntag="release.2021.06.01"\n\n'
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
        # One game: the second found the build installed and its client just started.
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])
        clients = self.running_clients()
        self.assertEqual(len(clients), 1)
        self.assertEqual(outputs[0][1].decode(), "")
        self.assertEqual(outputs[1][1].decode().split("\n"), [
            'Waiting for another run to finish working on this installation: process %d '
            '("korvane-updater"), at most %s.' % (runs[0].pid, self.wait_limit_text()),
            "The client that the other run started is still running (process %d): not starting "
            "a second one." % clients[0],
            ""])
        self.assertEqual(self.stdout_lines(outputs[1][0]), [
            'Path: "%s"' % self.record_path(), "Running default install..."])

    def test_two_starts_close_together_start_one_game(self):
        # Two starts of an up-to-date install, as a double click makes them: the gap between
        # them is the case itself (not a wait standing in for something), from none to 400 ms,
        # and then the second once the first has finished. Whichever takes the installation
        # second finds the game that the other started, running a program of its own.
        self.publish(NEWEST, client=FAKE_CLIENT)
        self.env["KORVANE_CLIENT_SECONDS"] = "60"
        # Standard error is read line by line: without the leak checker's list of the
        # suppressions it used (sanitizer builds).
        self.env["LSAN_OPTIONS"] = "print_suppressions=0"
        self.addCleanup(self.end_clients)
        self.install_dialog("zenity")
        self.start_server()
        installed = self.run_updater()
        self.assertEqual(installed.returncode, 0, installed.stderr)

        for gap in (0, 0.05, 0.1, 0.2, 0.4, None):
            with self.subTest(gap="after the first finished" if gap is None else gap):
                self.end_clients_and_wait()
                os.remove(self.client_log)
                first = self.start_updater(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                outputs = []
                if gap is None:
                    outputs.append(first.communicate(timeout=60))
                else:
                    time.sleep(gap)
                second = self.start_updater(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if gap is not None:
                    outputs.append(first.communicate(timeout=60))
                outputs.append(second.communicate(timeout=60))

                for run, (_, err) in zip((first, second), outputs):
                    self.assertEqual(run.returncode, 0, err)
                self.assertIsNone(self.dialog_args("zenity"))
                self.assertEqual(self.client_starts(), ["2021.06.01 0"])
                clients = self.running_clients()
                self.assertEqual(len(clients), 1)
                line = ("The client that the other run started is still running (process %d): "
                        "not starting a second one." % clients[0])
                said = [index for index, (_, err) in enumerate(outputs)
                        if line in err.decode().split("\n")]
                self.assertEqual(len(said), 1, outputs)
                if gap is None:
                    self.assertEqual(said, [1])
                left, started = outputs[said[0]], outputs[1 - said[0]]
                self.assertEqual(self.stdout_lines(left[0]), [
                    'Path: "%s"' % self.record_path(), "Running default install..."])
                self.assertEqual(self.stdout_lines(started[0]), [
                    'Path: "%s"' % self.record_path(), "Running default install..."]
                    + self.launch_lines())

        # A game that no longer runs is no game: the next start starts one.
        self.end_clients_and_wait()
        os.remove(self.client_log)
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"still running", result.stderr)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])
        self.assertEqual(len(self.running_clients()), 1)

    def end_clients_and_wait(self, seconds=30):
        """Ends the running clients and waits until the process table no longer shows them."""
        self.end_clients()
        deadline = time.monotonic() + seconds
        while self.running_clients():
            if time.monotonic() > deadline:
                self.fail("clients still running %d s after they were killed: %s"
                          % (seconds, self.running_clients()))
            time.sleep(0.01)

    def test_a_run_held_by_a_stopped_run_says_so_at_once_and_gives_up_naming_it(self):
        # A first run stopped while it holds the installation (Ctrl-Z in a terminal).
        self.publish(NEWEST)
        self.set_routes({"/2021.06.01/korvane-linux.zip": {
            "body_file": self.package_file("2021.06.01"), "chunks": [256] * 6, "pause": 0.25}})
        self.install_dialog("zenity")
        self.start_server()
        first = self.start_updater(stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        self.addCleanup(first.stdout.close)
        # It holds the installation before it says what it installs; stopped as it downloads.
        while True:
            line = read_line_within(first.stdout, 60)
            self.assertTrue(line, "the first run ended or said nothing")
            if line.startswith(b"Running remote install..."):
                break
        os.kill(first.pid, signal.SIGSTOP)

        # The second run, on a terminal: no window (the display is not there), so the terminal
        # shows its line.
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        second = self.start_updater(stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        wait_line = ('Waiting for another run to finish working on this installation: process %d '
                     '("korvane-updater"), at most %s.' % (first.pid, self.wait_limit_text()))
        shown = self.read_terminal(leader, second, until=wait_line)
        # Said while it waits: the run has not given up yet.
        self.assertIsNone(second.poll())
        self.assertIsNone(self.dialog_args("zenity"))
        shown += self.read_terminal(leader, second)
        out, _ = second.communicate(timeout=60)

        self.assertEqual(second.returncode, 0, shown)
        self.assertIn("\rWaiting for another run (process %d) to finish: at most 0:" % first.pid,
                      shown)
        # (The dialog's text is markup: its quotes are escaped.)
        self.assert_zenity_text(
            "Another run is still working on this installation:\nProcess %d "
            "(&quot;korvane-updater&quot;) did not finish within %s. End it, or start the game "
            "again once it has finished." % (first.pid, self.wait_limit_text()))
        self.assertEqual(self.stdout_lines(out), [])
        self.assertEqual(self.requests().count(RELEASE_PATH), 1, "the second run asked too")

    def test_the_lock_is_a_file_of_the_installation_and_goes_with_the_run(self):
        self.publish(NEWEST)
        self.set_routes({"/2021.06.01/korvane-linux.zip": {
            "body_file": self.package_file("2021.06.01"), "chunks": [256] * 6, "pause": 0.25}})
        self.start_server()
        first = self.start_updater(stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        self.addCleanup(first.stdout.close)
        while True:
            line = read_line_within(first.stdout, 60)
            self.assertTrue(line, "the first run ended or said nothing")
            if line.startswith(b"Running remote install..."):
                break
        os.kill(first.pid, signal.SIGSTOP)

        # Held on the installation's own file, not on the data folder that other programs share.
        lock = os.path.join(self.root, "korvane-updater.lock")
        self.assertTrue(os.path.isfile(lock) and not os.path.islink(lock))
        self.assertEqual(self.flock_holders(lock), [first.pid])
        self.assertEqual(self.flock_holders(self.data), [])

        os.kill(first.pid, signal.SIGCONT)
        self.assertEqual(first.wait(timeout=60), 0)
        self.assertEqual(self.client_starts(), ["2021.06.01 0"])
        self.assertEqual(sorted(os.listdir(self.root)), ["client", "update_info", "updates"])

    @staticmethod
    def flock_holders(path):
        """The processes that hold a flock() on the file at `path`, from the system's table."""
        inode = os.stat(path).st_ino
        holders = []
        with open("/proc/locks") as table:
            for line in table:
                words = line.split()
                if len(words) > 5 and words[1] == "FLOCK" and words[2] != "->" \
                        and int(words[5].rsplit(":", 1)[1]) == inode:
                    holders.append(int(words[4]))
        return holders

    def wait_limit_text(self):
        if WAIT_SECONDS % 60 == 0:
            return "%d minute%s" % (WAIT_SECONDS // 60, "" if WAIT_SECONDS == 60 else "s")
        return "%d second%s" % (WAIT_SECONDS, "" if WAIT_SECONDS == 1 else "s")

    def read_terminal(self, leader, process, until=None):
        """What the program writes to its terminal, up to the text `until` or to its end."""
        shown = ""
        deadline = time.monotonic() + WAIT_SECONDS + 60
        while until is None or until not in shown:
            ready, _, _ = select.select([leader], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                self.fail("the run's terminal showed %r, then nothing more\n%s"
                          % (shown[-2000:], describe_hang(process.pid)))
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal's other side is closed: the program has ended
                data = b""
            if not data:
                self.assertIsNone(until, "the run ended without saying %r: %r" % (until, shown))
                return shown
            shown += data.decode()
        return shown


class RemoteInstall(UpdateRunTest):
    def test_installs_the_named_build_from_the_url_with_its_history_entry(self):
        self.publish(NEWEST)
        self.start_server()
        url = ORIGIN + "/2021.06.01/korvane-linux.zip"
        shutil.rmtree(self.root, ignore_errors=True)  # the updates folder is created with parents

        result = self.run_updater(["--remote", "debug", "2021.06.01", "2021-06-01T10:00:00.5Z", url])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(),
            "Running remote install...",
            "Running local install...",
        ] + self.launch_lines())
        self.assertEqual(self.requests(), ["/2021.06.01/korvane-linux.zip"])
        self.assertEqual(self.read_record(),
                         '[active]\ntag="debug.2021.06.01"\n\n'
                         '[debug.2021.06.01]\ncreated_at="2021-06-01T10:00:00.500+00:00"\n')
        self.assertTrue(os.path.exists(os.path.join(self.root, "updates", "korvane-2021.06.01.zip")))

    def test_bad_created_at_fails_before_any_request(self):
        self.install_dialog("zenity")
        self.start_server()
        self.write_record("")
        result = self.run_updater(["-r", "release", "t", "2021-06-01", ORIGIN + "/t/korvane-linux.zip"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text(
            "Failed to parse DateTime from created_at argument:\npremature end of input")
        self.assertEqual(self.requests(), [])
        self.assertEqual(self.read_record(), "")

    def test_tag_that_is_not_a_file_name_fails_before_anything_is_written(self):
        self.install_dialog("zenity")
        self.start_server()
        result = self.run_updater(["-r", "release", "../x", "2021-06-01T10:00:00Z",
                                   ORIGIN + "/x/korvane-linux.zip"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text('Failed to create zip:\nThe tag &quot;../x&quot; cannot name a package file')
        self.assertEqual(self.requests(), [])
        self.assertFalse(os.path.exists(self.root))

    def test_html_error_page_fails_to_unpack_and_leaves_the_install_as_it_was(self):
        self.publish(NEWEST)
        self.install_dialog("zenity")
        self.start_server()
        self.assertEqual(self.run_updater().returncode, 0)
        os.remove(self.client_log)
        record_before = self.read_record()
        self.set_routes({"/broken/korvane-linux.zip": {"status": 404, "body": "<html>404</html>"}})

        result = self.run_updater(["-r", "release", "broken", "2022-01-01T00:00:00Z",
                                   ORIGIN + "/broken/korvane-linux.zip"])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to unzip to client folder:\n"
                                "Invalid Zip archive: Could not find central directory end")
        self.assertEqual(self.client_starts(), [])
        # Refused before anything under client/ changed: the installed build is still whole and
        # still recorded, so the next default run only starts it.
        self.assertEqual(self.read_record(), record_before)

    def test_package_that_fails_half_way_leaves_a_record_that_names_no_build(self):
        import zipfile
        self.publish(NEWEST)
        self.install_dialog("zenity")
        self.start_server()
        self.assertEqual(self.run_updater().returncode, 0)
        os.remove(self.client_log)
        broken = os.path.join(self.site, "broken", "korvane-linux.zip")
        os.makedirs(os.path.dirname(broken))
        with zipfile.ZipFile(broken, "w") as z:
            z.writestr("korvane", "#!/bin/sh\necho half\n")
            z.writestr("data/version.txt", "broken\n")
        with open(broken, "r+b") as f:  # spoil the second entry's data: its checksum fails
            data = f.read()
            at = data.rindex(b"broken\n")
            f.seek(at)
            f.write(b"BROKEN\n")

        result = self.run_updater(["-r", "release", "broken", "2022-01-01T00:00:00Z",
                                   ORIGIN + "/broken/korvane-linux.zip"])

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to unzip to client folder:\nInvalid checksum")
        self.assertEqual(self.client_starts(), [])
        # The client folder holds part of another build now: the record no longer claims the
        # old one, so that the next default run installs a whole build again.
        self.assertEqual(self.read_record(),
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')


class LocalInstall(UpdateRunTest):
    def test_installs_from_a_zip_file_without_history_or_archive_copy(self):
        package = os.path.join(self.tmp, "local build.zip")
        self.make_package(package, "l1")
        result = self.run_updater(["--local", "release", "l1", package])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.output_lines(result), [
            'Path: "%s"' % self.record_path(), "Running local install..."] + self.launch_lines())
        self.assertEqual(self.read_record(), '[active]\ntag="release.l1"\n')
        self.assertFalse(os.path.exists(os.path.join(self.root, "updates")))
        self.assertEqual(self.client_starts(), ["l1 0"])

    def test_relative_zip_path_is_taken_from_the_working_directory(self):
        self.make_package(os.path.join(self.tmp, "rel.zip"), "r1")
        result = self.run_updater(["-l", "release", "r1", "rel.zip"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.client_starts(), ["r1 0"])

    def test_missing_zip_file(self):
        self.install_dialog("zenity")
        result = self.run_updater(["-l", "release", "t", "/tmp/a&b<1>.zip"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to read zip /tmp/a&amp;b&lt;1&gt;.zip:\n"
                                "No such file or directory (os error 2)")
        self.assertFalse(os.path.exists(self.root))

    def test_package_without_the_oauth_program_is_not_started(self):
        import zipfile
        package = os.path.join(self.tmp, "no-oauth.zip")
        with zipfile.ZipFile(package, "w") as z:
            z.writestr("korvane", "#!/bin/sh\necho started >> \"$KORVANE_CLIENT_LOG\"\n")
            z.writestr("bin/korvane-updater", "")
            z.writestr("bin/korvane_setup", "")
        self.install_dialog("zenity")
        result = self.run_updater(["-l", "release", "t", package])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to launch child process:\n"
                                + self.client_path("bin", "korvane_oauth"))
        self.assertEqual(self.output_lines(result)[-1],
                         'chmod "%s"' % self.client_path("bin", "korvane_oauth"))
        self.assertEqual(self.client_starts(), [])


class FailureDialogs(UpdateRunTest):
    def remote_args(self):
        return ["-r", "release", "2021.06.01", NEWEST[1], ORIGIN + "/2021.06.01/korvane-linux.zip"]

    def test_updates_folder_that_cannot_be_created(self):
        self.publish(NEWEST)
        self.start_server()
        self.install_dialog("zenity")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "updates"), "w") as f:
            f.write("a file where the folder should be")
        result = self.run_updater(self.remote_args())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to create zip:\nNot a directory (os error 20)")

    def test_archive_that_cannot_be_written(self):
        import resource
        import signal

        def limit_file_size():
            # Writes past 200 bytes fail with EFBIG instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))

        self.publish(NEWEST)
        self.start_server()
        self.install_dialog("zenity")
        result = subprocess.run(
            [LOOPBACK_BIN] + self.remote_args(), env=self.env, cwd=self.tmp,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60, preexec_fn=limit_file_size)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to write zip:\nFile too large (os error 27)")

    def test_record_that_cannot_be_saved(self):
        package = os.path.join(self.tmp, "p.zip")
        self.make_package(package, "t")
        self.install_dialog("zenity")
        os.makedirs(self.record_path())  # a folder in place of the record file
        result = self.run_updater(["-l", "release", "t", package])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Failed to save update info:\nIs a directory (os error 21)")
        self.assertEqual(self.client_starts(), [])

    def test_bad_record_is_a_config_error(self):
        self.write_record('[beta.r5]\ncreated_at="2021-06-01T10:00:00Z"\n')
        self.install_dialog("zenity")
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_zenity_text("Config error:\nUnrecognized update channel beta")

    def test_kde_desktop_uses_kdialog(self):
        self.install_dialog("zenity")
        self.install_dialog("kdialog")
        result = self.run_updater(["-l", "release", "t", "/nonexistent.zip"],
                                  env={"XDG_CURRENT_DESKTOP": "KDE"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertEqual(self.dialog_args("kdialog"), [
            "--msgbox", "Failed to read zip /nonexistent.zip:\nNo such file or directory (os error 2)",
            "--title", "Korvane Updater", "--icon=dialog-error"])

    def test_no_display_reports_on_standard_error_and_fails(self):
        self.install_dialog("zenity")
        result = self.run_updater(["-l", "release", "t", "/nonexistent.zip"], env={"DISPLAY": None})
        self.assertEqual(result.returncode, 101)
        self.assertIsNone(self.dialog_args("zenity"))
        self.assertTrue(result.stderr.decode().startswith(
            "Failed to show error dialog:\nNoDialogProgram\nOriginal error:\nReadZip(\n"
            '    "/nonexistent.zip",\n'), result.stderr)
        self.assert_raised_at(result.stderr, "src/logic/run/error_dialog.cpp")


def continue_process(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
