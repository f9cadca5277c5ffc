"""Frame loop: reads request frames from stdin, runs each request, writes answers.

Quick methods run inline on the reading thread; blocking ones on a small pool of workers; streams
on a thread each, as they last. Answers made while a chunk of input is handled go out together,
with one write and one flush.
"""

import json
import os
import queue
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import methods  # noqa: F401  (registers every area's methods)
from .errors import SidecarError
from .registry import METHODS

# Answered on the reading thread, without a hand-off: cheap and never blocking.
_INLINE = {"ping", "echo"}
_WORKERS = 16


class _Output:
    """Frames waiting for the pipe. The reading thread holds them while it handles a chunk of
    input and writes them in one go; other threads write at once (with whatever is waiting)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pending = []
        self._holding = threading.local()

    def hold(self):
        self._holding.on = True

    def release(self):
        self._holding.on = False
        with self._lock:
            self._flush_locked()

    def write(self, data):
        with self._lock:
            self._pending.append(data)
            if not getattr(self._holding, "on", False):
                self._flush_locked()

    def _flush_locked(self):
        if not self._pending:
            return
        data = b"".join(self._pending)
        self._pending.clear()
        out = sys.stdout.buffer
        out.write(data)
        out.flush()


_output = _Output()


def write_frame(frame):
    # NaN and Infinity are not JSON, nor a lone surrogate UTF-8: refusing them here lets the caller
    # answer with an error frame instead.
    line = json.dumps(frame, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    _output.write(line.encode("utf-8") + b"\n")


class _Workers:
    """A few daemon threads for blocking methods, started as the load needs them."""

    def __init__(self, limit):
        self._limit = limit
        self._jobs = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._threads = 0
        self._idle = 0
        self._queued = 0

    def submit(self, fn, *args):
        with self._lock:
            self._queued += 1
            start = self._queued > self._idle and self._threads < self._limit
            if start:
                self._threads += 1
        self._jobs.put((fn, args))
        if start:
            threading.Thread(target=self._work, daemon=True).start()

    def _work(self):
        while True:
            with self._lock:
                self._idle += 1
            fn, args = self._jobs.get()
            with self._lock:
                self._idle -= 1
                self._queued -= 1
            fn(*args)


_workers = _Workers(_WORKERS)


class StreamContext:
    """What a handler sees: the frame id and, for streams, the page's client frames."""

    def __init__(self, frame_id):
        self.id = frame_id
        self._frames = queue.Queue()
        self.cancelled = threading.Event()
        self._on_cancel = []
        self._cancel_lock = threading.Lock()

    def push(self, kind, payload=None):
        if kind == "client_cancel":
            with self._cancel_lock:
                self.cancelled.set()
                callbacks, self._on_cancel = self._on_cancel, []
            for fn in callbacks:
                fn()
        self._frames.put((kind, payload))

    def on_cancel(self, fn):
        """Calls fn once when the page cancels the stream (at once when it already has)."""
        with self._cancel_lock:
            if not self.cancelled.is_set():
                self._on_cancel.append(fn)
                return
        fn()

    def client_frames(self, timeout=None):
        """Yields client_frame payloads until client_end or client_cancel."""
        while True:
            try:
                kind, payload = self._frames.get(timeout=timeout)
            except queue.Empty:
                return
            if kind == "client_frame":
                yield payload
            else:
                return

    def next_client_frame(self, timeout):
        """(kind, payload) of the next client frame, or None after the timeout."""
        try:
            return self._frames.get(timeout=timeout)
        except queue.Empty:
            return None


_streams = {}
_streams_lock = threading.Lock()


def _error_frame(frame_id, err, end=False):
    frame = {"id": frame_id, "kind": "response", "error": err}
    if end:
        frame["end"] = True
    return frame


# The program writes a frame's id first; a line too broken to read can still be answered by it.
_ID_AT_START = re.compile(r'\s*\{\s*"id"\s*:\s*"((?:[^"\\]|\\.)*)"')


def _id_of_unreadable(line):
    m = _ID_AT_START.match(line)
    if not m:
        return None
    try:
        return json.loads('"' + m.group(1) + '"')
    except ValueError:
        return None


def _answer_unreadable(line, err):
    print(f"unreadable frame: {err}", file=sys.stderr, flush=True)
    frame_id = _id_of_unreadable(line)
    if frame_id is not None:
        details = {"message": str(err)}
        write_frame(_error_frame(frame_id, {"code": "sidecar.unreadable_frame", "details": details},
                                 end=frame_id.startswith("sub-")))


def _run_request(frame):
    frame_id = frame.get("id")
    cmd = frame.get("cmd")
    params = frame.get("payload")
    entry = METHODS.get(cmd)
    is_sub = isinstance(frame_id, str) and frame_id.startswith("sub-")
    if entry is None:
        write_frame(_error_frame(frame_id, {"code": "sidecar.unknown_method", "details": {"method": cmd}}, end=is_sub))
        return
    fn, stream = entry
    ctx = StreamContext(frame_id)
    if stream:
        with _streams_lock:
            _streams[frame_id] = ctx
    try:
        if stream:
            for item in fn(params, ctx):
                if ctx.cancelled.is_set():
                    break
                write_frame({"id": frame_id, "kind": "stream", "payload": item})
            if not ctx.cancelled.is_set():
                write_frame({"id": frame_id, "kind": "stream", "end": True})
        else:
            result = fn(params, ctx)
            write_frame({"id": frame_id, "kind": "response", "payload": result})
    except SidecarError as e:
        write_frame(_error_frame(frame_id, e.to_json(), end=is_sub))
    except Exception as e:  # a bug in a handler must not kill the loop
        write_frame(_error_frame(frame_id, {"code": "sidecar.internal", "details": {"message": str(e)}}, end=is_sub))
    finally:
        if stream:
            with _streams_lock:
                _streams.pop(frame_id, None)


class _ProxyHandler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _start_proxy():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _ProxyHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def _handle_line(raw):
    try:
        line = raw.decode("utf-8").strip()
    except UnicodeDecodeError as e:
        print(f"unreadable frame: {e}", file=sys.stderr, flush=True)
        return
    if not line:
        return
    try:
        frame = json.loads(line)
    except (ValueError, RecursionError) as e:  # nesting deeper than Python's stack
        _answer_unreadable(line, e)
        return
    if not isinstance(frame, dict):
        return
    kind = frame.get("kind")
    if kind == "request":
        entry = METHODS.get(frame.get("cmd"))
        if entry is None or frame.get("cmd") in _INLINE and not entry[1]:
            _run_request(frame)
        elif entry[1]:
            threading.Thread(target=_run_request, args=(frame,), daemon=True).start()
        else:
            _workers.submit(_run_request, frame)
    elif kind in ("client_frame", "client_end", "client_cancel"):
        with _streams_lock:
            ctx = _streams.get(frame.get("id"))
        if ctx is not None:
            ctx.push(kind, frame.get("payload"))


def run():
    port = _start_proxy()
    write_frame({"id": "sidecar-ready", "kind": "event", "payload": {"pid": os.getpid(), "proxy_port": port}})
    stdin = sys.stdin.buffer.raw if hasattr(sys.stdin.buffer, "raw") else sys.stdin.buffer
    buf = bytearray()
    while True:
        chunk = stdin.read(1 << 16)
        if not chunk:
            break
        start = len(buf)
        buf += chunk
        end = buf.rfind(b"\n", start)
        if end < 0:
            continue
        lines = bytes(buf[:end]).split(b"\n")
        del buf[: end + 1]
        _output.hold()
        try:
            for raw in lines:
                try:
                    _handle_line(raw)
                except Exception as e:  # one bad frame must not end the loop
                    print(f"frame failed: {e!r}", file=sys.stderr, flush=True)
        finally:
            _output.release()
    if buf.strip():
        _handle_line(bytes(buf))
    # stdin closed: the program is gone
    return 0
