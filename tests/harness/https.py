"""One HTTPS site on loopback for a test: the routes it is given, served with
the certificate it is given (tools/dev/dev-ca.sh makes one for "localhost"), and,
when asked, beside it on ports of their own: the same routes over plain http,
a CONNECT proxy that tunnels every connection to the site whatever host it
names, and a port that accepts connections and never answers.

A route is a function of the request (a `Request`, the standard library's
handler with a few ways to answer), found by the request's whole target (path
and query); `fallback` answers everything else (404 "unknown" by default;
`files(folder)` serves a folder's files).
"""
import http.server
import mimetypes
import pathlib
import select
import socket
import ssl
import threading
import urllib.parse


class Request(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    site = None  # set on the subclass each Site makes

    def log_message(self, *args):
        pass

    def do_GET(self):
        # A client that goes through a proxy may name the whole address.
        if "://" in self.path:
            parts = urllib.parse.urlsplit(self.path)
            self.path = parts.path + ("?" + parts.query if parts.query else "")
        if self.site.log:
            self.site.log(f"{self.server.scheme} GET {self.path}")
        self.site.routes.get(self.path, self.site.fallback)(self)

    def send_body(self, status, body, content_length=True, extra=()):
        """Answers `body` whole; without a length the connection's end marks its end."""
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

    def answer(self, content_type, body, *headers, status=200):
        self.send_body(status, body, extra=[("Content-Type", content_type), *headers])

    def chunked(self, pieces):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


def unknown(request):
    request.send_body(404, b"unknown")


def files(folder):
    """A fallback that answers with the file of the request's path under
    `folder`, as it is when asked (404 "unknown" when there is none)."""
    root = pathlib.Path(folder).resolve()

    def serve(request):
        path = (root / urllib.parse.unquote(request.path.split("?", 1)[0]).lstrip("/")).resolve()
        if root in path.parents and path.is_file():
            request.answer(mimetypes.guess_type(path.name)[0] or "application/octet-stream", path.read_bytes())
        else:
            unknown(request)
    return serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    scheme = "https"


class Site:
    """The site's origin is https://localhost:PORT (`origin`); `port`,
    `plain_port`, `proxy_port` and `silent_port` are where each listens (0
    picks a free port; None leaves that listener out). `log`, when given, is
    called with a line for each request: "https GET /path", "http GET /path"
    or "proxy " and the request line the proxy read."""

    def __init__(self, cert, key, routes, *, fallback=unknown, port=0, plain_port=None, proxy_port=None,
                 silent_port=None, log=None):
        self.routes = dict(routes)
        self.fallback = fallback
        self.log = log
        self._servers, self._serving, self._sockets, self._held = [], [], [], []
        self._closed = threading.Event()
        handler = type("SiteRequest", (Request,), {"site": self})
        try:
            secure = _Server(("127.0.0.1", port), handler)
            self._servers.append(secure)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            # The handshake happens in the handler threads, so a client that
            # stalls in it holds only its own connection.
            secure.socket = context.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)
            self.port = secure.server_address[1]
            self.origin = f"https://localhost:{self.port}"
            self.plain_port = self.proxy_port = self.silent_port = None
            if plain_port is not None:
                plain = _Server(("127.0.0.1", plain_port), handler)
                plain.scheme = "http"
                self._servers.append(plain)
                self.plain_port = plain.server_address[1]
            for server in self._servers:
                self._thread(server.serve_forever)
                self._serving.append(server)
            if proxy_port is not None:
                self.proxy_port = self._listen(proxy_port, self._tunnel)
            if silent_port is not None:
                self.silent_port = self._listen(silent_port, self._held.append)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def _thread(target, *args):
        threading.Thread(target=target, args=args, daemon=True).start()

    def _listen(self, port, take):
        listener = socket.create_server(("127.0.0.1", port), backlog=16)
        self._sockets.append(listener)

        def accept():
            while not self._closed.is_set():
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                take(connection)
        self._thread(accept)
        return listener.getsockname()[1]

    def _tunnel(self, client):
        self._thread(self._relay, client)

    def _relay(self, client):
        with client:
            request = b""
            while b"\r\n\r\n" not in request:
                piece = client.recv(4096)
                if not piece:
                    return
                request += piece
            line = request.split(b"\r\n", 1)[0].decode("latin-1")
            if self.log:
                self.log(f"proxy {line}")
            if not line.startswith("CONNECT "):
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection(("127.0.0.1", self.port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                ends = [client, upstream]
                while not self._closed.is_set():
                    ready, _, _ = select.select(ends, [], [], 60)
                    if not ready:
                        return
                    for end in ready:
                        data = end.recv(65536)
                        if not data:
                            return
                        (upstream if end is client else client).sendall(data)

    def close(self):
        self._closed.set()
        for server in self._serving:
            server.shutdown()
        for server in self._servers:
            server.server_close()
        for held in self._sockets + self._held:
            held.close()
        self._servers, self._serving, self._sockets, self._held = [], [], [], []
