"""Slow and hostile clients for the preview servers' tests, reusable by every style.

A behaviour is a function (port, pressure) that holds its pressure on the server until
`pressure.stop` is set, reconnecting whatever the server closes, and calls `pressure.started()`
once it is connected; `crowd` runs `count` of them on threads and enters its `with` block once
every one has started. `normal_calls` makes the calls of a well-behaved client meanwhile
and returns how long the slowest one waited. A style adds its own rows by writing behaviours of
the same shape (a gRPC stream held open, an oversize frame) beside these.
"""

import contextlib
import socket
import struct
import threading
import time

CONNECT_S = 10


def _connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=CONNECT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def _closed_by_peer(s):
    """True once the server has closed the connection (after reading what it answered)."""
    s.setblocking(False)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


class Pressure:
    def __init__(self, count):
        self.stop = threading.Event()
        self._left = count
        self._lock = threading.Condition()

    def started(self):
        with self._lock:
            self._left -= 1
            self._lock.notify_all()

    def wait_started(self, timeout):
        with self._lock:
            return self._lock.wait_for(lambda: self._left <= 0, timeout)


def _held(port, pressure, start, step, every_s, watch=True):
    """One connection: start(sock) once, then step(sock) every every_s until stop; reconnects what
    the server closed (watch=False: never looks, so never reads an answer)."""
    s, stop, first = None, pressure.stop, True
    while not stop.is_set():
        try:
            if s is None:
                s = _connect(port)
                start(s)
                if first:
                    pressure.started()
                    first = False
            elif watch and _closed_by_peer(s):
                s.close()
                s = None
                continue
            else:
                step(s)
        except OSError:
            if s is not None:
                s.close()
            s = None
            if first:  # refused at once: still pressure that has started
                pressure.started()
                first = False
        stop.wait(every_s)
    if s is not None:
        s.close()


def dripping_headers(path=b"/"):
    """Sends a request's head one byte at a time, one byte every half second."""
    request = b"GET " + path + b" HTTP/1.1\r\nhost: x\r\nx-slow: " + b"a" * 4096 + b"\r\n\r\n"

    def behaviour(port, pressure):
        sent = [0]

        def start(s):
            sent[0] = 0

        def step(s):
            if sent[0] < len(request):
                s.sendall(request[sent[0] : sent[0] + 1])
                sent[0] += 1

        _held(port, pressure, start, step, 0.5)

    return behaviour


def half_open_body(path=b"/"):
    """Promises a body of 100 kB, sends ten bytes of it and then nothing."""

    def behaviour(port, pressure):
        head = (
            b"POST "
            + path
            + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 100000\r\n\r\n"
        )
        _held(port, pressure, lambda s: s.sendall(head + b'{"query": '), lambda s: None, 0.2)

    return behaviour


def oversize_body(path=b"/", chunk=64 * 1024, most=4 * 1024 * 1024):
    """Posts a body far above any limit as fast as the server takes it, up to `most` bytes a connection."""

    def behaviour(port, pressure):
        head = (
            b"POST "
            + path
            + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 1000000000\r\n\r\n"
        )
        sent = [0]

        def start(s):
            sent[0] = 0
            s.sendall(head)

        def step(s):
            if sent[0] < most:
                s.sendall(b" " * chunk)
                sent[0] += chunk

        _held(port, pressure, start, step, 0.01)

    return behaviour


def idle_connection():
    """Connects and says nothing."""

    def behaviour(port, pressure):
        _held(port, pressure, lambda s: None, lambda s: None, 0.2)

    return behaviour


def repeated(request):
    """Sends a whole request that asks the server to close afterwards, and sends it again on a new
    connection each time the server has answered and closed; `request` is the bytes or a function
    that makes them anew each time."""
    make = request if callable(request) else lambda: request

    def behaviour(port, pressure):
        _held(port, pressure, lambda s: s.sendall(make()), lambda s: None, 0.01)

    return behaviour


def post(path, content_type, body):
    """The bytes of one POST that asks the server to close the connection after answering."""
    head = b"POST %s HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n"
    return head % (path, content_type, len(body)) + body


# ---- HTTP/2 by hand, for gRPC servers ---------------------------------------------------------

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_RST_STREAM, H2_SETTINGS, H2_PING, H2_GOAWAY = 0, 1, 3, 4, 6, 7


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def _literal(name, value):
    # A literal field, neither indexed nor Huffman-coded.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_call_headers(path):
    """The HPACK block of a gRPC call's request headers (POST, http, the path, authority x)."""
    return (
        b"\x83\x86\x04"
        + bytes([len(path)])
        + path
        + b"\x01\x01x"
        + _literal(b"content-type", b"application/grpc")
        + _literal(b"te", b"trailers")
    )


def h2_frames(s):
    """[(kind, payload)] of every frame the server sends until it closes the connection."""
    data = b""
    with contextlib.suppress(ConnectionResetError):
        while chunk := s.recv(65536):
            data += chunk
    frames, i = [], 0
    while i + 9 <= len(data):
        length = int.from_bytes(data[i : i + 3], "big")
        frames.append((data[i + 3], data[i + 9 : i + 9 + length]))
        i += 9 + length
    return frames


def h2_ping_flood(count=10_000):
    """The bytes of an HTTP/2 connection's start followed by `count` pings."""
    return H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0) + h2_frame(H2_PING, 0, 0, b"12345678") * count


def h2_pings(count=10_000):
    """Opens an HTTP/2 connection and sends `count` pings at once, again once the server closes it."""
    flood = h2_ping_flood(count)

    def behaviour(port, pressure):
        _held(port, pressure, lambda s: s.sendall(flood), lambda s: None, 0.05)

    return behaviour


def h2_held_streams(path, count=300):
    """Opens `count` calls on one HTTP/2 connection that never send their message nor end."""
    opened = H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0)
    opened += b"".join(h2_frame(H2_HEADERS, 0x4, 2 * i + 1, h2_call_headers(path)) for i in range(count))

    def behaviour(port, pressure):
        _held(port, pressure, lambda s: s.sendall(opened), lambda s: None, 0.2)

    return behaviour


def unread_answers(request, count=64):
    """Sends `count` requests at once on one connection and never reads an answer."""

    def behaviour(port, pressure):
        _held(port, pressure, lambda s: s.sendall(request * count), lambda s: None, 0.2, watch=False)

    return behaviour


@contextlib.contextmanager
def crowd(port, behaviour, count, timeout=60):
    pressure = Pressure(count)
    threads = [threading.Thread(target=behaviour, args=(port, pressure), daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    try:
        if not pressure.wait_started(timeout):
            raise AssertionError("the hostile clients did not all connect")
        yield
    finally:
        pressure.stop.set()
        for t in threads:
            t.join(timeout=60)


def normal_calls(call, count):
    """Runs call() count times (it asserts its own answer); returns the longest wait in seconds."""
    longest = 0.0
    for _ in range(count):
        start = time.monotonic()
        call()
        longest = max(longest, time.monotonic() - start)
    return longest


def at_once(count, call):
    """call() from `count` threads released together: each one's answer, or its fault as text
    (every fault is reported, not only the first)."""
    gate = threading.Barrier(count, timeout=60)
    answers = [None] * count

    def client(i):
        try:
            gate.wait()
            answers[i] = call()
        except Exception as e:
            answers[i] = repr(e)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers
