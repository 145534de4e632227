#!/usr/bin/env python3
"""Captures the first TLS record of real clients into hex fixtures for the sniffing tests.

Each client connects to a listener on 127.0.0.1 that reads one ClientHello record and
closes; nothing leaves the machine. Run from anywhere: writes data/client_hello_*.hex next
to this script.
"""
import os
import socket
import subprocess
import threading

SNI = "Sniff.Example.TEST"
HERE = os.path.dirname(os.path.abspath(__file__))


def read_record(conn):
    data = b""
    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data[: 5 + int.from_bytes(data[3:5], "big")] if len(data) >= 5 else data


def capture(name, argv_for_port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    result = {}

    def serve():
        conn, _ = listener.accept()
        result["hello"] = read_record(conn)
        conn.close()

    server = threading.Thread(target=serve)
    server.start()
    subprocess.run(argv_for_port(port), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    server.join()
    listener.close()
    hello = result["hello"]
    with open(os.path.join(HERE, "data", f"client_hello_{name}.hex"), "w") as out:
        out.write(hello.hex() + "\n")
    print(f"{name}: {len(hello)} bytes")


capture("openssl", lambda p: ["openssl", "s_client", "-connect", f"127.0.0.1:{p}", "-servername", SNI + "."])
capture("curl", lambda p: ["curl", "-s", "--max-time", "10", "--resolve", f"{SNI}:{p}:127.0.0.1",
                           f"https://{SNI}:{p}/"])
capture("gnutls", lambda p: ["gnutls-cli", "--insecure", "-p", str(p), "--sni-hostname", SNI, "127.0.0.1"])
