#!/usr/bin/env python3
"""A TCP proxy for the tests and benchmarks that cuts every connection after a number of bytes:
a flaky network between the program and a server.

Usage:
    flaky_proxy.py --target HOST:PORT --cut-after N [--bind 127.0.0.1] [--port 0] [--reset]
                   [--log FILE]

The first line on standard output is the port the proxy listens on (useful with --port 0); the
proxy then runs until it gets SIGTERM or SIGINT.

Each connection it accepts is forwarded to HOST:PORT, both ways, byte for byte (TLS and HTTP/2
pass through untouched). Once N bytes have gone from the target to the client on one connection,
that connection is cut on both sides: the client sees the answer break off after exactly N bytes,
the response head included. Every new connection gets N bytes again, so a client that resumes
where it was cut off gets on by about N bytes per connection. A target that ends its side first
ends the client's side the same way (its answer was shorter than N).

--cut-after N   the bytes towards the client after which each connection is cut; 0 closes every
                connection as soon as it is accepted, before the target is even asked
--reset         cut with a TCP reset (the client reads "Connection reset by peer") instead of an
                orderly close (the client reads the end of the stream)
--log FILE      one JSON object per connection, appended when it has ended:
                {"connection": 1, "to_client": 20971520, "to_target": 180, "cut": true}

Only the standard library is used.
"""

import argparse
import json
import socket
import struct
import sys
import threading

BUFFER = 256 * 1024
_log_lock = threading.Lock()


def set_reset_on_close(sock):
    """The socket's close sends a TCP reset instead of the end of the stream."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def shut(sock, how):
    try:
        sock.shutdown(how)
    except OSError:
        pass


class Connection:
    """One client connection and its connection to the target, pumped by two threads."""

    def __init__(self, number, client, options):
        self.number = number
        self.client = client
        self.options = options
        self.to_client = 0
        self.to_target = 0
        self.cut = False
        self.target = None

    def run(self):
        options = self.options
        if options.cut_after == 0:
            self.cut = True
            if options.reset:
                set_reset_on_close(self.client)
            else:
                shut(self.client, socket.SHUT_RDWR)
            self.client.close()
            self.log()
            return
        try:
            self.target = socket.create_connection(options.target)
        except OSError as error:
            print("flaky_proxy: cannot reach the target: %s" % error, file=sys.stderr, flush=True)
            self.client.close()
            self.log()
            return
        for sock in (self.client, self.target):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        upstream = threading.Thread(target=self.pump_to_target, daemon=True)
        upstream.start()
        self.pump_to_client()
        # Both connections end now. A socket is closed only once no thread reads it (a close
        # during a read would take effect only when the read returns), so the other pump is
        # woken by shutting the reading side first; the reset then goes out with the close.
        if self.cut and options.reset:
            shut(self.client, socket.SHUT_RD)
        else:
            shut(self.client, socket.SHUT_RDWR)
        shut(self.target, socket.SHUT_RDWR)
        upstream.join()
        if self.cut and options.reset:
            set_reset_on_close(self.client)
        self.client.close()
        self.target.close()
        self.log()

    def pump_to_client(self):
        """Target to client, up to the cut, the target's end or a failure of either side."""
        left = self.options.cut_after
        try:
            while left > 0:
                data = self.target.recv(min(BUFFER, left))
                if not data:
                    return
                self.client.sendall(data)
                self.to_client += len(data)
                left -= len(data)
        except OSError:
            return
        self.cut = True

    def pump_to_target(self):
        """Client to target, without a limit, until either side ends."""
        try:
            while True:
                data = self.client.recv(BUFFER)
                if not data:
                    shut(self.target, socket.SHUT_WR)
                    return
                self.target.sendall(data)
                self.to_target += len(data)
        except OSError:
            pass

    def log(self):
        if not self.options.log:
            return
        entry = {"connection": self.number, "to_client": self.to_client,
                 "to_target": self.to_target, "cut": self.cut}
        with _log_lock, open(self.options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


def target_address(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", type=target_address, required=True)
    parser.add_argument("--cut-after", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--reset", action="store_true")
    parser.add_argument("--log")
    options = parser.parse_args()
    if options.cut_after < 0:
        parser.error("--cut-after must not be negative")

    # create_server sets SO_REUSEADDR: a test may start the proxy again on the same port.
    listener = socket.create_server((options.bind, options.port))
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        client, _ = listener.accept()
        number += 1
        threading.Thread(target=Connection(number, client, options).run, daemon=True).start()


if __name__ == "__main__":
    import signal

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        main()
    except KeyboardInterrupt:
        pass
