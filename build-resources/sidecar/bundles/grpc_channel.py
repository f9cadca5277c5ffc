"""The socket between the gRPC process and one of its worker processes, and the worker's loop.

A frame is its length (8 bytes), a kind and the number of its request (4 bytes): a request (R,
pickled), a cancel (C) of a request in progress, and an answer: message bytes (B), none (N), a
page of messages (P: their count and lengths, then the bytes) or a refusal (E, pickled). Rows never
cross as objects. A worker answers the requests it is given each on a task of its own, reading
through the runtime's database API on an event loop of its own; a cancel cancels the request's
task, which stops its statement, and is answered like any request.
"""

import asyncio
import functools
import itertools
import os
import pickle
import signal
import struct
import traceback
from typing import Any

from preview_runtime import ApiError, log

_HEAD = struct.Struct("<QcI")  # the length of what follows it, the kind, the request's number
_TAIL = _HEAD.size - 8  # what the length counts of the head: the kind and the number
_REQUEST, _CANCEL, _BODY, _NONE, _PAGE, _REFUSED = b"R", b"C", b"B", b"N", b"P", b"E"
ENDED = (503, "unavailable", "the worker building the answer ended")
_CANCELLED = (499, "cancelled", "the call was cancelled")
_FAILED = (500, "internal", "the server could not answer")


def _frame(kind, number, payload=b""):
    return _HEAD.pack(_TAIL + len(payload), kind, number) + payload


def request(name, *args):
    """The payload of a request frame."""
    return pickle.dumps((name, *args))


def _answer_frame(number, ok, value):
    if not ok:
        return _frame(_REFUSED, number, pickle.dumps(value))
    if value is None:
        return _frame(_NONE, number)
    if value.__class__ is list:
        lengths = struct.pack(f"<I{len(value)}I", len(value), *map(len, value))
        return b"".join([_HEAD.pack(_TAIL + len(lengths) + sum(map(len, value)), _PAGE, number), lengths, *value])
    return b"".join([_HEAD.pack(_TAIL + len(value), _BODY, number), value])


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
    """Cuts what a socket brings into frames: frame(kind, number, payload) for each."""

    def __init__(self):
        self.buffer = bytearray()

    def data_received(self, data):
        buffer = self.buffer
        if not buffer and len(data) >= _HEAD.size:
            length, kind, number = _HEAD.unpack_from(data)
            if length == len(data) - 8:
                self.frame(kind, number, data[_HEAD.size :])  # the usual: one frame, one read
                return
        buffer += data
        while len(buffer) >= _HEAD.size:
            length, kind, number = _HEAD.unpack_from(buffer)
            end = 8 + length
            if len(buffer) < end:
                return
            payload = bytes(buffer[_HEAD.size : end])
            del buffer[:end]
            self.frame(kind, number, payload)

    def frame(self, kind, number, payload):
        raise NotImplementedError


# ---- in the worker ---------------------------------------------------------------------------


class _Worker(_Frames):
    def __init__(self, work):
        super().__init__()
        self.work, self.tasks = work, {}
        self.transport: Any = None  # the worker's pipe, once made

    def connection_made(self, transport):
        self.transport = transport

    def frame(self, kind, number, payload):
        if kind == _REQUEST:
            task = asyncio.get_running_loop().create_task(self.work(*pickle.loads(payload)))
            self.tasks[number] = task
            task.add_done_callback(functools.partial(self.answer, number))
        elif kind == _CANCEL:
            running = self.tasks.get(number)  # none for one that came after its answer
            if running is not None:
                running.cancel()

    def answer(self, number, task):
        # From the task's end, however it came: one cancelled before its first step never runs a
        # line of its own, and the gRPC process frees the request's place only on its answer.
        del self.tasks[number]
        if task.cancelled():
            ok, value = False, _CANCELLED
        elif task.exception() is not None:
            log("".join(traceback.format_exception(task.exception())))
            ok, value = False, _FAILED
        else:
            ok, value = task.result()
        self.transport.write(_answer_frame(number, ok, value))

    def connection_lost(self, exc):
        os._exit(0)  # the gRPC process has gone


def fast_loop():
    """uvloop's event loop where it is installed (what the HTTP styles run on): fewer wake-ups a
    call than asyncio's own."""
    try:
        import uvloop
    except ImportError:
        return
    uvloop.install()


def serve_worker(channel, work):
    """A worker: the requests its channel brings, each answered with await work(name, *args)'s
    (ok, value) as bytes. It ends with the gRPC process, which holds the other end."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    fast_loop()

    async def serve():
        loop = asyncio.get_running_loop()
        await loop.create_unix_connection(lambda: _Worker(work), sock=channel)
        await loop.create_future()  # until the channel ends

    asyncio.run(serve())


# ---- in the gRPC process ---------------------------------------------------------------------


class Channel(_Frames):
    """The gRPC process's end of one worker's channel: answered(proc) once the worker has answered
    a request, ended(proc) once it is gone."""

    def __init__(self, proc, answered, ended):
        super().__init__()
        self.proc, self.answered, self.ended = proc, answered, ended
        self.transport = None
        self.opening = True
        self.answers = {}  # request number -> future of its (kind, payload)
        self.unsent = []  # frames asked for before the socket is watched
        self.numbers = itertools.count()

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
        transport.writelines(self.unsent)
        self.unsent = []

    def ask(self, payload):
        """(number, future of the worker's (kind, payload) answer) of a request."""
        if self.transport is None and not self.opening:  # it ended while the call was given it
            raise ApiError(*ENDED)
        number = next(self.numbers) & 0xFFFFFFFF
        answer = self.answers[number] = asyncio.get_running_loop().create_future()
        frame = _frame(_REQUEST, number, payload)
        if self.transport is None:
            self.unsent.append(frame)  # written once the socket is watched, a moment from now
        else:
            self.transport.write(frame)
        return number, answer

    def cancel(self, number):
        if number in self.answers:
            frame = _frame(_CANCEL, number)
            if self.transport is not None:
                self.transport.write(frame)
            else:
                self.unsent.append(frame)

    def frame(self, kind, number, payload):
        answer = self.answers.pop(number, None)
        self.answered(self.proc)
        if answer is not None and not answer.done():
            answer.set_result((kind, payload))

    def connection_lost(self, exc):
        self.transport, self.opening, self.unsent = None, False, []
        answers, self.answers = self.answers, {}
        self.ended(self.proc)
        for answer in answers.values():
            if not answer.done():
                answer.set_exception(ApiError(*ENDED))

    def close(self):
        if self.transport is not None:
            self.transport.close()
        elif self.opening:
            self.proc.channel.close()
