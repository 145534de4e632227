#!/usr/bin/env python3
"""The HTTP origin of the engine tests, listening on one port of several loopback addresses.

  /hello     "hello <path>" with a Content-Length
  /page/...  a small HTML page naming the host and path it was asked for, for a browser
  /big/<n>   n bytes of a fixed pattern
  /slow      an endless body, 1 KiB every 20 ms, until the client goes away
  POST       "<length> <sha256 hex>" of the request body
"""
import argparse
import hashlib
import html
import http.server
import socketserver
import threading
import time


# 1 MiB of the /big/ pattern; its length is a multiple of the pattern's, so blocks join seamlessly.
PATTERN_BLOCK = b"0123456789abcdef" * (1 << 16)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _headers(self, length: int, content_type: str = "application/octet-stream") -> bool:
        """Sends the status and headers; True when a body is to follow."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        if self.close_connection:
            # Said out loud: a client that reuses connections must not take the close for an error.
            self.send_header("Connection", "close")
        self.end_headers()
        return self.command != "HEAD"

    def _send(self, body: bytes, content_type: str = "application/octet-stream"):
        if self._headers(len(body), content_type):
            self.wfile.write(body)

    def _send_pattern(self, n: int):
        # Written from one reused block: building the whole body first would cost the origin
        # about a second per 100 MB, and a benchmark through it would measure that instead.
        if not self._headers(n):
            return
        block = memoryview(PATTERN_BLOCK)
        while n > 0:
            step = min(n, len(block))
            self.wfile.write(block[:step])
            n -= step

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        left = n
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        self._send(f"{n - left} {digest.hexdigest()}".encode())

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path.startswith("/big/"):
            self._send_pattern(int(self.path[len("/big/"):]))
        elif self.path == "/slow":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(b"s" * 1024)
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                return
        elif self.path.startswith("/page/"):
            host = html.escape(self.headers.get("Host", ""))
            page = (f"<!doctype html><title>{host}</title><body style='font: 28px sans-serif'>"
                    f"<h1 id='served'>{host}</h1><p>served {html.escape(self.path)}</p></body>")
            self._send(page.encode(), "text/html; charset=utf-8")
        else:
            self._send(("hello " + self.path).encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", action="append", required=True)
    args = parser.parse_args()
    servers = [Server((host, args.port), Handler) for host in args.host]
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
