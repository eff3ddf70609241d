#!/usr/bin/env python3
"""A scriptable HTTPS server on 127.0.0.1 for tests and benchmarks.

From C++ use tests/support/https_server.h, which starts this program, scripts it and
stops it:

    HttpsServer server;                                   // tests/pki/localhost.pem
    server.serve("/v1/releases/macos-arm64-controller", Reply{.body = manifest});
    server.serve_file("/v1/releases/macos-arm64-controller/binary?sha256=...", path);
    server.serve("/moved", Reply{.status = 302, .headers = {{"Location", url}}});
    server.serve("/big", Reply{.length = 1 << 20, .chunked = true});
    fetch(server.url("/v1/releases/macos-arm64-controller"));
    EXPECT_TRUE(server.saw("/moved"));

Run by hand:  python3 https_server.py CERT.pem KEY.pem
It answers on a free port and prints "ready PORT". Then it reads commands from standard
input, one JSON object per line, and answers each with zero or more lines and a line ".":

    {"op": "route", "path": P, ...reply}   answer requests for P (a path, or a path with
                                           its query, which wins over the bare path)
    {"op": "requests"}                     the requests seen so far, oldest first: a line
                                           "R <version> <target>" for each, then
                                           "C <n>", the connection it came on (the
                                           server's count of them), then
                                           "H <name>: <value>"
                                           for each of its headers
    {"op": "forget"}                       forget the requests seen

A reply holds: "status" (200), "headers" (a list of [name, value] sent in that order),
and its body: "file" (a file's bytes, read at each request), else "length" (that many
bytes, byte i being i % 251), else "body" (text; each character one byte, so \\u00e9
sends 0xE9). "chunked" sends the body in chunked transfer coding; "trickle_ms" pauses that
long before each piece of "piece" bytes (default 1 when trickling, else 65536).
Requests for a path without a route get 404.

The server stops when its standard input closes, so it never outlives the test process
that started it. Strings go over the wire as Latin-1 so that any byte can be sent.
"""

import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

routes = {}
seen = []
lock = threading.Lock()
patterns = {}
connections = 0


def pattern(length):
    with lock:
        if length not in patterns:
            block = bytes(range(251))
            patterns[length] = (block * (length // 251 + 1))[:length]
        return patterns[length]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def setup(self):
        global connections
        super().setup()
        self.connection.do_handshake()
        with lock:
            connections += 1
            self.number = connections

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            seen.append((self.request_version, self.path, self.number, list(self.headers.items())))
            path = self.path.split("?", 1)[0]
            reply = routes.get(self.path, routes.get(path))
        if reply is None:
            reply = {"status": 404}
        body = self.body_of(reply)
        chunked = reply.get("chunked", False)
        self.send_response_only(reply.get("status", 200))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        trickle = reply.get("trickle_ms", 0) / 1000.0
        piece = reply.get("piece", 1 if trickle else 65536)
        for start in range(0, len(body), piece):
            if trickle:
                self.wfile.flush()
                time.sleep(trickle)
            part = body[start:start + piece]
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            else:
                self.wfile.write(part)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    @staticmethod
    def body_of(reply):
        if "file" in reply:
            with open(reply["file"], "rb") as f:
                return f.read()
        if "length" in reply:
            return pattern(reply["length"])
        return reply.get("body", "").encode("latin-1")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up or refuse the certificate are what tests do


def answer(lines):
    out = sys.stdout.buffer
    for line in lines:
        out.write(line.encode("latin-1") + b"\n")
    out.write(b".\n")
    out.flush()


def obey(command):
    op = command.get("op")
    if op == "route":
        with lock:
            routes[command["path"]] = command
        answer([])
    elif op == "requests":
        lines = []
        with lock:
            for version, target, number, headers in seen:
                lines.append("R %s %s" % (version, target))
                lines.append("C %d" % number)
                lines.extend("H %s: %s" % header for header in headers)
        answer(lines)
    elif op == "forget":
        with lock:
            seen.clear()
        answer([])
    else:
        answer(["? unknown op"])


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.buffer.write(b"ready %d\n" % server.server_address[1])
    sys.stdout.buffer.flush()
    for line in sys.stdin.buffer:
        if line.strip():
            obey(json.loads(line.decode("latin-1")))
    os._exit(0)


if __name__ == "__main__":
    main()
