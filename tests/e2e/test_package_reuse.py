"""Updates that cost what changed: the real program, updating an installed build to a newer one
whose package shares most entries with the kept package of the installed one, against the test
server, which logs every range it served and the bytes it sent for it. Only the package's end and
what changed come from the server; the kept package of the new build is the server's file byte for
byte; any doubt (ranges ignored, the package replaced meanwhile, a damaged kept entry) ends in the
whole download within the same run."""

import os
import re
import signal
import struct
import subprocess
import sys
import time
import zipfile

from support import SUPPORT_DIR, describe_hang
from update_support import UpdateRunTest

sys.path.insert(0, SUPPORT_DIR)
import sample_build  # noqa: E402 - tests/support

OLD = ("2021.05.20", "2021-05-20T08:15:00Z", 1)
NEW = ("2021.06.01", "2021-06-01T12:00:00+02:00", 2)
NEW_PATH = "/2021.06.01/korvane-linux.zip"
END_RANGE = "bytes=-131072"
RUN_SECONDS = 120
REUSED_LINE = re.compile(
    r"^Fetched ([0-9]+\.[0-9]) MB of the package; ([0-9]+\.[0-9]) MB reused from the kept "
    r"package\.$", re.M)


def data_spans(path, names):
    """Where the data of the entries `names` lies in the zip at `path`: (first, end) pairs."""
    spans = []
    with open(path, "rb") as f, zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if info.filename not in names:
                continue
            f.seek(info.header_offset + 26)
            name_length, extra_length = struct.unpack("<HH", f.read(4))
            first = info.header_offset + 30 + name_length + extra_length
            spans.append((first, first + info.compress_size))
    return spans


def file_etag(path):
    """The ETag the test server gives a file of its root."""
    info = os.stat(path)
    return '"%x-%x"' % (info.st_size, info.st_mtime_ns)


def served_span(answer):
    first, last = answer["content_range"].split(" ")[1].split("/")[0].split("-")
    return int(first), int(last) + 1


class PackageReuseTest(UpdateRunTest):
    def setUp(self):
        super().setUp()
        self.install_dialog("zenity")

    def install_old(self):
        self.publish_games(OLD)
        self.start_server()
        result = self.run_updater(timeout=RUN_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.client_starts(), ["2021.05.20 0"])
        self.assertEqual(self.answers(NEW_PATH), [])

    def kept(self, tag, suffix=""):
        return os.path.join(self.root, "updates", "korvane-%s.zip%s" % (tag, suffix))

    def assert_new_build_installed(self, result, starts=("2021.05.20 0", "2021.06.01 0")):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"), self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), self.default_update_lines())
        with open(self.package_file(NEW[0]), "rb") as served, \
                open(self.kept(NEW[0]), "rb") as kept:
            self.assertTrue(kept.read() == served.read(), "the kept package is not the server's")
        self.assertEqual(self.client_starts(), list(starts))
        with open(self.client_path("data", "version.txt")) as f:
            self.assertEqual(f.read(), NEW[0] + "\n")

    def settled_answers(self, path, seconds=30):
        """The answers for `path` once every request for it has been answered (an answer to a
        run that was killed ends when the server finds the connection gone)."""
        deadline = time.monotonic() + seconds
        while True:
            answers = self.answers(path)
            asked = [entry for entry in self.request_log() if entry["path"] == path]
            if len(answers) == len(asked):
                return answers
            if time.monotonic() > deadline:
                self.fail("%d requests for %s, %d answered after %d s"
                          % (len(asked), path, len(answers), seconds))
            time.sleep(0.02)

    def unchanged_spans(self):
        return data_spans(self.package_file(NEW[0]), sample_build.GAME_UNCHANGED)

    def test_an_update_fetches_only_the_end_and_what_changed(self):
        self.install_old()
        self.publish_games(OLD, NEW)

        result = self.run_updater(timeout=RUN_SECONDS)

        self.assert_new_build_installed(result)
        answers = self.answers(NEW_PATH)
        self.assertEqual((answers[0]["range"], answers[0]["status"], answers[0]["if_range"]),
                         (END_RANGE, 206, None))
        size = os.path.getsize(self.package_file(NEW[0]))
        # The engine's data is copied, never fetched (the package's end, fetched first, holds
        # what it holds). Smaller unchanged files may come with the bytes around them, when the
        # request they save costs more than their bytes: on this fast link it does.
        (engine_first, engine_end), = data_spans(self.package_file(NEW[0]), ["engine.so"])
        for answer in answers[1:]:
            self.assertEqual(answer["status"], 206, answer)
            self.assertEqual(answer["if_range"], file_etag(self.package_file(NEW[0])), answer)
            first, end = served_span(answer)
            self.assertEqual(answer["sent"], end - first)
            self.assertFalse(first < min(engine_end, size - 131072) and engine_first < end,
                             "the engine's data was served in %s" % answer["content_range"])
        sent = sum(answer["sent"] for answer in answers)
        engine = engine_end - engine_first
        self.assertLessEqual(sent, size - engine + 131072)
        said = REUSED_LINE.search(result.stderr.decode())
        self.assertIsNotNone(said, result.stderr)
        self.assertEqual(said.group(1), "%.1f" % (sent / 1e6))
        self.assertGreaterEqual(float(said.group(2)), engine / 1e6 - 0.05)
        self.assertLessEqual(float(said.group(2)),
                             sum(end - first for first, end in self.unchanged_spans()) / 1e6)

    def test_a_server_that_ignores_ranges_costs_one_small_request_then_the_whole_download(self):
        self.install_old()
        self.publish_games(OLD, NEW)
        # The package as a server that knows no ranges serves it, a piece at a time.
        self.set_routes({NEW_PATH: {"body_file": self.package_file(NEW[0]), "etag": '"v1"',
                                    "headers": {"Content-Type": "application/zip"},
                                    "chunks": [65536] * 200}})

        result = self.run_updater(timeout=RUN_SECONDS)

        self.assert_new_build_installed(result)
        size = os.path.getsize(self.package_file(NEW[0]))
        end, whole = self.answers(NEW_PATH)
        self.assertEqual((end["range"], end["status"]), (END_RANGE, 200))
        self.assertLess(end["sent"], size / 2, "the answer to the range was not abandoned")
        self.assertEqual((whole["range"], whole["status"], whole["sent"]), (None, 200, size))
        self.assertIsNone(REUSED_LINE.search(result.stderr.decode()), result.stderr)

    def test_a_package_replaced_on_the_server_mid_assembly_is_fetched_whole(self):
        self.install_old()
        self.publish_games(OLD, NEW)
        first = os.path.join(self.tmp, "first.zip")
        os.replace(self.package_file(NEW[0]), first)
        # Rebuilt under the same tag between the package's end and its ranges: If-Range then
        # has the server answer with the new file whole.
        self.publish_games(OLD, (NEW[0], NEW[1], 3))
        step = {"headers": {"Content-Type": "application/zip"}, "ranges": True}
        self.set_routes({NEW_PATH: {"sequence": [
            dict(step, body_file=first, etag='"first"'),
            dict(step, body_file=self.package_file(NEW[0]), etag='"rebuilt"')]}})

        result = self.run_updater(timeout=RUN_SECONDS)

        self.assert_new_build_installed(result)
        answers = self.answers(NEW_PATH)
        self.assertEqual((answers[0]["range"], answers[0]["status"]), (END_RANGE, 206))
        self.assertEqual(answers[1]["if_range"], '"first"')
        self.assertEqual(answers[-1]["status"], 200)
        self.assertEqual(answers[-1]["sent"], os.path.getsize(self.package_file(NEW[0])))
        with open(self.kept(NEW[0], ".resume")) as f:
            self.assertEqual(f.read().split("\n")[1], '"rebuilt"')

    def test_a_kept_package_with_a_damaged_entry_has_the_package_fetched_whole(self):
        self.install_old()
        self.publish_games(OLD, NEW)
        (first, _), = data_spans(self.kept(OLD[0]), ["engine.so"])
        with open(self.kept(OLD[0]), "r+b") as f:
            f.seek(first + 1000000)
            byte = f.read(1)
            f.seek(first + 1000000)
            f.write(bytes([byte[0] ^ 0x10]))

        result = self.run_updater(timeout=RUN_SECONDS)

        self.assert_new_build_installed(result)
        stderr = result.stderr.decode()
        self.assertIn("The package assembled with the kept package did not unpack (Invalid "
                      "checksum): fetching it whole.\n", stderr)
        last = self.answers(NEW_PATH)[-1]
        self.assertEqual((last["range"], last["status"], last["sent"]),
                         (None, 200, os.path.getsize(self.package_file(NEW[0]))))

    def test_a_cut_assembly_is_resumed_by_the_next_run(self):
        self.install_old()
        self.publish_games(OLD, NEW)
        size = os.path.getsize(self.package_file(NEW[0]))
        engine_end = max(end for _, end in data_spans(self.package_file(NEW[0]), ["engine.so"]))
        # Slow enough to be cut in the middle of the changed pack, which follows the engine.
        self.set_routes({NEW_PATH: {"body_file": self.package_file(NEW[0]), "ranges": True,
                                    "etag": '"v1"', "rate": 400000}})
        part = self.kept(NEW[0], ".part")
        run = self.start_updater(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + RUN_SECONDS
        while not (os.path.exists(part) and os.path.getsize(part) > engine_end + 200000):
            if run.poll() is not None:
                self.fail("the run ended (status %d) before it was cut" % run.returncode)
            if time.monotonic() > deadline:
                report = describe_hang(run.pid)
                run.kill()
                run.wait()
                self.fail("the assembly did not get past the engine\n" + report)
            time.sleep(0.02)
        run.send_signal(signal.SIGKILL)
        run.wait()
        held = os.path.getsize(part)
        self.assertLess(held, size)
        with open(part, "rb") as f, open(self.package_file(NEW[0]), "rb") as served:
            self.assertTrue(served.read(held) == f.read(), "the part file is not the file's start")
        with open(part + ".resume") as f:
            self.assertEqual(f.read(), "http://127.0.0.1:27810%s\n\"v1\"\n" % NEW_PATH)
        before = len(self.settled_answers(NEW_PATH))
        self.set_routes({NEW_PATH: {"body_file": self.package_file(NEW[0]), "ranges": True,
                                    "etag": '"v1"'}})

        result = self.run_updater(timeout=RUN_SECONDS)

        self.assert_new_build_installed(result)
        answers = self.answers(NEW_PATH)[before:]
        self.assertEqual(answers[0]["range"], END_RANGE)
        for answer in answers[1:]:
            self.assertEqual(answer["if_range"], '"v1"')
            self.assertGreaterEqual(served_span(answer)[0], held, answer)
        self.assertFalse(os.path.exists(part))

    def test_a_new_package_of_entries_in_another_order_is_assembled(self):
        self.install_old()
        self.publish_games(OLD, NEW, reversed_tags=[NEW[0]])

        result = self.run_updater(timeout=RUN_SECONDS)

        self.assert_new_build_installed(result)
        said = REUSED_LINE.search(result.stderr.decode())
        self.assertIsNotNone(said, result.stderr)
        # The engine (3 MiB), now near the end, and the unchanged small files.
        self.assertGreater(float(said.group(2)), 3.0)
