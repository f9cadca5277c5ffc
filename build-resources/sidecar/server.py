"""Frame loop: reads request frames from stdin, runs each on a worker thread, writes answers."""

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

_out_lock = threading.Lock()


def write_frame(frame):
    # NaN and Infinity are not JSON: refuse them here so the caller gets an error frame.
    line = json.dumps(frame, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class StreamContext:
    """What a handler sees: the frame id and, for streams, the page's client frames."""

    def __init__(self, frame_id):
        self.id = frame_id
        self._frames = queue.Queue()
        self.cancelled = threading.Event()

    def push(self, kind, payload=None):
        if kind == "client_cancel":
            self.cancelled.set()
        self._frames.put((kind, payload))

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


def run():
    port = _start_proxy()
    write_frame({"id": "sidecar-ready", "kind": "event", "payload": {"pid": os.getpid(), "proxy_port": port}})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            frame = json.loads(line)
        except (ValueError, RecursionError) as e:  # nesting deeper than Python's stack
            _answer_unreadable(line, e)
            continue
        if not isinstance(frame, dict):
            continue
        kind = frame.get("kind")
        if kind == "request":
            threading.Thread(target=_run_request, args=(frame,), daemon=True).start()
        elif kind in ("client_frame", "client_end", "client_cancel"):
            with _streams_lock:
                ctx = _streams.get(frame.get("id"))
            if ctx is not None:
                ctx.push(kind, frame.get("payload"))
    # stdin closed: the program is gone
    return 0
