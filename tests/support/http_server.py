#!/usr/bin/env python3
"""A small HTTP(S) server for the tests: the release service and the package host in one.

Usage:
    http_server.py [--bind 127.0.0.1] [--port 0] [--root DIR] [--log FILE] [--answers FILE]
                   [--routes FILE] [--tls CERT KEY]

The first line on standard output is the port the server listens on (useful with --port 0);
the server then runs until it gets SIGTERM or SIGINT.

--root DIR      GET /a/b serves the file DIR/a/b (200 with Content-Length; 404 when absent).
--log FILE      one JSON object per request, appended as soon as the request has been read:
                {"method": "GET", "path": "/a/b", "version": "HTTP/1.1", "headers": {...},
                 "time": 1700000000.25, "client": "127.0.0.1:40000"}
                (header names in lower case; the time it was read, in seconds since the epoch;
                the client's address and port, which tell the requests of one connection).
--answers FILE  one JSON object per answer, appended once it has been sent (or its client went
                away), so that a test sees every range it served and the bytes it cost:
                {"method": "GET", "path": "/a/b", "range": "bytes=-100" (the request's Range,
                 null without), "if_range": null, "status": 206, "content_range":
                 "bytes 900-999/1000" (null without), "sent": 100, "head_time": ...,
                 "end_time": ...}
                ("sent": the body bytes written to the connection; the times, in seconds since
                the epoch, when the answer's head was sent and when the answer ended).
--routes FILE   a JSON object {path: route}. The file is read again for every request, so a
                test may rewrite it between requests. A route overrides --root for its path and
                may hold:
                  "status": 200            status code (default 200; 301 with "redirect")
                  "headers": {"K": "V"}    extra response headers
                  "body": "text"           the body (UTF-8), or
                  "body_file": "path"      the body read from a file, or
                  "body_hex": "00ff"       the body as hex bytes
                  "gzip": true             send the body gzip-compressed (Content-Encoding: gzip),
                                           the same bytes every time (ranges and validators
                                           apply to them)
                  "content_length": true   true (default): the real length; false: none, the
                                           body ends when the connection closes; a number: this
                                           length is announced whatever the body is
                  "chunked": true          Transfer-Encoding: chunked, one HTTP chunk per write
                  "chunks": [4096, 100]    the body is written in pieces of these sizes (the
                                           rest in one piece), each flushed on its own
                  "pause": 0.2             seconds to wait between two pieces
                  "hold_until": "path"     after the first piece, wait until this file exists
                                           (at most 10 minutes) before sending the rest
                  "stall_before_head": 30  wait this long before answering at all
                  "stall_after": 1000      send this many body bytes, then wait ("stall_seconds",
                                           default 3600) without closing
                  "break_after": 1000      send this many body bytes, then close the connection
                  "redirect": "/other"     answer 301 with this Location (not followed here)
                  "raw_hex": "..."         write these bytes as the whole answer, then close
                  "etag": "\"v1\""         an ETag header (and "last_modified": a Last-Modified one)
                  "ranges": true           honour a single range, "Range: bytes=N-",
                                           "bytes=A-B" or the last N bytes "bytes=-N" (206 with
                                           Content-Range), unless an "If-Range" differs from
                                           the route's validators; without it a range is
                                           ignored (200), and so are several ranges at once. A
                                           range that starts at or after the end (or asks for
                                           the last 0 bytes) is answered 416 (Content-Range
                                           "bytes */SIZE")
                  "if_range": "ignore"     with "ranges": honour a range whatever its "If-Range"
                                           says, as some servers do
                  "range_offset": 1        with "ranges": the 206 starts this many bytes later
                                           than the range asked for
                  "partial": [100, 199]    answer every request 206 with these bytes of the
                                           body, whatever it asked for
                  "rate": 2048             send the body at about this many bytes a second
                                           (in pieces of a tenth of it, at least 1 byte),
                                           in place of "chunks" and "pause"
                  "sequence": [{...}, ...] routes taken in turn: the first request for the
                                           path gets the first, the next the second, and so
                                           on, the last one for every request after it.
                                           Counted from the server's start, apart for each
                                           path and each sequence (another sequence at the
                                           same path starts at its first route again)
Files under --root always carry an ETag and a Last-Modified and honour such ranges (their
answers are sent with sendfile). Routes with
a validator and files answer 304 (no body) to an "If-None-Match" naming their ETag, or else an
"If-Modified-Since" equal to their Last-Modified.
                  "repeat": {"head": "{", "fill": " ", "count": 100, "tail": "}"}
                                           the body is head, fill repeated count times (null:
                                           without end), then tail; made piece by piece as it
                                           is sent, so it may be far larger than memory. With
                                           "gzip" it is compressed as it goes. Its length is
                                           announced only when it is plain and has an end.
--tls CERT KEY  serve HTTPS with this certificate and key (PEM files), HTTP/1.1 only.

Only the standard library is used. Every answer without a length (or with "break_after")
closes its connection; the others keep it open (HTTP/1.1).
"""

import argparse
import email.utils
import gzip
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

_log_lock = threading.Lock()
_sequence_lock = threading.Lock()
HOLD_SECONDS = 600
UNSATISFIABLE = "unsatisfiable"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KorvaneTestServer/1"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's signature
        pass  # requests are logged as JSON lines instead

    def setup(self):
        super().setup()
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self.wfile = _CountedStream(self.wfile)

    def _begin_answer(self):
        self._answer = {"method": self.command, "path": self.path,
                        "range": self.headers.get("Range"),
                        "if_range": self.headers.get("If-Range"), "status": None,
                        "content_range": None, "sent": 0, "head_time": None, "end_time": None}
        self._body_from = None
        self._sent_by_file = 0

    def _end_answer(self):
        options = self.server.options
        if not options.answers:
            return
        answer = self._answer
        if self._body_from is not None:
            answer["sent"] = self.wfile.count - self._body_from + self._sent_by_file
        answer["end_time"] = time.time()
        with _log_lock, open(options.answers, "a", encoding="utf-8") as log:
            log.write(json.dumps(answer) + "\n")

    def _log_request(self):
        options = self.server.options
        if not options.log:
            return
        entry = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "time": time.time(),
            "client": "%s:%d" % self.client_address[:2],
        }
        with _log_lock, open(options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def _routes(self):
        options = self.server.options
        if not options.routes:
            return {}
        with open(options.routes, encoding="utf-8") as routes:
            return json.load(routes)

    def do_GET(self):  # noqa: N802 - the base class's naming
        self._log_request()
        self._begin_answer()
        try:
            routes = self._routes()
            plain_path = urllib.parse.urlsplit(self.path).path
            route = routes.get(self.path, routes.get(plain_path))
            if route is not None:
                self._answer_route(route)
            else:
                self._answer_file(plain_path)
        finally:
            self._end_answer()

    def do_HEAD(self):  # noqa: N802
        self._log_request()
        self._begin_answer()
        try:
            self._send_head(405, {"Content-Length": "0"})
        finally:
            self._end_answer()

    do_POST = do_PUT = do_DELETE = do_HEAD

    def _send_head(self, status, headers):
        self.send_response_only(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.end_headers()
        self.wfile.flush()
        self._answer["status"] = status
        self._answer["content_range"] = headers.get("Content-Range")
        self._answer["head_time"] = time.time()
        self._body_from = self.wfile.count

    def _send_file(self, f, offset, count):
        """Sends `count` bytes of the open file `f` from `offset`, counting what went: with
        sendfile over plain TCP, through the TLS layer otherwise."""
        if isinstance(self.connection, ssl.SSLSocket):
            f.seek(offset)
            while count > 0:
                piece = f.read(min(count, 256 * 1024))
                if not piece:
                    raise BrokenPipeError("the file got shorter")
                self.wfile.write(piece)
                count -= len(piece)
            return
        while count > 0:
            sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, count)
            if sent == 0:
                raise BrokenPipeError("the file got shorter")
            self._sent_by_file += sent
            offset += sent
            count -= sent

    def _answer_file(self, path):
        root = self.server.options.root
        full = None
        if root:
            relative = urllib.parse.unquote(path).lstrip("/")
            full = os.path.realpath(os.path.join(root, relative))
            if not (full.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(full)):
                full = None
        if full is None:
            self._send_body(404, {"Content-Type": "text/html"},
                            b"<html><body>404 Not Found</body></html>")
            return
        # Streamed with sendfile, so that serving a large package costs the server little.
        with open(full, "rb") as f:
            info = os.fstat(f.fileno())
            size = info.st_size
            headers = {"Content-Type": "application/octet-stream",
                       "ETag": '"%x-%x"' % (size, info.st_mtime_ns),
                       "Last-Modified": email.utils.formatdate(info.st_mtime, usegmt=True)}
            if self._not_modified(headers):
                self._send_head(304, headers)
                return
            wanted = self._wanted_range(size, headers)
            if wanted == UNSATISFIABLE:
                self._send_unsatisfiable(size, headers)
            elif wanted is None:
                headers["Content-Length"] = size
                self._send_head(200, headers)
                self._send_file(f, 0, size)
            else:
                first, last = wanted
                headers["Content-Length"] = last - first + 1
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
                self._send_head(206, headers)
                self._send_file(f, first, last - first + 1)

    def _not_modified(self, headers):
        """Whether a conditional GET names the validator of an answer with these headers."""
        etag = headers.get("ETag")
        wanted = self.headers.get("If-None-Match")
        if wanted is not None:
            return etag is not None and wanted.strip() in ("*", etag)
        since = self.headers.get("If-Modified-Since")
        return since is not None and since == headers.get("Last-Modified")

    def _wanted_range(self, size, headers, ignore_if_range=False):
        """The bytes (FIRST, LAST) of a body of `size` with these validators that a single range
        of the request asks for ("bytes=N-", "bytes=A-B", "bytes=-N"), UNSATISFIABLE when it
        starts at or after its end (or asks for none of its last bytes), or None when the whole
        body is to be sent (no range, several, one that cannot be read, or an If-Range that
        names other validators)."""
        wanted = self.headers.get("Range", "")
        if not wanted.startswith("bytes=") or "," in wanted:
            return None
        first_text, dash, last_text = wanted[len("bytes="):].strip().partition("-")
        if not dash or not (first_text or last_text):
            return None
        if not all(text == "" or text.isdigit() for text in (first_text, last_text)):
            return None
        condition = self.headers.get("If-Range")
        if (not ignore_if_range and condition is not None
                and condition not in (headers.get("ETag"), headers.get("Last-Modified"))):
            return None
        if not first_text:  # the last N bytes
            count = int(last_text)
            return UNSATISFIABLE if count == 0 or size == 0 else (max(0, size - count), size - 1)
        first = int(first_text)
        last = size - 1 if not last_text else min(int(last_text), size - 1)
        if last_text and int(last_text) < first:
            return None
        return UNSATISFIABLE if first >= size else (first, last)

    def _send_unsatisfiable(self, size, headers):
        headers = dict(headers)
        headers["Content-Range"] = "bytes */%d" % size
        self._send_body(416, headers, b"<html><body>416 Range Not Satisfiable</body></html>")

    def _send_body(self, status, headers, body):
        headers = dict(headers)
        headers["Content-Length"] = str(len(body))
        self._send_head(status, headers)
        self.wfile.write(body)
        self.wfile.flush()

    def _route_body(self, route):
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                return f.read()
        if "body_hex" in route:
            return bytes.fromhex(route["body_hex"])
        return route.get("body", "").encode("utf-8")

    def _step_of_sequence(self, steps):
        """The route of a "sequence" that this request gets."""
        key = (self.path, json.dumps(steps, sort_keys=True))
        with _sequence_lock:
            count = self.server.sequence_counts.get(key, 0)
            self.server.sequence_counts[key] = count + 1
        return steps[min(count, len(steps) - 1)]

    def _answer_route(self, route):
        if "sequence" in route:
            route = self._step_of_sequence(route["sequence"])
        if "stall_before_head" in route:
            time.sleep(float(route["stall_before_head"]))
        if "raw_hex" in route:
            self.wfile.write(bytes.fromhex(route["raw_hex"]))
            self.wfile.flush()
            self.close_connection = True
            return

        status = int(route.get("status", 301 if "redirect" in route else 200))
        headers = {"Content-Type": "application/json"}
        headers.update(route.get("headers", {}))
        if "redirect" in route:
            headers["Location"] = route["redirect"]
        if "repeat" in route:
            self._answer_repeat(status, headers, route["repeat"], bool(route.get("gzip")))
            return
        body = self._route_body(route)
        if route.get("gzip"):
            body = gzip.compress(body, mtime=0)
            headers["Content-Encoding"] = "gzip"
        if "etag" in route:
            headers["ETag"] = route["etag"]
        if "last_modified" in route:
            headers["Last-Modified"] = route["last_modified"]
        if ("etag" in route or "last_modified" in route) and self._not_modified(headers):
            self._send_head(304, headers)
            return
        if "partial" in route:
            first, last = route["partial"]
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(body))
            body = body[first:last + 1]
            status = 206
        elif route.get("ranges"):
            wanted = self._wanted_range(len(body), headers, route.get("if_range") == "ignore")
            if wanted == UNSATISFIABLE:
                self._send_unsatisfiable(len(body), headers)
                return
            if wanted is not None:
                first, last = wanted
                first = min(first + int(route.get("range_offset", 0)), last)
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(body))
                body = body[first:last + 1]
                status = 206

        chunked = bool(route.get("chunked"))
        length = route.get("content_length", True)
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
        elif length is True:
            headers["Content-Length"] = str(len(body))
        elif length is not False:
            headers["Content-Length"] = str(int(length))
        if not chunked and length is False:
            headers["Connection"] = "close"
            self.close_connection = True
        self._send_head(status, headers)

        cut = None
        for key in ("stall_after", "break_after"):
            if key in route:
                cut = int(route[key])
        to_send = body if cut is None else body[:cut]
        sizes, pause = route.get("chunks", []), float(route.get("pause", 0))
        if "rate" in route:
            rate = float(route["rate"])
            piece = max(1, int(rate / 10))
            sizes, pause = [piece] * (len(to_send) // piece), piece / rate
        self._write_pieces(to_send, sizes, pause, chunked, route.get("hold_until"))

        if "stall_after" in route:
            time.sleep(float(route.get("stall_seconds", 3600)))
            self.close_connection = True
        elif "break_after" in route:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def _answer_repeat(self, status, headers, repeat, compress):
        head = repeat.get("head", "").encode("utf-8")
        fill = repeat.get("fill", " ").encode("utf-8")
        count = repeat.get("count")
        tail = repeat.get("tail", "").encode("utf-8")
        if compress:
            headers["Content-Encoding"] = "gzip"
        if compress or count is None:
            headers["Connection"] = "close"
            self.close_connection = True
        else:
            headers["Content-Length"] = str(len(head) + len(fill) * int(count) + len(tail))
        self._send_head(status, headers)

        # gzip framing (window bits 16 + 15), fed and flushed piece by piece.
        encoder = zlib.compressobj(9, zlib.DEFLATED, 31) if compress else None

        def send(data):
            if encoder is not None:
                data = encoder.compress(data)
            if data:
                self.wfile.write(data)

        piece_fills = max(1, 65536 // max(1, len(fill)))
        send(head)
        left = None if count is None else int(count)
        while left is None or left > 0:
            n = piece_fills if left is None else min(piece_fills, left)
            send(fill * n)
            if left is not None:
                left -= n
        send(tail)
        if encoder is not None:
            self.wfile.write(encoder.flush())
        self.wfile.flush()

    def _write_pieces(self, data, sizes, pause, chunked, hold_until=None):
        pieces = []
        offset = 0
        for size in sizes:
            if offset >= len(data):
                break
            pieces.append(data[offset:offset + int(size)])
            offset += int(size)
        if offset < len(data):
            pieces.append(data[offset:])
        for index, piece in enumerate(pieces):
            if index > 0 and pause > 0:
                time.sleep(pause)
            if index == 1 and hold_until:
                deadline = time.monotonic() + HOLD_SECONDS
                while not os.path.exists(hold_until) and time.monotonic() < deadline:
                    time.sleep(0.01)
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()


class _CountedStream:
    """A connection's output that counts the bytes written to it."""

    def __init__(self, stream):
        self.stream, self.count = stream, 0

    def write(self, data):
        written = self.stream.write(data)
        self.count += len(data)
        return written

    def flush(self):
        self.stream.flush()

    @property
    def closed(self):
        return self.stream.closed

    def close(self):
        self.stream.close()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, options):
        self.options = options
        self.sequence_counts = {}
        super().__init__(address, Handler)
        if options.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(options.tls[0], options.tls[1])
            context.set_alpn_protocols(["http/1.1"])
            # The handshake happens on first use, in the request's own thread.
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        pass  # a client that went away is normal in fault tests


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root")
    parser.add_argument("--log")
    parser.add_argument("--answers")
    parser.add_argument("--routes")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    options = parser.parse_args()

    server = Server((options.bind, options.port), options)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
