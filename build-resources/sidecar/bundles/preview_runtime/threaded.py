"""Serving HTTP on threads: a fixed set of workers over the listening sockets, in one process, for
the servers not yet moved to the asyncio serving layer (serving.py)."""

import os
import queue
import re
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

from .db import check_database
from .settings import BACKLOG, WORKERS, ApiError, hosts, log
from .values import encode


class _WorkerServer(HTTPServer):
    """Hands accepted connections to a fixed set of workers, each with its own database connection."""

    request_queue_size = BACKLOG
    allow_reuse_address = True

    def __init__(self, address, handler, work):
        self.work = work
        super().__init__(address, handler)

    def process_request(self, request, client_address):
        self.work.put((self, request, client_address))


def _worker(work):
    while True:
        server, request, address = work.get()
        try:
            server.finish_request(request, address)
        except Exception:  # one broken connection must not end the worker
            server.handle_error(request, address)
        finally:
            server.shutdown_request(request)


class JsonHandler(BaseHTTPRequestHandler):
    """Answers in JSON, also for requests the HTTP layer itself refuses."""

    server_version = "CorvanePreview/1"
    protocol_version = "HTTP/1.1"
    default_request_version = "HTTP/1.0"  # a broken request line still gets a status line and headers
    timeout = 5  # an idle kept-alive connection gives its worker back
    disable_nagle_algorithm = True  # head and body leave at once, not after a delayed acknowledgement

    def parse_request(self):
        self._body_read = False
        return super().parse_request()

    def send_json(self, status, value, extra_headers=()):
        self.send_body(status, encode(value).encode("utf-8"), "application/json", extra_headers)

    def send_body(self, status, body, content_type, extra_headers=()):
        headers = getattr(self, "headers", None)
        unread = (
            headers is not None
            and not getattr(self, "_body_read", False)
            and (headers.get("content-length", "0").strip() not in ("", "0") or headers.get("transfer-encoding"))
        )
        if unread:  # what is left of the body would be read as the next request
            self.close_connection = True
            extra_headers = list(extra_headers) + [("connection", "close")]
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        # Head and body in one write.
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD":
            self._headers_buffer.append(body)
        self.wfile.write(b"".join(self._headers_buffer))
        self._headers_buffer = []

    def send_error(self, code, message=None, explain=None):
        self.close_connection = True
        try:
            self.send_json(
                code, {"error": {"code": "bad_request", "message": message or "bad request"}}, [("connection", "close")]
            )
        except OSError:
            pass

    def read_body(self, require_json=True):
        """The request body; the length must be given and writes must say they are JSON."""
        length_text = self.headers.get("content-length")
        if self.headers.get("transfer-encoding"):
            self.close_connection = True
            raise ApiError(411, "length_required", "send the body with a content-length")
        if length_text is None:
            length = 0
        else:
            if not re.fullmatch(r"\d{1,12}", length_text.strip()):
                self.close_connection = True
                raise ApiError(400, "bad_request", "content-length must be a whole number of bytes")
            length = int(length_text)
        if length > 1024 * 1024:
            self.close_connection = True
            raise ApiError(413, "too_large", "request body too large")
        raw = self.rfile.read(length) if length else b""
        self._body_read = True
        if require_json:
            kind = (self.headers.get("content-type") or "").split(";")[0].strip().lower()
            if kind != "application/json":
                raise ApiError(415, "unsupported_media_type", "send the body as application/json")
        return raw

    def log_message(self, fmt, *args):
        log(f"{self.address_string()} {fmt % args}")


def _serve(servers, workers):
    work = queue.Queue()
    for _ in range(workers):
        threading.Thread(target=_worker, args=(work,), daemon=True).start()
    for server in servers:
        server.work = work
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


def serve_http(handler):
    """Listens on every HOST address at one port, prints "listening on <port>" and serves on
    WORKERS threads. One process: forked copies over shared sockets would take connections in
    bursts, whichever woke first."""
    check_database()
    port = int(os.environ.get("PORT") or "0")
    servers = []
    for host in hosts():
        server = _WorkerServer((host, port), handler, None)
        port = server.server_address[1]
        servers.append(server)
    print(f"listening on {port} ({', '.join(hosts())})", flush=True)
    _serve(servers, WORKERS)
    return 0
