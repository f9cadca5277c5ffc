"""The frame transport: newline-delimited JSON frames read from stdin and written to stdout.

Frames that arrive in one chunk of input are handed on one after another and the answers made
meanwhile go out together, with one write and one flush. Nothing here knows the methods.
"""

import json
import re
import sys
import threading

from .bundled import preview_common


class _Output:
    """Frames waiting for the pipe. The reading thread holds them while it handles a chunk of
    input and writes them in one go; other threads write at once (with whatever is waiting)."""

    def __init__(self, stream):
        self._stream = stream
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
        self._stream.write(data)
        self._stream.flush()


_output = None


def _out():
    global _output
    if _output is None:
        _output = _Output(sys.stdout.buffer)
    return _output


# The program reads no longer line from us: one over it would stop its reading for the whole run.
MAX_LINE = 8_388_608


def _encode(frame):
    # NaN and Infinity are not JSON, nor a lone surrogate UTF-8: refusing them here lets the caller
    # answer with an error frame instead.
    return json.dumps(frame, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")


def write_frame(frame):
    data = _encode(frame)
    if len(data) > MAX_LINE:
        # Only this answer fails; the stream it belongs to, if any, goes on.
        print(f"answer of {len(data)} bytes refused: over the line limit", file=sys.stderr, flush=True)
        refused = {"code": "sidecar.answer_too_large", "details": {"bytes": len(data), "limit": MAX_LINE}}
        data = _encode(error_frame(frame.get("id"), refused, end=bool(frame.get("end"))))
    _out().write(data + b"\n")


def error_frame(frame_id, err, end=False):
    frame = {"id": frame_id, "kind": "response", "error": err}
    if end:
        frame["end"] = True
    return frame


def is_subscription(frame_id):
    """A stream's frames carry a "sub-" id; its error frame also ends it."""
    return isinstance(frame_id, str) and frame_id.startswith("sub-")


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


def _answer_unreadable(line, err, code="sidecar.unreadable_frame"):
    print(f"unreadable frame: {err}", file=sys.stderr, flush=True)
    frame_id = _id_of_unreadable(line)
    if frame_id is not None:
        details: dict = {"message": str(err)}
        if code == "sidecar.frame_too_large":
            details["limit"] = MAX_LINE
        write_frame(error_frame(frame_id, {"code": code, "details": details}, end=is_subscription(frame_id)))


def _read_line(raw, handle):
    if isinstance(raw, preview_common.TooLong):
        _answer_unreadable(
            raw.head.decode("utf-8", "replace"), f"a frame over {MAX_LINE} bytes", "sidecar.frame_too_large"
        )
        return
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
    if isinstance(frame, dict):
        handle(frame)


def serve(handle):
    """Reads frames until stdin closes and calls handle(frame) with each object frame. A line
    longer than the program ever writes (MAX_LINE) is refused, its bytes not kept."""
    stdin = sys.stdin.buffer.raw if hasattr(sys.stdin.buffer, "raw") else sys.stdin.buffer
    out = _out()
    lines = preview_common.LineSplitter(MAX_LINE)
    while True:
        chunk = stdin.read(1 << 16)
        if not chunk:
            break
        found = lines.feed(chunk)
        if not found:
            continue
        out.hold()
        try:
            for raw in found:
                try:
                    _read_line(raw, handle)
                except Exception as e:  # one bad frame must not end the loop
                    print(f"frame failed: {e!r}", file=sys.stderr, flush=True)
        finally:
            out.release()
    for raw in lines.end():
        _read_line(raw, handle)
