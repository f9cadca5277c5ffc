"""The socket between the gRPC process and one of its worker processes, and the worker's loop.

A frame is its length (8 bytes) and a kind: a request (R, pickled), a cancel (C) of the request in
progress, and an answer: message bytes (B), none (N), a page of messages (P: their count and
lengths, then the bytes) or a refusal (E, pickled). Rows never cross as objects. A worker answers
one request at a time, reading through the runtime's database API on an event loop of its own; a
cancel cancels the request's task, which stops its statement, and is answered like any request.
"""

import asyncio
import itertools
import os
import pickle
import signal
import struct

from preview_runtime import ApiError

_LENGTH = struct.Struct("<Q")
_HEAD = _LENGTH.size + 1
_REQUEST, _CANCEL, _BODY, _NONE, _PAGE, _REFUSED = b"R", b"C", b"B", b"N", b"P", b"E"
_CANCEL_FRAME = _LENGTH.pack(1) + _CANCEL
ENDED = (503, "unavailable", "the worker building the answer ended")
_CANCELLED = (499, "cancelled", "the call was cancelled")


def _frame(kind, payload=b""):
    return b"".join([_LENGTH.pack(1 + len(payload)), kind, payload])


def request_frame(name, *args):
    return _frame(_REQUEST, pickle.dumps((name, *args)))


def _answer_frame(ok, value):
    if not ok:
        return _frame(_REFUSED, pickle.dumps(value))
    if value is None:
        return _frame(_NONE)
    if value.__class__ is list:
        return _frame(_PAGE, struct.pack(f"<I{len(value)}I", len(value), *map(len, value)) + b"".join(value))
    return _frame(_BODY, value)


def answer(kind, payload):
    """(ok, value) of an answer frame, as work() gave it in the worker."""
    if kind == _BODY:
        return True, payload
    if kind == _NONE:
        return True, None
    if kind == _PAGE:
        (count,) = struct.unpack_from("<I", payload)
        ends = list(itertools.accumulate(struct.unpack_from(f"<{count}I", payload, 4), initial=4 + 4 * count))
        return True, [payload[a:b] for a, b in zip(ends, ends[1:])]
    return False, pickle.loads(payload)


class _Frames(asyncio.Protocol):
    """Cuts what a socket brings into frames: frame(kind, payload) for each."""

    def __init__(self):
        self.buffer = bytearray()

    def data_received(self, data):
        buffer = self.buffer
        if not buffer and len(data) > _LENGTH.size and _LENGTH.unpack_from(data)[0] == len(data) - _LENGTH.size:
            self.frame(data[_LENGTH.size : _HEAD], data[_HEAD:])  # the usual: one frame, one read
            return
        buffer += data
        while len(buffer) >= _LENGTH.size:
            end = _LENGTH.size + _LENGTH.unpack_from(buffer)[0]
            if len(buffer) < end:
                return
            kind, payload = bytes(buffer[_LENGTH.size : _HEAD]), bytes(buffer[_HEAD:end])
            del buffer[:end]
            self.frame(kind, payload)

    def frame(self, kind, payload):
        raise NotImplementedError


# ---- in the worker ---------------------------------------------------------------------------


class _Worker(_Frames):
    def __init__(self, work):
        super().__init__()
        self.work, self.transport, self.task = work, None, None

    def connection_made(self, transport):
        self.transport = transport

    def frame(self, kind, payload):
        if kind == _REQUEST:
            self.task = asyncio.get_running_loop().create_task(self.answer(pickle.loads(payload)))
        elif kind == _CANCEL and self.task is not None:
            self.task.cancel()  # one that came after its answer finds the task done

    async def answer(self, request):
        try:
            ok, value = await self.work(*request)
        except asyncio.CancelledError:
            ok, value = False, _CANCELLED
        self.transport.write(_answer_frame(ok, value))

    def connection_lost(self, exc):
        os._exit(0)  # the gRPC process has gone


def fast_loop():
    """uvloop's event loop where it is installed (what the HTTP styles run on): fewer wake-ups a
    call than asyncio's own, and the database links' readiness comes in the order they expect."""
    try:
        import uvloop
    except ImportError:
        return
    uvloop.install()


def serve_worker(channel, work):
    """A worker: one request at a time from its channel, each answered with await work(name,
    *args)'s (ok, value) as bytes. It ends with the gRPC process, which holds the other end."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    fast_loop()

    async def serve():
        loop = asyncio.get_running_loop()
        await loop.create_unix_connection(lambda: _Worker(work), sock=channel)
        await loop.create_future()  # until the channel ends

    asyncio.run(serve())


# ---- in the gRPC process ---------------------------------------------------------------------


class Channel(_Frames):
    """The gRPC process's end of one worker's channel: answered(proc) once the worker is free
    again, ended(proc) once it is gone."""

    def __init__(self, proc, answered, ended):
        super().__init__()
        self.proc, self.answered, self.ended = proc, answered, ended
        self.transport = self.answer = self.unsent = None
        self.opening = True

    @classmethod
    def open(cls, loop, proc, answered, ended):
        link = proc.link = cls(proc, answered, ended)

        async def connect():
            try:
                await loop.create_unix_connection(lambda: link, sock=proc.channel)
            except OSError as err:
                link.connection_lost(err)

        loop.create_task(connect())
        return link

    def connection_made(self, transport):
        self.transport, self.opening = transport, False
        if self.unsent is not None:
            transport.write(self.unsent)
            self.unsent = None

    def ask(self, frame):
        """The future of the worker's (kind, payload) answer to `frame`."""
        if self.transport is None and not self.opening:  # it ended while the call was given it
            raise ApiError(*ENDED)
        self.answer = asyncio.get_running_loop().create_future()
        if self.transport is None:
            self.unsent = frame  # written once the socket is watched, a moment from now
        else:
            self.transport.write(frame)
        return self.answer

    def cancel(self):
        if self.answer is not None:
            if self.transport is not None:
                self.transport.write(_CANCEL_FRAME)
            elif self.unsent is not None:  # never sent: the worker is free as it is
                self.unsent = None
                self.frame(_NONE, b"")

    def frame(self, kind, payload):
        answer, self.answer = self.answer, None
        self.answered(self.proc)
        if answer is not None and not answer.done():
            answer.set_result((kind, payload))

    def connection_lost(self, exc):
        self.transport, self.opening, self.unsent = None, False, None
        answer, self.answer = self.answer, None
        self.ended(self.proc)
        if answer is not None and not answer.done():
            answer.set_exception(ApiError(*ENDED))

    def close(self):
        if self.transport is not None:
            self.transport.close()
        elif self.opening:
            self.proc.channel.close()
