"""HTTPS server for the updater tests.

Serves files from a directory. For a path P, an optional file P.status holds the status
code, P.location a redirect target and P.slow the number of pieces the body is sent in,
100 ms apart. Every request is appended to requests.log as "path<TAB>user agent".
"""
import http.server
import os
import ssl
import sys
import time

port, cert, key, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def read(path, default=None):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(f"{self.path}\t{self.headers.get('User-Agent', '')}\n")
        local = os.path.join(root, self.path.lstrip("/"))
        body = read(local, b"")
        status = int(read(local + ".status", b"200" if os.path.exists(local) else b"404"))
        pieces = int(read(local + ".slow", b"1"))
        self.send_response(status)
        location = read(local + ".location")
        if location:
            self.send_header("Location", location.decode())
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        step = max(1, -(-len(body) // pieces))
        for start in range(0, len(body), step):
            self.wfile.write(body[start:start + step])
            self.wfile.flush()
            if pieces > 1:
                time.sleep(0.1)


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
