#!/usr/bin/env python3
"""Runs a black-box test in a network namespace of its own.

Usage:
    isolate.py --port PORT COMMAND [ARG...]

The loopback build of the program talks to a fixed port of 127.0.0.1. In a network namespace of
its own the test has a private loopback interface, so that port is always free: a demo left
running, another checkout's tests or any other server on the machine cannot break the test, and
tests run side by side. Root gets the namespace directly (util-linux `unshare --net`); other
users get it inside a user namespace of their own, where they are root (`unshare --user
--map-root-user --net`). Inside, the loopback interface is brought up and COMMAND replaces this
process; its exit status is the test's.

Where the machine allows neither, COMMAND runs on the machine's own network, one such test at a
time (a lock file under the temporary folder), and only when 127.0.0.1:PORT is free: when another
process holds it, this fails at once, naming the port and that process.
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import port_holder  # noqa: E402 - found beside this file

NAMESPACE_COMMANDS = (
    ["unshare", "--net"],
    ["unshare", "--user", "--map-root-user", "--net"],
)
INSIDE = "--inside-namespace"
# A namespace costs a few milliseconds to make; a refusal comes at once.
PROBE_SECONDS = 30
FAILURE = 2  # not a test failure: the test could not be run


def say(text):
    print("isolate: " + text, file=sys.stderr, flush=True)


def namespace_command():
    """The first way of making a network namespace that this machine allows, and why the others
    failed."""
    refusals = []
    for words in NAMESPACE_COMMANDS:
        if shutil.which(words[0]) is None:
            refusals.append("%s is not installed" % words[0])
            break
        try:
            probe = subprocess.run(words + ["true"], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=PROBE_SECONDS)
        except subprocess.TimeoutExpired:
            refusals.append("%s did not end within %d s" % (" ".join(words), PROBE_SECONDS))
            continue
        if probe.returncode == 0:
            return words, refusals
        refusals.append("%s: %s" % (" ".join(words),
                                    probe.stderr.strip() or "exit status %d" % probe.returncode))
    return None, refusals


def ip_program():
    # /usr/sbin is often missing from a user's PATH.
    return shutil.which("ip") or shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")


def run_inside(command):
    """In the new namespace: bring up its loopback interface, then become the test."""
    ip = ip_program()
    if ip is None:
        say("cannot bring up the loopback interface: `ip` (Debian package iproute2) is missing")
        return FAILURE
    up = subprocess.run([ip, "link", "set", "lo", "up"], capture_output=True, text=True)
    if up.returncode != 0:
        say("cannot bring up the loopback interface: " + up.stderr.strip())
        return FAILURE
    os.execvp(command[0], command)


def run_on_the_machine_network(port, command, refusals):
    say("no network namespace for this test (%s); it runs on the machine's own network"
        % "; ".join(refusals))
    lock_path = os.path.join(tempfile.gettempdir(), "korvane-loopback-%d.lock" % port)
    lock = os.open(lock_path, os.O_WRONLY | os.O_CREAT, 0o666)
    # Tests that share the machine's network take the port one after another. The test inherits
    # the lock and holds it until it ends.
    fcntl.flock(lock, fcntl.LOCK_EX)
    if not port_holder.can_listen(port):
        say("%s, and the test needs that port. Stop that process, or run the tests as root "
            "or where unprivileged user namespaces are allowed "
            "(sysctl kernel.unprivileged_userns_clone=1)." % port_holder.describe(port))
        return FAILURE
    os.set_inheritable(lock, True)
    os.execvp(command[0], command)


def main():
    arguments = sys.argv[1:]
    if arguments[:1] == [INSIDE]:
        return run_inside(arguments[1:])
    if len(arguments) < 3 or arguments[0] != "--port":
        sys.exit(__doc__)
    port, command = int(arguments[1]), arguments[2:]
    words, refusals = namespace_command()
    if words is None:
        return run_on_the_machine_network(port, command, refusals)
    os.execvp(words[0], words + ["--", sys.executable, os.path.abspath(__file__), INSIDE]
              + command)


if __name__ == "__main__":
    sys.exit(main())
