#!/usr/bin/env python3
"""Runs the loopback build of the updater many times without a window, as a player's machine
would, and counts the runs that did not end cleanly: an exit status other than 0, or anything a
sanitizer wrote. Meant for a build with AddressSanitizer and UndefinedBehaviorSanitizer, to show
that the end of the process (the update thread joined, exit handlers run) is free of races.

Each round does three runs in a fresh data folder:
  - a default run that installs a build from a local HTTP server (the run's thread uses libcurl);
  - a remote install over HTTPS from a server whose certificate does not verify (the TLS engine
    sets up its per-thread state on the run's thread; the failure goes to a fake dialog);
  - a local install from a zip file.

    teardown_loop.py UPDATER [--rounds 100]
Run it where 127.0.0.1:27810 is free; isolate.py beside it gives it a network namespace of its
own, where that port always is:
    tests/support/isolate.py --port 27810 python3 tests/support/teardown_loop.py UPDATER
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 27810
SERVER_START_SECONDS = 30
SERVER_STOP_SECONDS = 10


def start_server(site, tls=None, port=PORT):
    words = [sys.executable, os.path.join(HERE, "http_server.py"), "--port", str(port),
             "--root", site]
    if tls:
        words += ["--tls"] + list(tls)
    server = subprocess.Popen(words, stdout=subprocess.PIPE, text=True)
    # The server prints its port once it listens.
    ready, _, _ = select.select([server.stdout], [], [], SERVER_START_SECONDS)
    line = server.stdout.readline() if ready else ""
    if not line.strip().isdigit():
        server.kill()
        server.wait()
        sys.exit("the test server did not start within %d s (its first line: %r)"
                 % (SERVER_START_SECONDS, line))
    return server, int(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("updater")
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    args.updater = os.path.abspath(args.updater)

    work = tempfile.mkdtemp(prefix="korvane-teardown-")
    try:
        site = os.path.join(work, "site")
        subprocess.run([sys.executable, os.path.join(HERE, "sample_build.py"), "site", site,
                        "t1:2021-06-01T10:00:00Z"], check=True)
        package = os.path.join(site, "t1", "korvane-linux.zip")
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "zenity"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "zenity"), 0o755)

        plain, _ = start_server(site)
        secure, secure_port = start_server(site, tls=(cert, key), port=0)
        runs = failures = 0
        try:
            for round_number in range(args.rounds):
                data = os.path.join(work, "data")
                shutil.rmtree(data, ignore_errors=True)
                os.makedirs(data)
                env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": data, "XDG_DATA_HOME": data,
                       "DISPLAY": ":1", "SDL_VIDEODRIVER": "offscreen"}
                url = "https://127.0.0.1:%d/t1/korvane-linux.zip" % secure_port
                for words in ([], ["-r", "release", "t2", "2021-06-02T10:00:00Z", url],
                              ["-l", "release", "t3", package]):
                    result = subprocess.run([args.updater] + words, env=env, cwd=work,
                                            stdin=subprocess.DEVNULL, capture_output=True,
                                            timeout=120)
                    runs += 1
                    err = result.stderr.decode(errors="replace")
                    if result.returncode != 0 or "Sanitizer" in err or "runtime error" in err:
                        failures += 1
                        print("round %d %s: exit %d\n%s" % (round_number, words[:1],
                                                            result.returncode, err[-3000:]))
        finally:
            for server in (plain, secure):
                server.terminate()
                try:
                    server.wait(timeout=SERVER_STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
        print("%d runs, %d not clean" % (runs, failures))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
