"""Calls to the cloud console configured for the sidecar (CORVANE_VELLOC_URL).

Every call has a whole-request deadline (connecting, sending and reading the answer together) and
reads at most MAX_ANSWER_BYTES of an answer, so a console that trickles or never ends costs one
call its time limit and no more memory than one frame to the program holds."""

import http.client
import ipaddress
import json
import os
import socket
import ssl
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from .errors import SidecarError

TIME_LIMIT = 15
# An answer goes on to the program as one frame, which holds at most this much.
MAX_ANSWER_BYTES = 8 * 1024 * 1024
_CHUNK = 64 * 1024


def base_url():
    base = (os.environ.get("CORVANE_VELLOC_URL") or "").rstrip("/")
    if not base:
        raise SidecarError("velloc.not_configured", {"reason": "CORVANE_VELLOC_URL is not set"})
    parts = urllib.parse.urlsplit(base)
    if parts.scheme == "https" or (parts.scheme == "http" and _loopback(parts.hostname)):
        return base
    # Tokens must not travel in the clear to another machine.
    raise SidecarError("velloc.insecure_url", {"url": base})


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host or "").is_loopback
    except ValueError:
        return False


class _Deadline:
    """The end of one call: the connection it makes is shut at that moment, whatever it waits
    for then (a trickled header, TLS or body alike)."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.socks = []
        self.timer = threading.Timer(seconds, self._shut)
        self.timer.daemon = True
        self.timer.start()

    def passed(self):
        return time.monotonic() >= self.end

    def left(self):
        return max(0.001, self.end - time.monotonic())

    def watch(self, sock):
        with self.lock:
            self.socks.append(sock)
        if self.passed():
            self._shut()

    def _shut(self):
        with self.lock:
            socks = list(self.socks)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cancel(self):
        self.timer.cancel()


def _opener(deadline):
    """An opener whose connections the deadline shuts; the default handlers stay (the proxy
    settings of the environment among them)."""

    def connect(address, timeout=None, source_address=None):
        sock = socket.create_connection(address, deadline.left(), source_address)
        deadline.watch(sock)
        return sock

    def bounded(base):
        class Bounded(base):  # type: ignore[valid-type,misc]
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self._create_connection = connect

        return Bounded

    plain, secure = bounded(http.client.HTTPConnection), bounded(http.client.HTTPSConnection)

    class Http(urllib.request.HTTPHandler):
        def http_open(self, req):
            return self.do_open(plain, req)

    context = ssl.create_default_context()

    class Https(urllib.request.HTTPSHandler):
        def https_open(self, req):
            return self.do_open(secure, req, context=context)

    return urllib.request.build_opener(Http(), Https())


def _read(resp):
    """The answer's body, at most MAX_ANSWER_BYTES of it."""
    pieces: list[bytes] = []
    size = 0
    while True:
        piece = resp.read1(_CHUNK)
        if not piece:
            return b"".join(pieces)
        size += len(piece)
        if size > MAX_ANSWER_BYTES:
            raise SidecarError(
                "velloc.unreachable", {"reason": f"the console's answer is larger than {MAX_ANSWER_BYTES} bytes"}
            )
        pieces.append(piece)


def _parsed(raw):
    try:
        return json.loads(raw) if raw else None
    except (ValueError, RecursionError):  # not JSON, or nested past what the parser takes
        return None


def request(method, path, body=None, jwt=None):
    """(status, parsed reply or None). Raises SidecarError when the console cannot be reached,
    does not answer within TIME_LIMIT seconds or answers more than MAX_ANSWER_BYTES."""
    url = base_url() + path
    data = None if body is None else json.dumps(body, separators=(",", ":")).encode("utf-8")
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("accept", "application/json")
    if data is not None:
        req.add_header("content-type", "application/json")
    if jwt is not None:
        req.add_header("authorization", "Bearer " + jwt)
    deadline = _Deadline(TIME_LIMIT)
    try:
        try:
            with _opener(deadline).open(req, timeout=TIME_LIMIT) as resp:
                status, raw = resp.status, _read(resp)
        except urllib.error.HTTPError as e:
            with e:
                status, raw = e.code, _read(e)
    except (urllib.error.URLError, OSError, ValueError, http.client.HTTPException) as e:
        late = deadline.passed() or isinstance(getattr(e, "reason", e), TimeoutError)
        reason = f"the console did not answer within {TIME_LIMIT} s" if late else str(getattr(e, "reason", e))
        raise SidecarError("velloc.unreachable", {"reason": reason}) from None
    finally:
        deadline.cancel()
    if deadline.passed():  # what arrived whole as the connection was shut is too late all the same
        raise SidecarError("velloc.unreachable", {"reason": f"the console did not answer within {TIME_LIMIT} s"})
    return status, _parsed(raw)


def call(method, path, body=None, jwt=None):
    """The reply of a 2xx answer; any other status is the error "velloc.http_error"."""
    status, reply = request(method, path, body, jwt)
    if 200 <= status < 300:
        return reply
    raise SidecarError("velloc.http_error", {"status": status, "body": reply})


def quote(segment):
    return urllib.parse.quote(str(segment), safe="")
