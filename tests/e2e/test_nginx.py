"""The real program against nginx, a web server that publishers use and that nobody here wrote:
the release answer served as a static file (gzip on), the packages as static files with nginx's
own ETags, ranges and If-Range. Every case runs over plain HTTP and over HTTPS with HTTP/2, with
a certificate of a CA made by the test, which the run trusts the way a machine does: through the
system's certificate bundle, replaced in the run's own mount namespace (no switch of the
program)."""

import os
import re
import signal
import subprocess
import time

from nginx_support import Nginx, make_test_ca
from support import FlakyProxy, describe_hang, not_run_through_ctest
from update_support import PORT, RELEASE_PATH, UpdateRunTest
import support

NEWEST = ("2021.06.01", "2021-06-01T12:00:00+02:00")
OLDER = ("2021.05.20", "2021-05-20T08:15:00Z")
PACKAGE_PATH = "/2021.06.01/korvane-linux.zip"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
TLS_BIN = os.environ.get("KORVANE_LOOPBACK_TLS_BIN", "")
TLS_HOST = os.environ.get("KORVANE_LOOPBACK_TLS_HOST", "localhost")
TLS_PORT = int(os.environ.get("KORVANE_LOOPBACK_TLS_PORT", "27811"))
# Slow enough that a run can be cut off half way through the package.
RATE = 1024 * 1024
RUN_SECONDS = 60


class OverHttp(UpdateRunTest):
    """The cases, over plain HTTP/1.1 (the loopback build); OverHttps runs them again."""

    protocol = "HTTP/1.1"

    def setUp(self):
        super().setUp()
        self.install_dialog("zenity")
        self.nginx = None
        self.addCleanup(self.stop_nginx)

    def start_nginx(self, rate=0, port=None):
        folder = os.path.join(self.tmp, "nginx")
        os.makedirs(folder, exist_ok=True)
        self.nginx = Nginx(folder, self.site, port or self.port(), tls=self.certificate(),
                           rate=rate)
        self.nginx.start()

    def stop_nginx(self):
        if self.nginx:
            self.nginx.stop()

    def port(self):
        return PORT

    def certificate(self):
        return None

    def command(self):
        """The installed updater's command line (the program of this transport's build)."""
        return [os.path.join(self.root, "korvane-updater")], support.LOOPBACK_BIN

    def start(self, **popen_options):
        words, program = self.command()
        return subprocess.Popen(words, executable=program, env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, **popen_options)

    def run_to_end(self):
        run = self.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = run.communicate(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            report = describe_hang(run.pid)
            run.kill()
            run.communicate()
            self.fail("the run did not end within %d s\n%s\nnginx:\n%s"
                      % (RUN_SECONDS, report, self.nginx.errors()))
        return subprocess.CompletedProcess(run.args, run.returncode, out, err)

    def part_file(self):
        return os.path.join(self.root, "updates", "korvane-2021.06.01.zip.part")

    def cut_off_a_download(self):
        """A default run killed once a good part of the package has arrived; returns the bytes
        it left in the part file."""
        run = self.start(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + RUN_SECONDS
        while not (os.path.exists(self.part_file()) and
                   os.path.getsize(self.part_file()) >= RATE):
            if run.poll() is not None:
                self.fail("the run ended (status %d) before it was cut off" % run.returncode)
            if time.monotonic() > deadline:
                run.kill()
                run.wait()
                self.fail("the download did not reach %d bytes within %d s" % (RATE, RUN_SECONDS))
            time.sleep(0.05)
        run.send_signal(signal.SIGKILL)
        run.wait()
        held = os.path.getsize(self.part_file())
        self.assertLess(held, os.path.getsize(self.package_file("2021.06.01")))
        return held

    def assert_installed(self, result, version):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"), self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), self.default_update_lines())
        with open(self.package_file("2021.06.01"), "rb") as served, \
                open(os.path.join(self.root, "updates", "korvane-2021.06.01.zip"), "rb") as kept:
            self.assertTrue(kept.read() == served.read(), "the kept package is not the served one")
        self.assertEqual(self.read_record(),
                         '[active]\ntag="release.2021.06.01"\n\n'
                         '[release.2021.06.01]\ncreated_at="2021-06-01T12:00:00+02:00"\n')
        self.assertEqual(self.client_starts(), [version + " 0"])
        for request in self.nginx.requests():
            self.assertEqual(request["protocol"], self.protocol, request)

    def package_requests(self):
        return [r for r in self.nginx.requests() if r["uri"] == PACKAGE_PATH]

    def test_a_default_run_installs_the_newest_build(self):
        self.publish(OLDER, NEWEST)
        self.start_nginx()

        result = self.run_to_end()

        self.assert_installed(result, "2021.06.01")
        release, package = self.nginx.requests()
        self.assertEqual((release["uri"], release["status"], release["encoding"]),
                         (RELEASE_PATH, 200, "gzip"))
        self.assertEqual((package["uri"], package["status"], package["bytes"], package["range"]),
                         (PACKAGE_PATH, 200, os.path.getsize(self.package_file("2021.06.01")), ""))

    def test_a_download_cut_off_is_resumed_with_a_range_for_the_rest(self):
        self.publish(NEWEST, filler_mb=6)
        self.start_nginx(rate=RATE)
        held = self.cut_off_a_download()

        result = self.run_to_end()

        self.assert_installed(result, "2021.06.01")
        size = os.path.getsize(self.package_file("2021.06.01"))
        first, rest = self.package_requests()
        self.assertEqual(first["status"], 200)
        self.assertEqual((rest["status"], rest["range"], rest["if_range"], rest["bytes"]),
                         (206, "bytes=%d-" % held, first["etag"], size - held))
        self.assertFalse(os.path.exists(self.part_file()))

    def test_a_package_replaced_on_the_server_is_fetched_again_whole(self):
        self.publish(NEWEST, filler_mb=6)
        self.start_nginx(rate=RATE)
        held = self.cut_off_a_download()
        # Rebuilt under the same tag: other bytes, another time, so another ETag.
        package = self.package_file("2021.06.01")
        old_time = os.stat(package).st_mtime
        self.make_package(package, "2021.06.01-rebuilt")
        os.utime(package, (old_time + 100, old_time + 100))

        result = self.run_to_end()

        self.assert_installed(result, "2021.06.01-rebuilt")
        first, again = self.package_requests()
        self.assertNotEqual(again["etag"], first["etag"])
        self.assertEqual((again["status"], again["range"], again["if_range"], again["bytes"]),
                         (200, "bytes=%d-" % held, first["etag"], os.path.getsize(package)))

    def test_a_flaky_transport_in_front_is_ridden_out_within_one_run(self):
        self.publish(NEWEST, filler_mb=4)
        # nginx behind a proxy that takes the program's port and cuts every connection after
        # 512 KiB (TLS passes through it untouched): the package takes four connections or more.
        self.start_nginx(port=self.port() + 100)
        proxy = FlakyProxy(self, self.port() + 100, cut_after=1 << 19, port=self.port())

        result = self.run_to_end()

        self.assert_installed(result, "2021.06.01")
        first, *rest = self.package_requests()
        self.assertEqual((first["status"], first["range"]), (200, ""))
        self.assertGreaterEqual(len(rest), 3, self.package_requests())
        # Each attempt continues from further on, where the ones before it were cut.
        starts = []
        for request in rest:
            self.assertEqual((request["status"], request["if_range"]), (206, first["etag"]),
                             request)
            self.assertRegex(request["range"], r"^bytes=[0-9]+-$")
            starts.append(int(request["range"][len("bytes="):-1]))
        self.assertEqual(starts, sorted(set(starts)))
        self.assertGreater(starts[0], 0)
        self.assertGreaterEqual(sum(1 for c in proxy.connections(4) if c["cut"]), 3)


    def test_an_update_fetches_only_what_changed_with_nginx_ranges_and_etag(self):
        older, newest = ("2021.05.20", "2021-05-20T08:15:00Z", 1), (NEWEST[0], NEWEST[1], 2)
        self.publish_games(older)
        self.start_nginx()
        first = self.run_to_end()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.publish_games(older, newest)

        result = self.run_to_end()

        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.dialog_args("zenity"), self.dialog_args("zenity"))
        self.assertEqual(self.output_lines(result), self.default_update_lines())
        with open(self.package_file(NEWEST[0]), "rb") as served, \
                open(os.path.join(self.root, "updates", "korvane-2021.06.01.zip"), "rb") as kept:
            self.assertTrue(kept.read() == served.read(), "the kept package is not the served one")
        self.assertEqual(self.client_starts(), ["2021.05.20 0", "2021.06.01 0"])
        end, *ranges = self.package_requests()
        self.assertEqual((end["status"], end["range"], end["if_range"], end["bytes"]),
                         (206, "bytes=-131072", "", 131072))
        self.assertTrue(ranges)
        for request in ranges:
            self.assertEqual((request["status"], request["if_range"]), (206, end["etag"]),
                             request)
            first, last = map(int, re.fullmatch(r"bytes=([0-9]+)-([0-9]+)",
                                                request["range"]).groups())
            self.assertEqual(request["bytes"], last - first + 1)
            self.assertEqual(request["protocol"], self.protocol)
        size = os.path.getsize(self.package_file(NEWEST[0]))
        # The engine, 3 MiB of the 6 MiB, came from the kept package.
        self.assertLess(sum(request["bytes"] for request in [end] + ranges), size - (3 << 20))
        self.assertRegex(result.stderr.decode(), r"Fetched [0-9.]+ MB of the package; "
                                                 r"[0-9.]+ MB reused from the kept package\.\n")


class OverHttps(OverHttp):
    """The same cases over HTTPS with HTTP/2 (the loopback TLS build), trusting the test's CA
    through the system bundle of the run's own mount namespace."""

    protocol = "HTTP/2.0"

    def setUp(self):
        super().setUp()
        if not TLS_BIN:
            raise not_run_through_ctest("KORVANE_LOOPBACK_TLS_BIN")
        self.ca, self.server_certificate, self.server_key = make_test_ca(
            os.path.join(self.tmp, "ca"))

    def port(self):
        return TLS_PORT

    def certificate(self):
        return (self.server_certificate, self.server_key)

    def command(self, trusted=True):
        installed = os.path.join(self.root, "korvane-updater")
        run = ["bash", "-c", 'exec -a "$0" "$1"', installed, TLS_BIN]
        if not trusted:
            return run, "bash"
        # Only the run's own view of the file system changes: the bundle is mounted over the
        # system's in a mount namespace that ends with the run.
        mount = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        return ["unshare", "--mount", "sh", "-c", mount, "sh", self.ca, SYSTEM_BUNDLE] + run, \
            "unshare"

    def test_without_the_test_ca_the_server_is_refused(self):
        self.publish(NEWEST)
        self.start_nginx()
        words, program = self.command(trusted=False)

        result = subprocess.run(words, executable=program, env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=RUN_SECONDS)

        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.dialog_args("zenity")[5]
        self.assertTrue(text.startswith(
            "HTTP error:\nGET request failed to https://%s:%d%s:\nthe server certificate could "
            "not be validated" % (TLS_HOST, TLS_PORT, RELEASE_PATH)), text)
        self.assertEqual(self.client_starts(), [])
        self.assertEqual(self.nginx.requests(), [])

