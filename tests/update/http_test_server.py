#!/usr/bin/env python3
"""Loopback servers for the Windows HTTP client's tests: one plain http, one
https (certificate from tools/dev/dev-ca.sh), and a TCP port that accepts and
never answers (tests/harness/https.py). Prints "ready" once all listen; runs
until killed.

    http_test_server.py HTTP_PORT HTTPS_PORT SILENT_PORT CERT KEY
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from harness.https import Site  # noqa: E402

HTTP_PORT, HTTPS_PORT, SILENT_PORT = (int(p) for p in sys.argv[1:4])
CERT, KEY = sys.argv[4:6]
MIB = 1024 * 1024


def no_length(request):
    request.send_body(200, b"x" * 5000, content_length=False)
    request.close_connection = True


def big_announced(request):
    # Says 2 MiB, sends a little and then nothing: only the header may decide.
    request.send_response(200)
    request.send_header("Content-Length", str(2 * MIB))
    request.end_headers()
    request.wfile.write(b"z" * 100)
    request.wfile.flush()
    time.sleep(5)


def headers(request):
    # http.server reads header bytes as Latin-1; the client sends UTF-8.
    sent = {k.lower(): v.encode("latin-1").decode("utf-8", "replace") for k, v in request.headers.items()}
    request.send_body(200, json.dumps(sent).encode())


def redirect(location):
    return lambda request: request.send_body(302, b"", extra=[("Location", location)])


def stall_body(request):
    request.send_response(200)
    request.send_header("Content-Length", "100")
    request.end_headers()
    request.wfile.write(b"s" * 10)
    request.wfile.flush()
    time.sleep(6)


def trickle(request):
    # 10 bytes a second, far below the test's limit, for 4 s.
    request.send_response(200)
    request.send_header("Content-Length", "40")
    request.end_headers()
    for _ in range(4):
        request.wfile.write(b"t" * 10)
        request.wfile.flush()
        time.sleep(1)


ROUTES = {
    "/small": lambda request: request.send_body(200, b"hello world"),
    "/no-length": no_length,
    "/chunked": lambda request: request.chunked([b"a" * 1000, b"b" * 2000, b"c" * 3000]),
    "/big-announced": big_announced,
    "/big-unannounced": lambda request: request.chunked([b"y" * (256 * 1024)] * 5),
    "/odd-length": lambda request: request.send_body(200, b"abc"),
    "/status/404": lambda request: request.send_body(404, b"not here"),
    "/headers": headers,
    "/redirect-to-https": redirect(f"https://localhost:{HTTPS_PORT}/small"),
    "/redirect-to-http": redirect(f"http://127.0.0.1:{HTTP_PORT}/small"),
    "/redirect-loop": redirect("/redirect-loop"),
    "/stall-head": lambda request: time.sleep(6),
    "/stall-body": stall_body,
    "/trickle": trickle,
}

Site(CERT, KEY, ROUTES, port=HTTPS_PORT, plain_port=HTTP_PORT, silent_port=SILENT_PORT)
print("ready", flush=True)
threading.Event().wait()
