"""The socket between the gRPC process and one of its worker processes, and the worker's loop.

A frame is its length (8 bytes) and a kind: a request (R, pickled), a cancel (C) of the request in
progress, and an answer: message bytes (B), none (N), a page of messages (P: their count and
lengths, then the bytes) or a refusal (E, pickled). Rows never cross as objects. A worker answers
one request at a time; a cancel stops the statement it is waiting on.
"""

import asyncio
import itertools
import os
import pickle
import select
import signal
import socket
import struct
import time

import preview_runtime as rt
from preview_runtime import ApiError
from preview_runtime.db import CONNECT_TIMEOUT_S

_LENGTH = struct.Struct("<Q")
_REQUEST, _CANCEL, _BODY, _NONE, _PAGE, _REFUSED = b"R", b"C", b"B", b"N", b"P", b"E"
_CANCEL_FRAME = _LENGTH.pack(1) + _CANCEL
ENDED = (503, "unavailable", "the worker building the answer ended")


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


# ---- in the worker ---------------------------------------------------------------------------


class _Cancel:
    """A cancel read from the socket while the database works stops the statement."""

    def __init__(self, channel):
        self.channel, self.asked = channel, False

    def read(self):
        if len(self.channel.recv(len(_CANCEL_FRAME), socket.MSG_WAITALL)) < len(_CANCEL_FRAME):
            os._exit(0)  # the gRPC process has gone
        self.asked = True

    def wait(self, conn):
        """psycopg2's wait callback: the socket is watched beside the database's."""
        import psycopg2
        import psycopg2.extensions as ext

        # A connection made through this callback has no connect_timeout of its own: it gets the
        # one the runtime gives every connection.
        connecting = conn.status == ext.STATUS_SETUP
        deadline = time.monotonic() + CONNECT_TIMEOUT_S if connecting else None
        if self.asked and not connecting:  # cancelled during an earlier statement of this request
            conn.cancel()
        while True:
            state = conn.poll()
            if state == ext.POLL_OK:
                return
            fd = conn.fileno()
            readable, writable, _ = select.select(
                [fd, self.channel] if state == ext.POLL_READ else [self.channel],
                [fd] if state == ext.POLL_WRITE else [],
                [],
                None if deadline is None else max(0.0, deadline - time.monotonic()),
            )
            if not readable and not writable:
                raise psycopg2.OperationalError("timeout expired")
            if self.channel in readable and not self.asked:
                self.read()
                if not connecting:
                    conn.cancel()


def serve_worker(channel, work):
    """A worker: one request at a time from its channel, each answered with work(name, *args)'s
    (ok, value) as bytes. It ends with the gRPC process, which holds the other end."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    channel.setblocking(True)
    cancel = _Cancel(channel)
    if rt.DB.name == "postgres":
        import psycopg2.extensions

        psycopg2.extensions.set_wait_callback(cancel.wait)
    while True:
        head = channel.recv(_LENGTH.size + 1, socket.MSG_WAITALL)
        if len(head) < _LENGTH.size + 1:
            os._exit(0)
        size = _LENGTH.unpack_from(head)[0] - 1
        body = channel.recv(size, socket.MSG_WAITALL) if size else b""
        if head[-1:] != _REQUEST:
            continue  # a cancel that came after its answer
        cancel.asked = False
        channel.sendall(_answer_frame(*work(*pickle.loads(body), cancelled=lambda: cancel.asked)))


# ---- in the gRPC process ---------------------------------------------------------------------


class Channel(asyncio.Protocol):
    """The gRPC process's end of one worker's channel: answered(proc) once the worker is free
    again, ended(proc) once it is gone."""

    def __init__(self, proc, answered, ended):
        self.proc, self.answered, self.ended = proc, answered, ended
        self.transport = self.answer = self.unsent = None
        self.opening = True
        self.buffer = bytearray()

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
                self._answered(_NONE, b"")

    def data_received(self, data):
        buffer = self.buffer
        if not buffer and len(data) > _LENGTH.size and _LENGTH.unpack_from(data)[0] == len(data) - _LENGTH.size:
            self._answered(data[_LENGTH.size : _LENGTH.size + 1], data[_LENGTH.size + 1 :])  # the usual: one read
            return
        buffer += data
        while len(buffer) >= _LENGTH.size:
            end = _LENGTH.size + _LENGTH.unpack_from(buffer)[0]
            if len(buffer) < end:
                return
            kind, payload = bytes(buffer[_LENGTH.size : _LENGTH.size + 1]), bytes(buffer[_LENGTH.size + 1 : end])
            del buffer[:end]
            self._answered(kind, payload)

    def _answered(self, kind, payload):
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
