"""A WebDriver client for WebKitWebDriver: one driver process, one session on
the program it starts (the `webkitgtk:browserOptions` binary)."""
import base64
import json
import os
import subprocess
import urllib.error
import urllib.request

from .processes import end, free_port
from .wait import WAIT, Failure, until


class WebDriver:
    """Starts WebKitWebDriver with `env` (its log in `log_folder`) and a
    session on `binary`; `first_window` is the handle of the window the
    program showed first."""

    def __init__(self, env, log_folder, binary):
        self.session = None
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = open(os.path.join(log_folder, f"driver-{self.port}.log"), "wb")
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        until(lambda: self.call("GET", "/status", timeout=5), "WebKitWebDriver")
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary}}}}
        answer = self.call("POST", "/session", capabilities, timeout=120)
        self.session = answer["value"]["sessionId"]
        self.first_window = self.call("GET", self.path("/window"))["value"]

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            payload = error.read()
            try:
                value = json.loads(payload)["value"]
            except (ValueError, KeyError, TypeError):
                value = payload[:300]
            raise Failure(f"{method} {path}: {error.code} {value}")

    def path(self, tail):
        return f"/session/{self.session}{tail}"

    def run(self, script, *args):
        return self.call("POST", self.path("/execute/sync"), {"script": script, "args": list(args)})["value"]

    def run_async(self, script, *args):
        return self.call("POST", self.path("/execute/async"), {"script": script, "args": list(args)})["value"]

    def find(self, css):
        answer = self.call("POST", self.path("/element"), {"using": "css selector", "value": css})["value"]
        return next(iter(answer.values()))

    def click(self, css, timeout=WAIT):
        element = until(lambda: self.find(css), f"element {css}", timeout=timeout)
        self.call("POST", self.path(f"/element/{element}/click"), {})

    def type(self, css, text):
        element = until(lambda: self.find(css), f"element {css}")
        self.call("POST", self.path(f"/element/{element}/clear"), {})
        self.call("POST", self.path(f"/element/{element}/value"), {"text": text})

    def handles(self):
        return self.call("GET", self.path("/window/handles"))["value"]

    def switch(self, handle):
        self.call("POST", self.path("/window"), {"handle": handle})

    def close_window(self):
        """Closes the current window as its close button would."""
        self.call("DELETE", self.path("/window"))

    def screenshot_png(self):
        return base64.b64decode(self.call("GET", self.path("/screenshot"))["value"])

    def quit(self):
        if self.process.poll() is not None:
            return
        if self.session:
            try:
                self.call("DELETE", self.path(""), timeout=60)
            except (Failure, OSError):
                pass
        end(self.process)
        self.log.close()
