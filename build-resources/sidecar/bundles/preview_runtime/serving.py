"""Serving HTTP on uvicorn (httptools parser, uvloop) in as many processes as the connections need.

A server gives serve() one coroutine, handler(request) -> Answer, and a refusal(ApiError) -> Answer
in its own error shape. Database work goes through db.DB's asynchronous calls; blocking() runs
other work that would hold the loop (parsing a large document) on a thread. A request whose client
goes away before its answer is cancelled, and with it the statement it waits on.

What a client may hold is bounded, so slow or stuck clients never delay the others: a connection
with no request in progress is closed after IDLE_S, a request's headers must be complete within
HEADER_S of its first byte and its body within BODY_S of its headers, and answers the client
stops reading are dropped with the connection after BODY_S; every process takes at most
PEER_CONNECTIONS connections of one address and TOTAL_CONNECTIONS in all, and a new connection beyond
either takes the place of the one that has waited longest without a request being served.
"""

import asyncio
import collections
import functools
import logging
import re
import socket
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from .entry import serve_connections
from .processes import Acceptor, Worker
from .settings import BACKLOG, BODY_S, CONFIG, HEADER_S, IDLE_S, PORT, SERVER_ID, ApiError, hosts, log, log_soon
from .values import encode

MAX_BODY = 1024 * 1024
PEER_CONNECTIONS = 256
TOTAL_CONNECTIONS = 1024

JSON = b"application/json"

# Refusals the HTTP layer gives before a server sees the request are written as JSON too.
logging.getLogger("uvicorn.error").setLevel(logging.ERROR)


class Answer(tuple):
    """(status, body bytes, content type bytes, [(header, value) bytes])."""

    def __new__(cls, status, body, content_type=JSON, headers=()):
        return super().__new__(cls, (status, body, content_type, headers))


def json_answer(status, value, headers=()):
    return Answer(status, encode(value).encode("utf-8"), JSON, headers)


def health_answer(ok):
    status = {"status": "ok" if ok else "database_unavailable", "api": CONFIG["api_name"]}
    return json_answer(200 if ok else 503, dict(status, server_id=SERVER_ID) if SERVER_ID else status)


def default_refusal(err):
    return json_answer(err.status, {"error": {"code": err.code, "message": err.message}})


class Gone(Exception):
    """The client went away before its request was read."""


class Request:
    __slots__ = ("method", "path", "query", "_headers", "peer", "server", "_receive", "body_read")

    def __init__(self, scope, receive):
        self.method = scope["method"]
        self.path = scope["raw_path"]
        self.query = scope["query_string"]
        # Names as the parser gives them (lower case), a repeated one's last value kept; each
        # value is decoded when asked for, most never are.
        self._headers = dict(scope["headers"])
        self.peer = (scope.get("client") or ("", 0))[0]
        self.server = scope.get("server") or ("127.0.0.1", 0)  # the address the client reached
        self._receive = receive
        self.body_read = False

    def header(self, name, default=None):
        value = self._headers.get(name.encode("latin-1"))
        return default if value is None else value.decode("latin-1")

    def has_body(self):
        return self.header("content-length", "0").strip() not in ("", "0") or b"transfer-encoding" in self._headers

    async def body(self, require_json=True, limit=MAX_BODY):
        """The request body; the length must be given and, by default, the body must say it is JSON."""
        if b"transfer-encoding" in self._headers:
            raise ApiError(411, "length_required", "send the body with a content-length")
        length_text = self.header("content-length", "0").strip()
        if not length_text.isdigit() or len(length_text) > 12:
            raise ApiError(400, "bad_request", "content-length must be a whole number of bytes")
        if int(length_text) > limit:
            raise ApiError(413, "too_large", "request body too large")
        cycle: Any = getattr(self._receive, "__self__", None)
        if (
            _impl is not None
            and cycle.__class__ is _impl.RequestResponseCycle
            and not (cycle.more_body or cycle.disconnected or cycle.response_complete)
            and not cycle.waiting_for_100_continue
        ):
            # The whole body came with the request: taken as uvicorn's receive() would hand it over.
            cycle.flow.resume_reading()
            cycle.message_event.clear()
            raw, cycle.body = cycle.body, b""
        else:
            raw = await self._received()
        self.body_read = True
        if require_json:
            kind = self.header("content-type", "").split(";")[0].strip().lower()
            if kind != "application/json":
                raise ApiError(415, "unsupported_media_type", "send the body as application/json")
        return raw

    async def _received(self):
        chunks = []
        while True:
            message = await self._receive()
            if message["type"] == "http.disconnect":
                raise Gone()
            chunks.append(message.get("body", b""))
            if not message.get("more_body"):
                return b"".join(chunks)


_pool = None
_UNPRINTABLE = re.compile(rb"[^\x21-\x7e]")


def _printable(raw):
    """A request target for the log: what a terminal could take for a control sequence is escaped."""
    if _UNPRINTABLE.search(raw) is None:
        return raw.decode("ascii")
    return _UNPRINTABLE.sub(lambda m: b"\\x%02x" % m.group()[0], raw).decode("ascii")


async def blocking(fn, *args):
    """fn(*args) on one of this process's threads, for work that would hold the loop."""
    return await asyncio.get_running_loop().run_in_executor(_pool, fn, *args)


# transport -> the tasks answering its requests, cancelled when the connection is lost.
_running: dict = {}


def _app(handler, refusal):
    async def app(scope, receive, send):
        request = Request(scope, receive)
        # The connection of the request, whose loss cancels this task (see connection_lost).
        transport = getattr(getattr(receive, "__self__", None), "transport", None)
        # The serving loop given, the task is found without asking the system for this process's id.
        loop = _loop or asyncio.get_running_loop()
        task = asyncio.current_task(loop)
        tasks = _running.get(transport)
        if tasks is None:
            tasks = _running[transport] = set()
        tasks.add(task)
        try:
            status, body, content_type, headers = await handler(request)
        except ApiError as err:
            status, body, content_type, headers = refusal(err)
        except Gone:
            return
        except asyncio.CancelledError:
            if transport is None or not transport.is_closing():
                raise
            target = request.path + (b"?" + request.query if request.query else b"")
            log(f'{request.peer} "{request.method} {_printable(target)}" gone before its answer')
            return
        except Exception as err:  # keep serving; the log holds the details
            log(f"internal error: {type(err).__name__}: {err}")
            status, body, content_type, headers = refusal(ApiError(500, "internal", "internal error"))
        finally:
            tasks.discard(task)
            if not tasks and _running.get(transport) is tasks:
                del _running[transport]
        head = [(b"content-type", content_type), (b"content-length", b"%d" % len(body))]
        head.extend(headers)
        closing = not request.body_read and request.has_body()
        if closing:
            # What is left of an unread body is not worth reading.
            head.append((b"connection", b"close"))
        if not _written(getattr(receive, "__self__", None), transport, status, head, body, closing):
            try:
                await send({"type": "http.response.start", "status": status, "headers": head})
                await send({"type": "http.response.body", "body": body})
            except RuntimeError:
                pass  # the connection was dropped meanwhile
        target = request.path + (b"?" + request.query if request.query else b"")
        log_soon(
            f'{request.peer} "{request.method} {_printable(target)} HTTP/{scope["http_version"]}" {status} {len(body)}',
            loop,
        )

    return app


_impl: Any = None  # uvicorn's HTTP protocol module, once a server runs
_loop = None  # the loop that serves, once it runs


def _written(cycle, transport, status, head, body, closing):
    """Writes the answer at once, its head and body together, as uvicorn's send would in two
    writes (two system calls, two packets); False when that send must: the client is not reading
    what it was sent, it has gone, or the cycle is not uvicorn's own."""
    impl = _impl
    if (
        impl is None
        or cycle.__class__ is not impl.RequestResponseCycle
        or cycle.response_started
        or cycle.disconnected
        or cycle.flow.write_paused
        or transport is None
        or transport.is_closing()
        or status not in impl.STATUS_LINE
    ):
        return False
    cycle.response_started = True
    cycle.waiting_for_100_continue = False
    lines = [impl.STATUS_LINE[status]]
    for name, value in cycle.default_headers:
        lines += (name, b": ", value, b"\r\n")
    for name, value in head:
        lines += (name, b": ", value, b"\r\n")
        if name == b"connection" and value.lower() == b"close":
            closing = True
    if impl.CLOSE_HEADER in cycle.scope["headers"] and not closing:
        lines.append(b"connection: close\r\n")
        closing = True
    lines.append(b"\r\n")
    if cycle.scope["method"] != "HEAD":
        lines.append(body)
    transport.write(b"".join(lines))
    cycle.response_complete = True
    cycle.message_event.set()
    if closing or not cycle.keep_alive:
        cycle.keep_alive = False
        transport.close()
    cycle.on_response()
    return True


# ---- connections -----------------------------------------------------------------------------

_IDLE, _HEADERS, _BODY, _BUSY = range(4)
_INTERIM = b"HTTP/1.1 100 Continue\r\n\r\n"
_TCP_CLOSE = 7  # tcp_info's state once a reset has come
# When a half-closed connection is looked at again for the reset of a client that has gone: one
# round trip brings it, a second late on a loaded machine.
_PROBE_S = (0.05, 0.25, 1.0)
# The parser reads "content-length : 40" as a length where a proxy in front may not: a header name
# that is not a token frames the request two ways, so it is refused.
_TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9a-z]+")
_TOKENS_SEEN: set = set()  # header names found to be tokens


def _protocol_class(refusal, closed):
    """The HTTP protocol of one process; closed() runs once for each connection it served, when it ends."""
    global _impl
    from uvicorn.protocols.http import httptools_impl
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

    _impl = httptools_impl

    connections: dict = {}  # protocol -> None, in order of arrival
    per_peer: collections.Counter = collections.Counter()

    def refusal_bytes(status, code, message):
        _, body, content_type, _ = refusal(ApiError(status, code, message))
        reason = {400: b"Bad Request", 408: b"Request Timeout", 413: b"Payload Too Large", 503: b"Service Unavailable"}
        return b"".join(
            [
                b"HTTP/1.1 %d %s\r\n" % (status, reason.get(status, b"Refused")),
                b"content-type: " + content_type + b"\r\n",
                b"content-length: %d\r\nconnection: close\r\n\r\n" % len(body),
                body,
            ]
        )

    def evict(peer):
        """Closes the connection of `peer` (any peer when None) that has waited longest; False if none may go."""
        oldest = None
        for p in connections:
            if p.state != _BUSY and (peer is None or p.peer == peer) and (oldest is None or p.since < oldest.since):
                oldest = p
        if oldest is None:
            return False
        if oldest.state == _IDLE:
            oldest.close()
        else:
            oldest.refuse(503, "too_many_connections", "too many connections")
        return True

    class BoundedProtocol(HttpToolsProtocol):
        def connection_made(self, transport):
            super().connection_made(transport)
            self.peer = self.client[0] if self.client else ""
            self.timer, self.refused, self.sending_ended, self.probe_timer = None, False, False, None
            self.deadline = None  # when expired() is due; the timer may be set for earlier
            self.state, self.since = _IDLE, time.monotonic()
            full = per_peer[self.peer] >= PEER_CONNECTIONS and not evict(self.peer)
            full = full or (len(connections) >= TOTAL_CONNECTIONS and not evict(None))
            connections[self] = None
            per_peer[self.peer] += 1
            if full:
                self.refuse(503, "too_many_connections", "too many connections")
            else:
                self.arm(IDLE_S)

        def connection_lost(self, exc):
            self.disarm()
            if self.timer is not None:
                self.timer.cancel()
                self.timer = None
            if self.probe_timer is not None:
                self.probe_timer.cancel()
            for task in _running.pop(self.transport, ()):
                task.cancel()
            if connections.pop(self, 0) is None:
                per_peer[self.peer] -= 1
                if per_peer[self.peer] <= 0:
                    del per_peer[self.peer]
                closed()
            super().connection_lost(exc)

        def eof_received(self):
            # A client may end its sending once its request is whole (nc -N, some HTTP/1.0
            # scripts): that is no disconnect, what it asked is answered before the connection ends.
            self.sending_ended = True
            if self.state != _BUSY:
                return None
            cycle = self.cycle
            if (
                cycle is not None
                and not self.pipeline
                and not cycle.response_started
                and self.scope.get("http_version") == "1.1"
                and not self.flow.write_paused
            ):
                # A client that closed sends the same end: an interim answer, which one that has
                # gone answers with a reset, tells them apart.
                self.transport.write(_INTERIM)
                self.probe(_PROBE_S[0], 1)
            return True

        def probe(self, after, step):
            self.probe_timer = self.loop.call_later(after, self.probed, step)

        def probed(self, step):
            self.probe_timer = None
            if self.transport.is_closing():
                return
            sock = self.transport.get_extra_info("socket")
            try:
                gone = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == _TCP_CLOSE
            except (OSError, AttributeError):
                gone = False
            if gone:
                self.transport.abort()
            elif self.state == _BUSY:
                self.probe(_PROBE_S[min(step, len(_PROBE_S) - 1)], step + 1)

        # A deadline moves with every request; the timer is set anew only when it must fire
        # sooner, and one that fires early sets itself for the deadline it finds (a timer made
        # and cancelled three times a request cost more than the request's routing).
        def arm(self, seconds):
            self.deadline = deadline = self.loop.time() + seconds
            if self.timer is not None:
                if self.timer.when() <= deadline:
                    return
                self.timer.cancel()
            self.timer = self.loop.call_at(deadline, self.due)

        def disarm(self):
            self.deadline = None

        def due(self):
            self.timer = None
            if self.deadline is None:
                return
            if self.deadline > self.loop.time():
                self.timer = self.loop.call_at(self.deadline, self.due)
                return
            self.deadline = None
            self.expired()

        def expired(self):
            if self.state in (_HEADERS, _BODY):
                self.refuse(408, "timeout", "the request took too long to arrive")
            elif self.flow.write_paused:
                self.drop()
            elif self.state == _IDLE:
                self.close()

        def busy(self):
            """A request is in the server's hands: only answers that wait unread have a deadline."""
            self.state = _BUSY
            if not self.flow.write_paused:
                self.disarm()
            elif self.deadline is None:
                self.arm(BODY_S)

        def pause_writing(self):
            # A client that does not read its answers holds them no longer than a body may take.
            super().pause_writing()
            if self.deadline is None or self.state in (_BUSY, _IDLE):
                self.arm(BODY_S)

        def resume_writing(self):
            super().resume_writing()
            if self.state == _BUSY:
                self.disarm()
            elif self.state == _IDLE:
                self.arm(IDLE_S)

        def drop(self):
            """Ends the connection at once, also what waits unsent in the kernel (a reset, not a close
            that would wait for the client to read)."""
            self.disarm()
            sock = self.transport.get_extra_info("socket")
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except (OSError, AttributeError):
                pass
            self.transport.abort()

        def close(self):
            self.disarm()
            if not self.transport.is_closing():
                self.transport.close()

        def refuse(self, status, code, message):
            self.disarm()
            self.refused = True
            if not self.transport.is_closing():
                self.transport.write(refusal_bytes(status, code, message))
                self.transport.close()

        def send_400_response(self, msg):
            self.refuse(400, "bad_request", "the request is not valid HTTP")

        def data_received(self, data):
            if not self.refused:
                super().data_received(data)

        def on_message_begin(self):
            super().on_message_begin()
            if self.state == _IDLE:
                self.state, self.since = _HEADERS, time.monotonic()
                self.arm(HEADER_S)

        def on_headers_complete(self):
            length, chunked = None, False
            for k, v in self.headers:
                if k not in _TOKENS_SEEN:
                    if not _TOKEN.fullmatch(k):
                        return self.refuse(400, "bad_request", "the request is not valid HTTP")
                    if len(_TOKENS_SEEN) < 256:  # callers choose the names
                        _TOKENS_SEEN.add(k)
                if k == b"content-length":
                    if length is None:  # the first one given
                        length = v
                elif k == b"transfer-encoding":
                    chunked = True
            length = b"0" if length is None else length.strip()
            if length.isdigit() and int(length) > MAX_BODY:
                return self.refuse(413, "too_large", "request body too large")
            super().on_headers_complete()
            if self.state != _HEADERS:
                return
            if chunked or length not in (b"", b"0"):
                self.state = _BODY
                self.arm(BODY_S)
            else:
                self.busy()

        def on_body(self, body):
            if self.refused:
                return
            super().on_body(body)
            if self.cycle is not None and len(self.cycle.body) > MAX_BODY:
                self.refuse(413, "too_large", "request body too large")

        def on_message_complete(self):
            if self.refused:
                return
            super().on_message_complete()
            if self.state == _BODY:
                self.busy()

        def on_response_complete(self):
            # uvicorn's own, but for its keep-alive timer: this protocol's deadlines bound an idle
            # connection.
            self.server_state.total_requests += 1
            if self.transport.is_closing():
                return
            self.flow.resume_reading()
            if self.pipeline:
                cycle, app = self.pipeline.pop()
                task = self.loop.create_task(cycle.run_asgi(app))
                task.add_done_callback(self.tasks.discard)
                self.tasks.add(task)
            if self.cycle is not None and not self.cycle.response_complete:
                # A pipelined request has started; its body may still be on its way.
                if self.cycle.more_body:
                    self.state = _BODY
                    self.arm(BODY_S)
                else:
                    self.busy()
            elif self.sending_ended:
                self.close()
            elif self.flow.write_paused:
                self.state = _IDLE
            else:
                self.state, self.since = _IDLE, time.monotonic()
                self.arm(IDLE_S)

    return BoundedProtocol


# ---- processes -------------------------------------------------------------------------------


def _listen():
    """One listening socket per HOST address, all on one port (PORT, or the first free one), and
    what "listening on" names."""
    port = PORT
    sockets = []
    for host in hosts():
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(BACKLOG)
        s.setblocking(False)
        port = s.getsockname()[1]
        sockets.append(s)
    return sockets, f"{port} ({', '.join(hosts())})"


def _run(app, refusal, role: Acceptor | Worker):
    global _pool
    import uvicorn

    _pool = ThreadPoolExecutor(max_workers=2, thread_name_prefix="work")
    config = uvicorn.Config(
        app,
        loop="uvloop",
        # Its closed() is this process's role's.
        http=_protocol_class(refusal, role.closed),
        lifespan="off",
        log_config=None,
        log_level="error",
        access_log=False,
        timeout_keep_alive=IDLE_S,
        backlog=BACKLOG,
        server_header=False,
        # Nothing stands in front of a preview: a client's X-Forwarded-For names no one.
        proxy_headers=False,
    )

    class Server(uvicorn.Server):
        def install_signal_handlers(self):
            pass  # the process's own SIGTERM handler ends it at once

        async def startup(self, sockets=None):
            # No listener of uvicorn's own: connections come from the role, accepted or handed over.
            await super().startup(sockets=[])
            global _loop
            loop = _loop = asyncio.get_running_loop()
            make = functools.partial(config.http_protocol_class, config=config, server_state=self.server_state)

            async def serve_one(sock):
                try:
                    await loop.connect_accepted_socket(make, sock)
                except OSError:
                    sock.close()
                    role.closed()

            def adopt(sock):
                loop.create_task(serve_one(sock))

            def stop():
                self.should_exit = True

            role.start(loop, adopt, stop)

    Server(config).run()


def serve(handler, refusal=default_refusal):
    """Listens on every HOST address at one port, prints "listening on <port>" and serves, in more
    processes (PROCESSES at most) while more connections are held."""
    # Loaded before the spare copy forks, so all share them.
    import uvicorn.loops.uvloop  # noqa: F401
    import uvicorn.protocols.http.httptools_impl  # noqa: F401

    app = _app(handler, refusal)
    return serve_connections(_listen, lambda role: _run(app, refusal, role))
