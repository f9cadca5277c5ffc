"""Dispatch: runs each request frame's method and hands its answers to the transport.

Quick methods run inline on the reading thread; blocking ones on a small pool of workers, those
that read files the user picked on a smaller pool of their own (a file system or peer that stops
answering holds those, never the rest); streams on a thread each, as they last. A method gets its parameters already read (see params.py) and a
context; it never touches the frames.
"""

import queue
import threading

from . import methods  # noqa: F401  (registers every area's methods)
from .errors import SidecarError
from .params import Params
from .registry import METHODS
from .transport import error_frame, is_subscription, write_frame

# Answered on the reading thread, without a hand-off: cheap and never blocking.
_INLINE = {"ping", "echo"}
_WORKERS = 16
_FILE_WORKERS = 4


class _Workers:
    """A few daemon threads for blocking methods, started as the load needs them."""

    def __init__(self, limit):
        self._limit = limit
        self._jobs: queue.SimpleQueue = queue.SimpleQueue()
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


_pools = {"blocking": _Workers(_WORKERS), "files": _Workers(_FILE_WORKERS)}


class StreamContext:
    """What a handler sees: the frame id and, for streams, the page's client frames."""

    def __init__(self, frame_id):
        self.id = frame_id
        self._frames: queue.Queue = queue.Queue()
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


def _run_request(frame):
    frame_id = frame.get("id")
    cmd = frame.get("cmd")
    entry = METHODS.get(cmd)
    end = is_subscription(frame_id)
    if entry is None:
        write_frame(error_frame(frame_id, {"code": "sidecar.unknown_method", "details": {"method": cmd}}, end=end))
        return
    payload = frame.get("payload")
    params = payload if entry.raw else Params(payload)
    ctx = StreamContext(frame_id)
    if entry.stream:
        with _streams_lock:
            _streams[frame_id] = ctx
    try:
        if entry.stream:
            for item in entry.fn(params, ctx):
                if ctx.cancelled.is_set():
                    break
                write_frame({"id": frame_id, "kind": "stream", "payload": item})
            if not ctx.cancelled.is_set():
                write_frame({"id": frame_id, "kind": "stream", "end": True})
        else:
            result = entry.fn(params, ctx)
            write_frame({"id": frame_id, "kind": "response", "payload": result})
    except SidecarError as e:
        write_frame(error_frame(frame_id, e.to_json(), end=end))
    except Exception as e:  # a bug in a handler must not kill the loop
        write_frame(error_frame(frame_id, {"code": "sidecar.internal", "details": {"message": str(e)}}, end=end))
    finally:
        if entry.stream:
            with _streams_lock:
                _streams.pop(frame_id, None)


def dispatch(frame):
    """Handles one frame read by the transport: a request, or a client frame of an open stream."""
    kind = frame.get("kind")
    if kind == "request":
        entry = METHODS.get(frame.get("cmd"))
        if entry is None or frame.get("cmd") in _INLINE and not entry.stream:
            _run_request(frame)
        elif entry.stream:
            threading.Thread(target=_run_request, args=(frame,), daemon=True).start()
        else:
            _pools[entry.pool].submit(_run_request, frame)
    elif kind in ("client_frame", "client_end", "client_cancel"):
        with _streams_lock:
            ctx = _streams.get(frame.get("id"))
        if ctx is not None:
            ctx.push(kind, frame.get("payload"))
