#!/usr/bin/env python3
"""Loopback servers for the Windows HTTP client's tests: one plain http, one
https (certificate from tools/dev/dev-ca.sh), and a TCP port that accepts and
never answers. Prints "ready" once all listen; runs until killed.

    http_test_server.py HTTP_PORT HTTPS_PORT SILENT_PORT CERT KEY
"""
import http.server
import json
import socket
import ssl
import sys
import threading
import time

HTTP_PORT, HTTPS_PORT, SILENT_PORT = (int(p) for p in sys.argv[1:4])
CERT, KEY = sys.argv[4:6]
MIB = 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_length=True, extra=()):
        self.send_response(status)
        if content_length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def chunked(self, pieces):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        path = self.path
        if path == "/small":
            self.send_body(200, b"hello world")
        elif path == "/no-length":
            self.send_body(200, b"x" * 5000, content_length=False)
            self.close_connection = True
        elif path == "/chunked":
            self.chunked([b"a" * 1000, b"b" * 2000, b"c" * 3000])
        elif path == "/big-announced":
            # Says 2 MiB, sends a little and then nothing: only the header may decide.
            self.send_response(200)
            self.send_header("Content-Length", str(2 * MIB))
            self.end_headers()
            self.wfile.write(b"z" * 100)
            self.wfile.flush()
            time.sleep(5)
        elif path == "/big-unannounced":
            self.chunked([b"y" * (256 * 1024)] * 5)
        elif path == "/odd-length":
            self.send_body(200, b"abc", extra=())
        elif path == "/status/404":
            self.send_body(404, b"not here")
        elif path == "/headers":
            # http.server reads header bytes as Latin-1; the client sends UTF-8.
            headers = {k.lower(): v.encode("latin-1").decode("utf-8", "replace") for k, v in self.headers.items()}
            self.send_body(200, json.dumps(headers).encode())
        elif path == "/redirect-to-https":
            self.send_body(302, b"", extra=[("Location", f"https://localhost:{HTTPS_PORT}/small")])
        elif path == "/redirect-to-http":
            self.send_body(302, b"", extra=[("Location", f"http://127.0.0.1:{HTTP_PORT}/small")])
        elif path == "/redirect-loop":
            self.send_body(302, b"", extra=[("Location", "/redirect-loop")])
        elif path == "/stall-head":
            time.sleep(6)
        elif path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"s" * 10)
            self.wfile.flush()
            time.sleep(6)
        elif path == "/trickle":
            # 10 bytes a second, far below the test's limit, for 4 s.
            self.send_response(200)
            self.send_header("Content-Length", "40")
            self.end_headers()
            for _ in range(4):
                self.wfile.write(b"t" * 10)
                self.wfile.flush()
                time.sleep(1)
        else:
            self.send_body(404, b"unknown")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def silent():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", SILENT_PORT))
    listener.listen(16)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # accepted, never answered


plain = Server(("127.0.0.1", HTTP_PORT), Handler)
secure = Server(("127.0.0.1", HTTPS_PORT), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
# The handshake happens in the handler threads, so a client that stalls in it
# holds only its own connection.
secure.socket = context.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)
for target in (plain.serve_forever, secure.serve_forever, silent):
    threading.Thread(target=target, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
