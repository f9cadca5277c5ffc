"""Connections handed over (the HTTP styles): the serving process accepts on the listening sockets
and gives each connection to the process holding fewest (Acceptor); the others serve what their
channel brings and report each one that ends (Worker)."""

import asyncio
import socket
from typing import Callable, Sequence

from ..settings import log
from .pool import Pool

SHARE = 2  # connections per process before another one starts
_CLOSED = b"-"
_BATCH = 64  # connections taken per wake-up, so one burst does not hold the loop
_REPORT = 4096  # the most ends one report carries (what the listening process reads at once)


class Acceptor:
    """Accepts on the listening sockets and gives each connection to the process holding fewest."""

    def __init__(self, listening: Sequence[socket.socket], pool: Pool) -> None:
        self.listening = listening
        self.local = 0  # connections this process serves itself
        self.pool = pool
        pool.opened, pool.closed = self._opened, self._closed
        # Set by start().
        self.loop: asyncio.AbstractEventLoop
        self.adopt: Callable[[socket.socket], None]

    def start(
        self, loop: asyncio.AbstractEventLoop, adopt: Callable[[socket.socket], None], stop: Callable[[], None]
    ) -> None:
        """Serves from `loop`; adopt(sock) serves an accepted connection in this process (which
        ends only by its signal, so `stop` is not needed)."""
        self.loop, self.adopt = loop, adopt
        self.pool.start(loop)
        for s in self.listening:
            loop.add_reader(s.fileno(), self._accept, s)

    def closed(self) -> None:
        self.local -= 1

    def _opened(self, proc):
        proc.channel.setblocking(False)
        self.loop.add_reader(proc.channel.fileno(), self._report, proc)

    def _closed(self, proc):
        self.loop.remove_reader(proc.channel.fileno())
        proc.channel.close()

    def _target(self):
        """The worker to take the next connection, None for this process."""
        best = min(self.pool.procs, key=lambda p: p.load, default=None)
        held = self.local if best is None or self.local <= best.load else best.load
        if held >= SHARE:
            grown = self.pool.grow()
            if grown is not None:
                return grown
        return None if best is None or self.local <= best.load else best

    def _accept(self, listening):
        for _ in range(_BATCH):
            try:
                sock, _ = listening.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as err:  # out of descriptors: the connection waits in the queue
                log(f"accept: {err}")
                return
            self._hand(sock)

    def _hand(self, sock):
        while True:
            proc = self._target()
            if proc is None:
                break
            try:
                socket.send_fds(proc.channel, [b"c"], [sock.fileno()])
            except BlockingIOError:
                break  # a worker that cannot take its mail now: this process serves the connection
            except OSError:
                self.pool.ended(proc)
                continue
            sock.close()
            self.pool.take(proc)
            return
        self.local += 1
        sock.setblocking(False)
        self.adopt(sock)

    def _report(self, proc):
        try:
            data = proc.channel.recv(_REPORT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.pool.ended(proc)
            return
        self.pool.give(proc, data.count(_CLOSED))


class Worker:
    """Serves the connections its channel brings and reports each one that ends."""

    def __init__(self, channel: socket.socket) -> None:
        self.channel = channel
        # Set by start().
        self.loop: asyncio.AbstractEventLoop
        self.adopt: Callable[[socket.socket], None]
        self.stop: Callable[[], None]
        self.unsent, self.waiting = 0, False  # ends not yet reported, a full channel waited on

    def start(
        self, loop: asyncio.AbstractEventLoop, adopt: Callable[[socket.socket], None], stop: Callable[[], None]
    ) -> None:
        self.loop, self.adopt, self.stop = loop, adopt, stop
        self.channel.setblocking(False)
        loop.add_reader(self.channel.fileno(), self._mail)

    def closed(self) -> None:
        self.unsent += 1
        if not self.waiting:
            self._report()

    def _report(self):
        # One report may carry many ends: a burst of them never fills the channel for good, and
        # none is lost, or the listening process would count this one busy for ever.
        while self.unsent:
            n = min(self.unsent, _REPORT)
            try:
                self.channel.send(_CLOSED * n)
            except BlockingIOError:
                if not self.waiting:
                    self.waiting = True
                    self.loop.add_writer(self.channel.fileno(), self._report)
                return
            except OSError:
                n = self.unsent  # the listening process is gone; this one is ending too
            self.unsent -= n
        if self.waiting:
            self.waiting = False
            self.loop.remove_writer(self.channel.fileno())

    def _mail(self):
        for _ in range(_BATCH):
            try:
                _, fds, _, _ = socket.recv_fds(self.channel, 16, 4)
            except BlockingIOError:
                return
            except OSError:
                fds = None
            if not fds:
                # Let go, or the listening process has ended: what is served here finishes.
                self.loop.remove_reader(self.channel.fileno())
                self.stop()
                return
            for fd in fds:
                sock = socket.socket(fileno=fd)
                sock.setblocking(False)
                self.adopt(sock)
