#!/usr/bin/env python3
"""HTTP server for the configuration download tests.

Usage: configdb_http_server.py PORT DIRECTORY

  /files/NAME        the file NAME from DIRECTORY (a trailing "/" is ignored)
  /status/CODE       answers CODE with a small body
  /redirect/N/PATH   redirects N times, then to /PATH
  /redirect-to-file  redirects to a file:// URL
  /slow              sends part of the body, then stalls
  /empty             200 with an empty body
  /large             one byte more than 32 MiB
  /user-agent        the request's User-Agent as the body
"""
import http.server
import os
import sys
import time

DIRECTORY = sys.argv[2]
LARGE_SIZE = 32 * 1024 * 1024 + 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path.startswith("/files/"):
            name = os.path.basename(path[len("/files/"):].rstrip("/"))
            try:
                with open(os.path.join(DIRECTORY, name), "rb") as f:
                    self.reply(200, f.read())
            except OSError:
                self.reply(404, b"not found")
        elif path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), b"status page")
        elif path.startswith("/redirect/"):
            count, _, rest = path[len("/redirect/"):].partition("/")
            target = "/" + rest if int(count) <= 1 else "/redirect/%d/%s" % (int(count) - 1, rest)
            self.reply(302, b"", [("Location", target)])
        elif path == "/redirect-to-file":
            self.reply(302, b"", [("Location", "file://" + os.path.join(DIRECTORY, "secret.txt"))])
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(60)
        elif path == "/user-agent":
            self.reply(200, self.headers.get("User-Agent", "").encode())
        elif path == "/empty":
            self.reply(200, b"")
        elif path == "/large":
            self.send_response(200)
            self.send_header("Content-Length", str(LARGE_SIZE))
            self.end_headers()
            chunk = b"a" * (1024 * 1024)
            left = LARGE_SIZE
            try:
                while left > 0:
                    piece = chunk[: min(left, len(chunk))]
                    self.wfile.write(piece)
                    left -= len(piece)
            except OSError:
                pass
        else:
            self.reply(404, b"unknown path")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
