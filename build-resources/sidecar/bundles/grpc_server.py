"""Preview server of a generated gRPC bundle (grpcio's asyncio server, grpc_tools, protobuf;
psycopg2 or PyMySQL).

The bundle's .proto is compiled at start; per table the service answers List (limit, offset),
Stream (the rows one message each), and for tables with a key Get, Collect (a stream of keys in,
one list out) and Lookup (a stream of keys in, a row out for each). Server reflection lists and
describes all of it. Callers send their token as "authorization" metadata. Settings as
the preview_runtime package describes them. Prints "listening on <port>" once ready.

One process speaks gRPC (grpc.aio: a held stream or a slow peer costs a coroutine, never a
thread); reading rows and building the answers' bytes runs on two threads of it while few calls
come, and beyond that in worker processes started as calls arrive (forked from a copy of this
process made at start), up to twice CORVANE_PREVIEW_PROCESSES, 8 at most, so answers are not bound
to one core, also when every client shares one connection. Each worker has a socket of its own
and its own database connection and takes one request at a time: the request goes out as one
frame, the answer's wire bytes come back; a cancelled call stops its statement. A worker ends
after CORVANE_PREVIEW_SHRINK_S seconds without a call. What one peer may hold is bounded: streams
per connection, calls per address (CORVANE_PREVIEW_MAX_CALLS_PER_PEER), the size of a request, the
keys of one Collect, idle connections and peers that stop answering pings.
"""

import asyncio
import collections
import concurrent.futures
import datetime
import decimal
import itertools
import operator
import os
import pickle
import select
import signal
import socket
import struct
import sys
import time
import traceback

import grpc
from google.protobuf.descriptor import FieldDescriptor
from google.protobuf.message import DecodeError

import grpc_runtime
import preview_runtime as rt
from preview_runtime import ApiError, processes
from preview_runtime.db import CONNECT_TIMEOUT_S
from preview_runtime.settings import SERVER_ID

# Dates and times as ISO text, read from the database's text: every value it holds, BC and
# infinities too.
rt.DB.dates_as_text()


if rt.DB.name == "postgres":
    import psycopg2.extensions

    # Numerics as the database's text, which is exact: no Decimal made only to be written out.
    psycopg2.extensions.register_type(psycopg2.extensions.new_type((1700,), "NUMERIC_TEXT", lambda text, cursor: text))

SERVED = rt.CONFIG["served"]
SERVICE = f"{SERVED['proto_package']}.{SERVED['proto_service']}"
PAGE = 500
MAX_REQUEST_BYTES = 64 * 1024  # a request holds a page's bounds or one key
MAX_STREAMS_PER_CONNECTION = 100
MAX_CALLS_PER_PEER = max(1, int(os.environ.get("CORVANE_PREVIEW_MAX_CALLS_PER_PEER", "256")))
SERVER_OPTIONS = [
    ("grpc.so_reuseport", 0),
    ("grpc.max_receive_message_length", MAX_REQUEST_BYTES),
    ("grpc.max_concurrent_streams", MAX_STREAMS_PER_CONNECTION),
    ("grpc.max_metadata_size", 16 * 1024),
    # A peer that has gone without closing is found by a ping it does not answer.
    ("grpc.keepalive_time_ms", 60_000),
    ("grpc.keepalive_timeout_ms", 20_000),
    ("grpc.keepalive_permit_without_calls", 1),
    ("grpc.http2.min_ping_interval_without_data_ms", 10_000),
    ("grpc.http2.max_ping_strikes", 2),
    ("grpc.max_connection_idle_ms", 5 * 60_000),
    ("grpc.server_handshake_timeout_ms", 10_000),
]
_CODES = {
    400: grpc.StatusCode.INVALID_ARGUMENT,
    401: grpc.StatusCode.UNAUTHENTICATED,
    403: grpc.StatusCode.PERMISSION_DENIED,
    404: grpc.StatusCode.NOT_FOUND,
    409: grpc.StatusCode.ALREADY_EXISTS,
    413: grpc.StatusCode.RESOURCE_EXHAUSTED,
    429: grpc.StatusCode.RESOURCE_EXHAUSTED,
    503: grpc.StatusCode.UNAVAILABLE,
    504: grpc.StatusCode.DEADLINE_EXCEEDED,
}


def load_descriptors():
    files = list(grpc_runtime.compile_proto(str(rt.HERE), f"{SERVED['proto_package']}.proto").file)
    return files, grpc_runtime.Descriptors(files)


# ---- rows to messages (in the worker processes) ----------------------------------------------


def _text(v):
    if v.__class__ is str:
        return v
    v = rt.plain(v)
    return v if isinstance(v, str) else rt.encode(v)


def _decimal(v):
    # A Decimal's own text is exact and names NaN and the infinities as the documents do. The
    # database's text (what PostgreSQL's rows bring) is the same but below 1e-6, which a Decimal
    # writes with an exponent: text that may be such a number is written as a Decimal would.
    if v.__class__ is not str:
        return str(v)
    return str(decimal.Decimal(v)) if "0.000000" in v[:9] else v


def _json(v):
    return v if v.__class__ is str else rt.encode(v)


_CONVERT = {
    "int16": int,
    "int32": int,
    "int64": int,
    "float": float,
    "boolean": bool,
    "decimal": _decimal,
    "bytes": bytes,
    "json": _json,
}


def _array(v, convert):
    # An absent value is a NULL element; a list inside is the next dimension of the array.
    return {
        "items": [
            {} if x is None else {"array": _array(x, convert)} if x.__class__ is list else {"value": convert(x)}
            for x in v
        ]
    }


# ---- the wire form of rows, written directly: a field is a few byte strings joined, where building
# messages through reflection costs several times as much per field.

_VARINTS = [bytes([v]) if v < 0x80 else bytes([v & 0x7F | 0x80, v >> 7]) for v in range(1 << 14)]
_MASK64 = (1 << 64) - 1


def _varint(v):
    if 0 <= v < 16384:
        return _VARINTS[v]
    v &= _MASK64  # a negative number takes ten bytes, as two's complement
    out = bytearray()
    while v > 0x7F:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _tag(number, wire):
    return _varint(number << 3 | wire)


_DOUBLE = struct.Struct("<d").pack
_FD = FieldDescriptor


def _scalar(number, kind, convert, explicit):
    """value -> bytes of one scalar field (b"" for a default value, unless explicit presence writes
    it too); None for a type rows do not have."""
    tag = _tag(number, 2 if kind in (_FD.TYPE_STRING, _FD.TYPE_BYTES) else 1 if kind == _FD.TYPE_DOUBLE else 0)
    if kind in (_FD.TYPE_INT32, _FD.TYPE_INT64):

        def whole(v):
            if v.__class__ is not int:
                v = convert(v)
            if not v and not explicit:
                return b""
            return tag + (_VARINTS[v] if 0 <= v < 16384 else _varint(v))

        return whole
    if kind == _FD.TYPE_BOOL:
        yes, no = tag + b"\x01", tag + b"\x00" if explicit else b""
        return lambda v: yes if convert(v) else no
    if kind == _FD.TYPE_DOUBLE:
        return lambda v: tag + _DOUBLE(convert(v))
    if kind == _FD.TYPE_STRING:
        always = convert is _decimal  # its text too is checked

        def text(v):
            b = (v if v.__class__ is str and not always else convert(v)).encode("utf-8")
            n = len(b)
            if not n and not explicit:
                return b""
            return tag + (_VARINTS[n] if n < 16384 else _varint(n)) + b

        return text
    if kind == _FD.TYPE_BYTES:

        def data(v):
            b = convert(v)
            return tag + _varint(len(b)) + b if b or explicit else b""

        return data
    return None


def _embedded(number, body):
    tag = _tag(number, 2)
    return lambda v: tag + _varint(len(b := body(v))) + b


def _array_writer(array_type, convert):
    """value (a list, lists inside for more dimensions) -> the array message's bytes."""
    element = array_type.fields_by_name["items"].message_type
    value = element.fields_by_name["value"]
    one = _scalar(value.number, value.type, convert, True)
    if one is None:
        return None
    item_tag = _tag(array_type.fields_by_name["items"].number, 2)
    nested_tag = _tag(element.fields_by_name["array"].number, 2)

    def body(v):
        out = []
        for x in v:
            if x is None:
                out.append(item_tag + b"\x00")
                continue
            b = nested_tag + _varint(len(inner := body(x))) + inner if x.__class__ is list else one(x)
            out.append(item_tag + _varint(len(b)) + b)
        return b"".join(out)

    if value.type != _FD.TYPE_STRING or convert is not _text:
        return body
    value_tag = _tag(value.number, 2)
    k = len(value_tag)

    def texts(v):
        # A list of texts (no NULL, no nested list): each item written in one expression.
        if v.__class__ is list:
            try:
                return b"".join(
                    [
                        item_tag + _VARINTS[k + len(n := _VARINTS[len(b)]) + len(b)] + value_tag + n + b
                        for b in map(str.encode, v)
                    ]
                )
            except (TypeError, IndexError):  # a NULL or a list inside; a text too long for the table
                pass
        return body(v)

    return texts


def _field_writer(fd, convert, how):
    """value -> bytes of one field of a row (how: 0 a plain scalar, 1 a wrapper, 2 an array);
    None when its type is not one of those the .proto gives rows."""
    if how == 0:
        return _scalar(fd.number, fd.type, convert, False)
    if fd.type != _FD.TYPE_MESSAGE:
        return None
    if how == 1:
        inner = fd.message_type.fields_by_name.get("value")
        one = inner and _scalar(inner.number, inner.type, convert, False)
        return one and _embedded(fd.number, one)
    body = _array_writer(fd.message_type, convert)
    return body and _embedded(fd.number, body)


def _prefixed(tag, parts):
    """tag + length + part of every part, in C's loops; None when a length takes more than two bytes."""
    lengths = list(map(len, parts))
    if max(lengths) >= 16384:
        return None
    return list(map(b"".join, zip(itertools.repeat(tag), map(_VARINTS.__getitem__, lengths), parts)))


# The conversions that C does for a whole column of one class, as the field's convert would.
_DIRECT_TEXT = {
    (_text, datetime.datetime): datetime.datetime.isoformat,
    (_text, datetime.date): datetime.date.isoformat,
    (_text, datetime.time): datetime.time.isoformat,
    (_decimal, decimal.Decimal): str,
}


def _column_ints(tag, values, explicit):
    """tag + varint of every value (a whole column of ints), or None for another class or, unless
    explicit, a zero (a default value, not written)."""
    if set(map(type, values)) != {int} or (not explicit and 0 in values):
        return None
    small = min(values) >= 0 and max(values) < 16384
    return list(map(tag.__add__, map(_VARINTS.__getitem__ if small else _varint, values)))


def _column_scalar(number, kind, convert):
    """values -> the bytes of a scalar field for each value of a page's column, converted in C's
    loops, or None when the column has a NULL, a default value or more than C can take whole."""
    if kind in (_FD.TYPE_INT32, _FD.TYPE_INT64):
        tag = _tag(number, 0)
        return lambda values: _column_ints(tag, values, False)
    if kind == _FD.TYPE_STRING:
        tag = _tag(number, 2)

        def texts(values):
            classes = set(map(type, values))
            if classes != {str}:
                if type(None) in classes:
                    return None
                direct = _DIRECT_TEXT.get((convert, classes.pop())) if len(classes) == 1 else None
                values = list(map(direct or convert, values))
            elif convert is _decimal and "0.000000" in "\n".join(values):
                values = list(map(convert, values))
            encoded = list(map(str.encode, values))
            return None if not all(encoded) else _prefixed(tag, encoded)

        return texts
    return None


def _column_array(fd, convert):
    """values -> the bytes of an array field for each value of a page's column: the elements of
    every row's array written together in C's loops, then cut per row; None when an element is a
    list (more dimensions) or of a kind C cannot take whole."""
    array_type = fd.message_type
    element = array_type.fields_by_name["items"].message_type
    value = element.fields_by_name["value"]
    field_tag, item_tag = _tag(fd.number, 2), _tag(array_type.fields_by_name["items"].number, 2)
    null_item = item_tag + b"\x00"  # a NULL element: an item without a value
    if value.type == _FD.TYPE_STRING and convert is _text:
        value_tag = _tag(value.number, 2)

        def elements(flat):
            return _prefixed(value_tag, list(map(str.encode, flat))) if set(map(type, flat)) == {str} else None

    elif value.type in (_FD.TYPE_INT32, _FD.TYPE_INT64):
        value_tag = _tag(value.number, 0)

        def elements(flat):
            return _column_ints(value_tag, flat, True)

    else:
        return None

    def column(values):
        arrays = [() if v is None else v for v in values] if None in values else values
        flat = list(itertools.chain.from_iterable(arrays))
        present = [x for x in flat if x is not None] if None in flat else flat
        items = []
        if present:
            parts = elements(present)
            items = None if parts is None else _prefixed(item_tag, parts)
            if items is None:
                return None
        if present is not flat:
            rest = iter(items)
            items = [null_item if x is None else next(rest) for x in flat]
        ends = list(itertools.accumulate(map(len, arrays)))
        bodies = list(map(b"".join, map(items.__getitem__, map(slice, [0, *ends[:-1]], ends))))
        fields = _prefixed(field_tag, bodies)
        if fields is None or arrays is values:
            return fields
        return [b"" if v is None else f for v, f in zip(values, fields)]

    return column


def _column_writer(fd, convert, how):
    """The column form of _field_writer."""
    if how == 0:
        return _column_scalar(fd.number, fd.type, convert)
    if how == 2:
        return _column_array(fd, convert) if fd.type == _FD.TYPE_MESSAGE else None
    inner = fd.message_type.fields_by_name["value"]
    scalar = _column_scalar(inner.number, inner.type, convert)
    if scalar is None:
        return None
    tag = _tag(fd.number, 2)
    return lambda values: None if (parts := scalar(values)) is None else _prefixed(tag, parts)


class Rows:
    """Rows of one endpoint as message bytes, written from the values: a page column by column where
    C's loops can take a column whole, else field by field (and for a field type the writer does
    not know, built as messages from keyword dicts)."""

    def __init__(self, descriptors, e):
        model = e["served"]["model"]
        package = SERVED["proto_package"]
        self.e = e
        self.row_class = descriptors.message_class(f"{package}.{model}")
        self.list_response = descriptors.message_class(f"{package}.List{model}Response")
        masked = set(rt.masked(e))
        self.plan = []
        for f in e["served"]["fields"]:
            if f["column"] in masked:
                self.plan.append((None, f["ident"], None, 1 if f["nullable"] else 0))
                continue
            convert = _CONVERT.get(f["kind"], _text)
            self.plan.append((f["column"], f["ident"], convert, 2 if f["array"] else 1 if f["nullable"] else 0))
        self.items_tag = _tag(self.list_response.DESCRIPTOR.fields_by_name["items"].number, 2)
        self.masks, self.writers = self._writers()

    def _writers(self):
        """(bytes of the masked fields, [(column, writer)] of the others), writers None when a field
        has a type the writer does not know."""
        by_name = self.row_class.DESCRIPTOR.fields_by_name
        masks, writers, columns = [], [], []
        for column, ident, convert, how in self.plan:
            write = _field_writer(by_name[ident], str if column is None else convert, how)
            if write is None:
                return b"", None
            if column is None:
                masks.append(write(rt.MASK))  # the same for every row; fields may come in any order
            else:
                writers.append((column, write))
                columns.append((write, _column_writer(by_name[ident], convert, how)))
        self.columns = columns
        names = [column for column, _ in writers]
        self.values = operator.itemgetter(*names) if len(names) > 1 else lambda row: (row.get(names[0]),)
        return b"".join(masks), writers

    def fields(self, row):
        out = {}
        for column, ident, convert, how in self.plan:
            if column is None:
                out[ident] = {"value": rt.MASK} if how else rt.MASK
                continue
            v = row.get(column)
            if v is None:
                continue
            if how == 0:
                out[ident] = convert(v)
            elif how == 1:
                out[ident] = {"value": convert(v)}
            else:
                out[ident] = _array(v, convert)
        return out

    def row_bytes(self, row):
        if self.writers is None:
            return self.row_class(**self.fields(row)).SerializeToString()
        return self.masks + b"".join(
            [b"" if (v := row.get(column)) is None else write(v) for column, write in self.writers]
        )

    def list_bytes(self, rows):
        if self.writers is None:
            return self.list_response(items=[self.fields(r) for r in rows]).SerializeToString()
        if not rows or not self.writers:
            return b"".join([self.items_tag + _varint(len(b := self.row_bytes(r))) + b for r in rows])
        parts = [itertools.repeat(self.masks, len(rows))]
        for (write, whole), values in zip(self.columns, zip(*map(self.values, rows))):
            column = None if whole is None else whole(values)
            parts.append(column or [b"" if v is None else write(v) for v in values])
        messages = list(map(b"".join, zip(*parts)))
        items = _prefixed(self.items_tag, messages)
        return b"".join(items or [self.items_tag + _varint(len(b)) + b for b in messages])


_rows = {}


def _tables(descriptors):
    # JSON columns are sent as their text: the database's own text, not parsed and written again.
    rt.DB.json_as_text()
    for e in rt.endpoints():
        _rows[e["path"]] = Rows(descriptors, e)


def _list(t, limit, offset):
    return t.list_bytes(rt.list_rows(t.e, limit=limit, offset=offset))


def _page(t, limit, offset):
    return [t.row_bytes(r) for r in rt.list_rows(t.e, limit=limit, offset=offset)]


def _get(t, key):
    row = rt.get_row(t.e, key)
    return None if row is None else t.row_bytes(row)


def _collect(t, keys):
    found = (rt.get_row(t.e, k) for k in keys)
    return t.list_bytes([r for r in found if r is not None])


_WORK = {"list": _list, "page": _page, "get": _get, "collect": _collect}


def work(name, path, *args):
    """One piece of work in a worker; refusals come back as values, since they do not travel as
    exceptions."""
    try:
        return True, _WORK[name](_rows[path], *args)
    except ApiError as err:
        return False, (err.status, err.code, err.message)
    except Exception:
        rt.log(f"{path} {name}: {traceback.format_exc()}")
        return False, (500, "internal", "the server could not answer")


# ---- the gRPC side ---------------------------------------------------------------------------


# ---- worker processes, each reached through a socket of its own ------------------------------
#
# A frame is its length (8 bytes) and a kind: a request (R, pickled), a cancel (C) of the request in
# progress, and an answer: message bytes (B), none (N), a page of messages (P: their count and
# lengths, then the bytes) or a refusal (E, pickled). Rows never cross as objects.

_LENGTH = struct.Struct("<Q")
_REQUEST, _CANCEL, _BODY, _NONE, _PAGE, _REFUSED = b"R", b"C", b"B", b"N", b"P", b"E"
_CANCEL_FRAME = _LENGTH.pack(1) + _CANCEL
_ENDED = (503, "unavailable", "the worker building the answer ended")


def _frame(kind, payload=b""):
    return b"".join([_LENGTH.pack(1 + len(payload)), kind, payload])


def _answer_frame(ok, value):
    if not ok:
        return _frame(_REFUSED, pickle.dumps(value))
    if value is None:
        return _frame(_NONE)
    if value.__class__ is list:
        return _frame(_PAGE, struct.pack(f"<I{len(value)}I", len(value), *map(len, value)) + b"".join(value))
    return _frame(_BODY, value)


def _answer(kind, payload):
    if kind == _BODY:
        return True, payload
    if kind == _NONE:
        return True, None
    if kind == _PAGE:
        (count,) = struct.unpack_from("<I", payload)
        ends = list(itertools.accumulate(struct.unpack_from(f"<{count}I", payload, 4), initial=4 + 4 * count))
        return True, [payload[a:b] for a, b in zip(ends, ends[1:])]
    return False, pickle.loads(payload)


class _Cancel:
    """In a worker: a cancel read from its socket while the database works stops the statement."""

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


def _serve_worker(channel):
    """A worker: one request at a time from its socket, each answered with the answer's bytes."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Its parent, the spare copy, ends with the gRPC process; the socket's end says so too.
    processes._die_with_parent()
    _, fds, _, _ = socket.recv_fds(channel, 16, 1)
    channel.close()
    if not fds:
        os._exit(0)
    sock = socket.socket(fileno=fds[0])
    sock.setblocking(True)
    cancel = _Cancel(sock)
    if rt.DB.name == "postgres":
        import psycopg2.extensions

        psycopg2.extensions.set_wait_callback(cancel.wait)
    while True:
        head = sock.recv(_LENGTH.size + 1, socket.MSG_WAITALL)
        if len(head) < _LENGTH.size + 1:
            os._exit(0)
        size = _LENGTH.unpack_from(head)[0] - 1
        body = sock.recv(size, socket.MSG_WAITALL) if size else b""
        if head[-1:] != _REQUEST:
            continue  # a cancel that came after its answer
        cancel.asked = False
        sock.sendall(_answer_frame(*work(*pickle.loads(body))))


class _Channel(asyncio.Protocol):
    """The gRPC process's end of one worker's socket; the worker answers one request at a time."""

    def __init__(self, workers, pid):
        self.workers, self.pid = workers, pid
        self.transport = self.answer = None
        self.buffer = bytearray()
        self.since = 0.0  # when it last became idle

    def connection_made(self, transport):
        self.transport = transport

    def ask(self, frame):
        if self.transport is None:  # it ended while the call was being given it
            raise ApiError(*_ENDED)
        self.answer = asyncio.get_running_loop().create_future()
        self.transport.write(frame)
        return self.answer

    def cancel(self):
        if self.answer is not None and self.transport is not None:
            self.transport.write(_CANCEL_FRAME)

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
        self.workers.give(self)
        if answer is not None and not answer.done():
            answer.set_result((kind, payload))

    def connection_lost(self, exc):
        self.transport = None
        answer, self.answer = self.answer, None
        self.workers.lost(self)
        if answer is not None and not answer.done():
            answer.set_exception(ApiError(*_ENDED))

    def close(self):
        if self.transport is not None:
            self.transport.close()


class Workers:
    """Where the answers are built: on LOCAL threads of this process while few calls come, and in
    worker processes once more arrive, forked one per call that finds none idle (up to `size`) from
    a spare copy made at start; each worker ends after SHRINK_S without a call, and one that dies
    costs only the call it was answering."""

    LOCAL = 2

    def __init__(self, size, spare):
        self.size, self.spare = size, spare
        self.local = concurrent.futures.ThreadPoolExecutor(self.LOCAL, thread_name_prefix="db")
        self.here = 0  # calls in progress on the threads
        self.workers, self.idle, self.waiting = set(), [], collections.deque()
        self.forking = 0  # workers being started
        self.timer = None
        # MIN_PROCESSES workers, when asked for, stay for the server's life.
        self.kept = min(size, processes.MIN_PROCESSES) if processes.MIN_PROCESSES > 1 else 0

    async def start(self):
        await self._keep()

    async def run(self, name, *args):
        # Once workers run they take every call: this process keeps its core for gRPC itself.
        worker = None
        if self.workers or (self.here >= self.LOCAL and self.spare is not None):
            worker = await self._take()
        ok, value = await (self._here(name, args) if worker is None else self._away(worker, name, args))
        if not ok:
            raise ApiError(*value)
        return value

    async def _here(self, name, args):
        self.here += 1
        try:
            return await asyncio.get_running_loop().run_in_executor(self.local, work, name, *args)
        finally:
            self.here -= 1

    @staticmethod
    async def _away(worker, name, args):
        answer = worker.ask(_frame(_REQUEST, pickle.dumps((name, *args))))
        try:
            return _answer(*await answer)
        except asyncio.CancelledError:
            # The worker stops the statement and is given back once its answer comes.
            worker.cancel()
            raise

    async def _take(self):
        """An idle worker, else the next one given back or started; None when none can be started."""
        if self.idle:
            return self.idle.pop()  # the last one given back: the others can go idle and end
        if len(self.workers) + self.forking < self.size and self.spare is not None:
            # Started apart from the call, which may be cancelled before the worker is ready.
            self.forking += 1
            asyncio.get_running_loop().create_task(self._grow())
        elif not self.workers and not self.forking:
            return None
        waiter = asyncio.get_running_loop().create_future()
        self.waiting.append(waiter)
        try:
            return await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled() and waiter.result() is not None:
                self.give(waiter.result())
            raise

    async def _grow(self):
        try:
            worker = await self._fork()
        finally:
            self.forking -= 1
        if worker is not None:
            self.give(worker)
        elif not self.workers and not self.forking:
            while self.waiting:  # nothing can answer them but this process's threads
                waiter = self.waiting.popleft()
                if not waiter.done():
                    waiter.set_result(None)

    async def _fork(self):
        made = self.spare.fork() if self.spare is not None else None
        if made is None:
            if self.spare is not None:
                rt.log("cannot start a worker process; answering with those there are")
            self.spare = None
            return None
        pid, channel = made
        ours, theirs = socket.socketpair()
        try:
            socket.send_fds(channel, [b"w"], [theirs.fileno()])
            worker = _Channel(self, pid)
            await asyncio.get_running_loop().create_unix_connection(lambda: worker, sock=ours)
        except OSError:
            ours.close()
            return None
        finally:
            theirs.close()
            channel.close()
        self.workers.add(worker)
        return worker

    async def _keep(self):
        while len(self.workers) + self.forking < self.kept and self.spare is not None:
            self.forking += 1
            await self._grow()

    def give(self, worker):
        """A worker is free again: the longest waiting call takes it, else it waits idle."""
        if worker not in self.workers:
            return
        while self.waiting:
            waiter = self.waiting.popleft()
            if not waiter.done():
                waiter.set_result(worker)
                return
        loop = asyncio.get_running_loop()
        worker.since = loop.time()
        self.idle.append(worker)
        if self.timer is None and len(self.workers) > self.kept:
            self.timer = loop.call_later(processes.SHRINK_S, self._shrink)

    def lost(self, worker):
        if worker in self.workers:
            rt.log(f"worker process {worker.pid} ended")
            self.workers.discard(worker)
            if worker in self.idle:
                self.idle.remove(worker)
            if self.waiting and self.spare is not None:  # calls wait for the one that ended
                self.forking += 1
                asyncio.get_running_loop().create_task(self._grow())
            if len(self.workers) < self.kept:
                asyncio.get_running_loop().create_task(self._keep())

    def _shrink(self):
        """Ends the workers idle for SHRINK_S, the longest idle first."""
        self.timer = None
        loop = asyncio.get_running_loop()
        now = loop.time()
        while self.idle and len(self.workers) > self.kept and self.idle[0].since + processes.SHRINK_S <= now:
            worker = self.idle.pop(0)
            self.workers.discard(worker)
            worker.close()
        if self.idle and len(self.workers) > self.kept:
            self.timer = loop.call_at(self.idle[0].since + processes.SHRINK_S, self._shrink)

    def stop(self):
        for worker in list(self.workers):
            worker.close()
        self.workers.clear()
        spare, self.spare = self.spare, None
        if spare is not None:
            try:
                os.kill(spare.pid, signal.SIGTERM)
            except OSError:
                pass
        self.local.shutdown(wait=False, cancel_futures=True)


class Peers:
    """Calls in progress per peer address, so one peer cannot hold every call the server makes."""

    def __init__(self, limit):
        self.limit, self.active = limit, {}

    @staticmethod
    def address(context):
        peer = context.peer() or ""  # "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"
        return peer.rpartition(":")[0] or peer

    def enter(self, address):
        count = self.active.get(address, 0)
        if count >= self.limit:
            raise ApiError(429, "too_many_calls", "too many calls in progress from this address")
        self.active[address] = count + 1

    def leave(self, address):
        count = self.active.get(address, 1) - 1
        if count:
            self.active[address] = count
        else:
            self.active.pop(address, None)


def parser(cls):
    """Request bytes to a message; a field of the wrong kind or text that is not UTF-8 is refused."""
    known = {f.number for f in cls.DESCRIPTOR.fields}

    def parse(raw):
        try:
            message = cls.FromString(raw)
        except DecodeError:
            raise ApiError(400, "bad_request", "the request is not a valid message") from None
        # A known field sent as another wire type lands among the unknown fields.
        if any(u.field_number in known for u in message.UnknownFields()):
            raise ApiError(400, "bad_request", "a field of the request has the wrong type")
        return message

    return parse


class Table:
    def __init__(self, descriptors, e, workers, peers):
        model = e["served"]["model"]
        package = SERVED["proto_package"]
        self.e, self.workers, self.peers, self.model = e, workers, peers, model
        self.path = e["path"]
        self.list_request = parser(descriptors.message_class(f"{package}.List{model}Request"))
        keyed = e["served"]["keys"]
        self.get_request = parser(descriptors.message_class(f"{package}.Get{model}Request")) if keyed else None

    def key(self, raw):
        request = self.get_request(raw)
        return rt.key_values(self.e, [getattr(request, k["ident"]) for k in self.e["served"]["keys"]])

    def bounds(self, raw, stream=False):
        request = self.list_request(raw)
        if request.limit < 0 or request.offset < 0:
            raise ApiError(400, "bad_request", "limit and offset must not be negative")
        if stream:
            return request.limit or None, request.offset  # a limit of 0 streams every row
        return min(request.limit or 100, rt.MAX_LIMIT), request.offset

    def guard(self, action, fn, streaming):
        """Checks the caller and bounds its address's calls; refusals become status codes."""

        def begin(context):
            address = Peers.address(context)
            self.peers.enter(address)
            try:
                authorization = dict(context.invocation_metadata() or ()).get("authorization")
                rt.authorize(self.e, action, authorization, rt.caller(authorization))
            except ApiError:
                self.peers.leave(address)
                raise
            return address

        async def refuse(context, address, err):
            if not isinstance(err, ApiError):
                rt.log(f"{address} {self.path} {action}: {traceback.format_exc()}")
                err = ApiError(500, "internal", "the server could not answer")
            rt.log(f"{address} {self.path} {action} {err.code}")
            await context.abort(_CODES.get(err.status, grpc.StatusCode.INTERNAL), err.message)

        async def call(request, context):
            address = Peers.address(context)
            try:
                begin(context)
            except ApiError as err:
                return await refuse(context, address, err)
            try:
                result = await fn(request, context)
            except Exception as err:  # noqa: BLE001 - no internal text reaches the caller
                return await refuse(context, address, err)
            finally:
                self.peers.leave(address)
            rt.log(f"{address} {self.path} {action} OK")
            return result

        async def stream(request, context):
            address = Peers.address(context)
            try:
                begin(context)
            except ApiError as err:
                await refuse(context, address, err)
                return
            try:
                async for item in fn(request, context):
                    yield item
            except Exception as err:  # noqa: BLE001
                await refuse(context, address, err)
                return
            finally:
                self.peers.leave(address)
            rt.log(f"{address} {self.path} {action} stream OK")

        return stream if streaming else call

    def handlers(self):
        w, path = self.workers, self.path

        async def list_rows(raw, context):
            limit, offset = self.bounds(raw)
            return await w.run("list", path, limit, offset)

        async def stream_rows(raw, context):
            limit, offset = self.bounds(raw, stream=True)
            sent = 0
            while limit is None or sent < limit:
                size = PAGE if limit is None else min(PAGE, limit - sent)
                rows = await w.run("page", path, size, offset + sent)
                for r in rows:
                    yield r
                sent += len(rows)
                if len(rows) < size:
                    return

        async def get_row(raw, context):
            found = await w.run("get", path, self.key(raw))
            if found is None:
                raise ApiError(404, "not_found", "no such row")
            return found

        async def collect(requests, context):
            keys = []
            async for raw in requests:
                if len(keys) == rt.MAX_LIMIT:
                    raise ApiError(413, "too_many_keys", f"send at most {rt.MAX_LIMIT} keys")
                keys.append(self.key(raw))
            return await w.run("collect", path, keys)

        async def lookup(requests, context):
            async for raw in requests:
                found = await w.run("get", path, self.key(raw))
                if found is None:
                    raise ApiError(404, "not_found", "no such row")
                yield found

        # Requests and answers travel as bytes: parsing is checked here, answers are built in the workers.
        m = self.model
        handlers = {
            f"List{m}": grpc.unary_unary_rpc_method_handler(self.guard("search", list_rows, False)),
            f"Stream{m}": grpc.unary_stream_rpc_method_handler(self.guard("search", stream_rows, True)),
        }
        if self.get_request is not None:
            handlers.update(
                {
                    f"Get{m}": grpc.unary_unary_rpc_method_handler(self.guard("read", get_row, False)),
                    f"Collect{m}": grpc.stream_unary_rpc_method_handler(self.guard("read", collect, False)),
                    f"Lookup{m}": grpc.stream_stream_rpc_method_handler(self.guard("read", lookup, True)),
                }
            )
        return handlers


async def _own_id(raw, context):
    """The id the sidecar gave this run, which it checks before it adopts the server."""
    return (SERVER_ID or "").encode()


own_id = grpc.unary_unary_rpc_method_handler(_own_id)


async def serve(files, descriptors, spare):
    # A worker waits on the database for part of each request, so two per share of the processes;
    # past 8 the one gRPC process feeding them is the limit (16 measured slower than 8).
    workers = Workers(min(rt.WORKERS, 2 * rt.PROCESSES, 8), spare)
    await workers.start()
    peers = Peers(MAX_CALLS_PER_PEER)
    handlers = {}
    for e in rt.endpoints():
        handlers.update(Table(descriptors, e, workers, peers).handlers())
    server = grpc.aio.server(options=SERVER_OPTIONS)
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, handlers)])
    server.add_generic_rpc_handlers(grpc_runtime.reflection_handlers(files, [SERVICE], asynchronous=True))
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler("corvane.preview.Server", {"Id": own_id})])
    port = int(os.environ.get("PORT") or "0")
    for host in rt.hosts():
        bound = server.add_insecure_port(f"{host}:{port}")
        if not bound:
            print(f"cannot listen on {host}:{port}", flush=True)
            workers.stop()
            return 1
        port = bound
    await server.start()
    stopping = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopping.set)
    print(f"listening on {port} ({', '.join(rt.hosts())})", flush=True)
    await stopping.wait()
    workers.stop()
    await server.stop(None)
    return 0


def main():
    rt.check_database()
    files, descriptors = load_descriptors()
    _tables(descriptors)
    # Workers are forked from a copy of this process made now, with the server loaded and before
    # gRPC or the event loop start any thread.
    spare = processes._Spare([], _serve_worker)
    return asyncio.run(serve(files, descriptors, spare))


if __name__ == "__main__":
    sys.exit(main())
