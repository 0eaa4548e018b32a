"""nginx for the black-box tests: a web server that publishers use, started by a test with a
configuration of its own in the test's folder (no system service, nothing under /etc or /var),
in the foreground, on the loopback interface of the test's network namespace.

It serves a folder as static files, as a package host does: its own ETags (from the file's time
and size), its own answers to ranges and If-Range, gzip for the release answer (served as JSON),
optionally a rate limit for the packages, and optionally HTTPS with HTTP/2. Each request is
logged as one JSON object: status, URI, protocol, body bytes sent, the request's Range and
If-Range, and the answer's Content-Encoding and ETag.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

START_SECONDS = 30
STOP_SECONDS = 10
RELEASE_PATH = "/v1/client/latestVersions/release"

CONFIG = """\
# Written by the test: nginx in {dir}, in the foreground.
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{
    worker_connections 64;
}}
http {{
    types {{
        application/zip zip;
    }}
    default_type application/octet-stream;
    log_format test escape=json '{{"status": $status, "method": "$request_method", '
                                '"uri": "$request_uri", "protocol": "$server_protocol", '
                                '"bytes": $body_bytes_sent, "range": "$http_range", '
                                '"if_range": "$http_if_range", '
                                '"encoding": "$sent_http_content_encoding", '
                                '"etag": "$sent_http_etag"}}';
    access_log {dir}/access.log test;
    client_body_temp_path {dir}/temp/body;
    proxy_temp_path {dir}/temp/proxy;
    fastcgi_temp_path {dir}/temp/fastcgi;
    uwsgi_temp_path {dir}/temp/uwsgi;
    scgi_temp_path {dir}/temp/scgi;
    sendfile on;
    gzip on;
    gzip_min_length 0;
    gzip_types application/json;
    server {{
        listen 127.0.0.1:{port}{tls};
        {certificate}
        root {site};
        location = {release} {{
            default_type application/json;
        }}
        location ~ \\.zip$ {{
            limit_rate {rate};
        }}
    }}
}}
"""


def make_test_ca(folder):
    """A certificate authority made for the test, and a certificate it signed for localhost
    (and 127.0.0.1). Returns the paths of the CA's certificate, the server's certificate and the
    server's key."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, request = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, extensions = os.path.join(folder, "server.crt"), os.path.join(folder, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *words: subprocess.run(["openssl"] + list(words), check=True,
                                        capture_output=True)
    run("req", "-x509", *curve, "-keyout", ca_key, "-out", ca_cert, "-days", "2",
        "-subj", "/CN=Korvane Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", key, "-out", request, "-subj", "/CN=localhost")
    with open(extensions, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", extensions)
    return ca_cert, cert, key


class Nginx:
    """nginx serving `site` on 127.0.0.1:`port`, its files in `folder`. With `tls` (a pair of
    certificate and key paths) it speaks HTTPS, with HTTP/2 offered. `rate` limits each package
    answer to that many bytes a second (nginx's limit_rate; 0: no limit)."""

    def __init__(self, folder, site, port, tls=None, rate=0):
        self.folder, self.site, self.port, self.tls, self.rate = folder, site, port, tls, rate
        self.process = None
        for temp in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(folder, "temp", temp), exist_ok=True)
        self.config = os.path.join(folder, "nginx.conf")
        self.access_log = os.path.join(folder, "access.log")
        self.error_log = os.path.join(folder, "error.log")

    def write_config(self):
        certificate = ""
        if self.tls:
            certificate = "ssl_certificate %s;\n        ssl_certificate_key %s;" % self.tls
        # As root, nginx would otherwise hand its workers to "nobody", who cannot read the
        # test's private folder.
        user = "user root root;" if os.geteuid() == 0 else ""
        with open(self.config, "w") as f:
            f.write(CONFIG.format(dir=self.folder, site=self.site, port=self.port,
                                  tls=" ssl http2" if self.tls else "", certificate=certificate,
                                  release=RELEASE_PATH, rate=self.rate, user=user))

    def start(self):
        self.write_config()
        nginx = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
        if nginx is None:
            raise RuntimeError("nginx is not installed (Debian package nginx-light; run "
                               "scripts/bootstrap)")
        self.process = subprocess.Popen(
            [nginx, "-p", self.folder, "-e", self.error_log, "-c", self.config,
             "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx ended at start (status %d):\n%s"
                                   % (self.process.returncode, self.errors()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen on 127.0.0.1:%d within %d s:\n%s"
                           % (self.port, START_SECONDS, self.errors()))

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGQUIT)  # graceful: the log is complete
        try:
            self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def requests(self):
        """The logged requests, in order. nginx writes a line once its answer is done."""
        if not os.path.exists(self.access_log):
            return []
        with open(self.access_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def errors(self):
        if not os.path.exists(self.error_log):
            return ""
        with open(self.error_log, errors="replace") as f:
            return f.read()[-4000:]
