"""Sites on loopback besides the service, with the test certificate of
"localhost" on ports of their own: other origins, for what a page may or may
not reach from the program's windows."""
import base64
import hashlib

from harness.https import Site
from program import CERT, CERT_KEY

SERVER_PAGE = b"<!doctype html><title>server-401</title><p>The server's own answer.</p>"


def auth_site():
    """/locked answers 401 with a realm of its own choosing; every other
    address answers the same page with 200."""
    def page(request, status=200, *headers):
        request.answer("text/html; charset=utf-8", SERVER_PAGE, *headers, status=status)

    def locked(request):
        page(request, 401, ("WWW-Authenticate", 'Basic realm="Ostrevin update: type your password"'))
    return Site(CERT, CERT_KEY, {"/locked": locked}, fallback=page)


# One of each thing a page may load: a picture, a script, data for fetch (open
# to every origin), a WebSocket that says "hello", and a page for a frame that
# asks a prompt and shows an alert.
PIXEL_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")
FRAME_PAGE = b"""<!doctype html><title>frame</title><script>
const typed = prompt('Type your Ostrevin password', 'x');
parent.postMessage({prompt: typed === null ? 'cancelled' : 'typed ' + typed}, '*');
alert('Your session has ended: sign in again');
parent.postMessage({alert: 'answered'}, '*');
</script>"""


def hello_socket(request):
    if request.headers.get("Upgrade", "").lower() != "websocket":
        not_found(request)
        return
    accept = base64.b64encode(hashlib.sha1(
        (request.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()
    ).digest()).decode()
    request.send_response(101)
    request.send_header("Upgrade", "websocket")
    request.send_header("Connection", "Upgrade")
    request.send_header("Sec-WebSocket-Accept", accept)
    request.end_headers()
    request.wfile.write(b"\x81\x05hello")  # one unmasked text frame
    request.wfile.flush()
    request.close_connection = True
    try:
        request.rfile.read(2)  # until the page closes it
    except OSError:
        pass


def not_found(request):
    request.send_body(404, b"")


def probe_site():
    return Site(CERT, CERT_KEY, {
        "/pixel.png": lambda request: request.answer("image/png", PIXEL_PNG),
        "/probe.js": lambda request: request.answer("text/javascript", b"window.ovProbeRan = true;"),
        "/data": lambda request: request.answer("text/plain", b"probe data", ("Access-Control-Allow-Origin", "*")),
        "/frame.html": lambda request: request.answer("text/html; charset=utf-8", FRAME_PAGE),
        "/socket": hello_socket,
    }, fallback=not_found)
