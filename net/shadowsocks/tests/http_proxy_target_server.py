#!/usr/bin/env python3
"""HTTP target for the local proxy tests.

GET /bytes/N answers N bytes of a fixed pattern; PUT and POST read their body and answer
with its length and SHA-256. Every request's line and headers are appended to the log file
as one JSON object per line, so a test can see exactly what reached the target.

usage: http_proxy_target_server.py PORT LOG_FILE
"""

import hashlib
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 256


def pattern(n):
    whole, rest = divmod(n, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_request_line(self):
        entry = {"request": self.requestline, "headers": [[k, v] for k, v in self.headers.items()]}
        with open(self.server.log_file, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.log_request_line()
        if self.path.startswith("/bytes/"):
            self.answer(pattern(int(self.path[len("/bytes/"):])))
        else:
            self.answer(b"path " + self.path.encode() + b"\n")

    def do_PUT(self):
        self.log_request_line()
        remaining = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 16))
            if not chunk:
                break
            digest.update(chunk)
            remaining -= len(chunk)
        self.answer(digest.hexdigest().encode())

    do_POST = do_PUT

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.log_file = sys.argv[2]
    server.serve_forever()


if __name__ == "__main__":
    main()
