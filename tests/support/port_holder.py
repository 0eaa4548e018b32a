#!/usr/bin/env python3
"""Who holds a TCP port on 127.0.0.1: the processes with a socket bound to it, read from
/proc/net/tcp{,6} and /proc/PID/fd of the caller's network namespace.

Usage:
    port_holder.py PORT     prints nothing and exits 0 when 127.0.0.1:PORT can be listened on;
                            otherwise says who holds it on standard error and exits 1
"""

import errno
import os
import socket
import sys

TCP_LISTEN = "0A"
TCP_TIME_WAIT = "06"


def can_listen(port):
    """Whether a server could listen on 127.0.0.1:port now, the way the test server does."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        probe.listen(1)
        return True
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            return False
        raise
    finally:
        probe.close()


def _socket_inodes(port):
    """{inode: owner uid} of every socket bound to `port` on any local address, listening
    first (sockets in TIME_WAIT belong to nobody and do not stop a new server)."""
    listening, other = {}, {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state, uid, inode = fields[1], fields[3], fields[7], fields[9]
            if int(local.rsplit(":", 1)[1], 16) != port or state == TCP_TIME_WAIT:
                continue
            if inode != "0":
                (listening if state == TCP_LISTEN else other)[inode] = int(uid)
    return {**listening, **other}


def _command_line(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")[:-1]
    except OSError:
        return "?"
    return " ".join(word.decode(errors="replace") for word in words) or "?"


def holders(port):
    """[(pid, command line)] of the processes holding a socket bound to `port`, and the uids
    of sockets whose process this user cannot see."""
    inodes = _socket_inodes(port)
    found, seen = [], set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        held = set()
        for fd in fds:
            try:
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                held.add(target[8:-1])
        if held:
            found.append((int(pid), _command_line(pid)))
            seen |= held
    hidden = sorted({uid for inode, uid in inodes.items() if inode not in seen})
    return found, hidden


def describe(port):
    """One sentence naming what holds 127.0.0.1:port."""
    found, hidden = holders(port)
    parts = ["process %d (%s)" % (pid, command) for pid, command in found]
    parts += ["a process of uid %d that this user cannot see" % uid for uid in hidden]
    if not parts:
        parts = ["a process that could not be found"]
    return "127.0.0.1:%d is held by %s" % (port, ", ".join(parts))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    port = int(sys.argv[1])
    if can_listen(port):
        return 0
    print(describe(port), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
