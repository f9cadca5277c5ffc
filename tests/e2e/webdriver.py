"""A small W3C WebDriver client over urllib, and the driver process that hosts the program."""
import base64
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _request(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read() or b"{}").get("value")
    except urllib.error.HTTPError as e:
        text = e.read().decode(errors="replace")
        try:
            value = json.loads(text).get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
        except ValueError:
            raise WebDriverError(text) from None


class Driver:
    """WebKitWebDriver on a free loopback port; its output (and the program's) goes to `log_path`."""

    def __init__(self, log_path, env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], stdout=self.log, stderr=subprocess.STDOUT, env=env
        )
        # The driver is ready once its status answers; give up if it exits or never answers.
        for _ in range(200):
            if self.proc.poll() is not None:
                raise WebDriverError(f"WebKitWebDriver exited with {self.proc.returncode}")
            try:
                if _request("GET", self.base + "/status", timeout=2).get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.05)
        raise WebDriverError("WebKitWebDriver did not become ready")

    def session(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        # A program that dies before it connects leaves the driver waiting: bound the wait.
        value = _request("POST", self.base + "/session", caps, timeout=90)
        return Session(self.base, value["sessionId"])

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Session:
    def __init__(self, base, sid):
        self.url = f"{base}/session/{sid}"

    def _call(self, method, path, body=None):
        return _request(method, self.url + path, body)

    def navigate(self, url):
        self._call("POST", "/url", {"url": url})

    def current_url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self._call("POST", "/window/rect", rect)

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def set_script_timeout(self, ms):
        self._call("POST", "/timeouts", {"script": ms})

    def wait_for(self, script, *args, attempts=200):
        """Polls a script until it returns a truthy value (bounded, not a timing check)."""
        for _ in range(attempts):
            value = self.execute(script, *args)
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"never true: {script}")

    def find(self, css):
        """The first element matching a CSS selector (its WebDriver reference)."""
        found = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def send_keys(self, element, text):
        """Types into an element as a keyboard would (WebDriver key codes allowed)."""
        self._call("POST", f"/element/{element}/value", {"text": text})

    def screenshot(self, path=None):
        """The window's content as base64 PNG; also written to `path` when one is given."""
        png = self._call("GET", "/screenshot")
        if path:
            with open(path, "wb") as f:
                f.write(base64.b64decode(png))
        return png

    def delete(self):
        try:
            self._call("DELETE", "")
        except (OSError, WebDriverError):
            pass
