"""Processes that follow the work.

One process listens on every address and serves. When each process it has holds SHARE connections,
the next connection goes to a new process, forked from a spare copy made at start (before any
thread or event loop, so forking it is safe and cheap, and the copies share its memory); accepted
connections are handed over a socket pair, so the least loaded process always gets the next one
and no listening queue is lost when a process ends. A process that holds no connection for
SHRINK_S is let go; the first one stays.
"""

import gc
import os
import signal
import socket

from .settings import PROCESSES, hosts, log

SHARE = 2  # connections per process before another one starts
SHRINK_S = float(os.environ.get("CORVANE_PREVIEW_SHRINK_S", "30"))
MIN_PROCESSES = max(1, min(PROCESSES, int(os.environ.get("CORVANE_PREVIEW_MIN_PROCESSES", "1"))))
_CLOSED = b"-"
_BATCH = 64  # connections taken per wake-up, so one burst does not hold the loop
_REPORT = 4096  # the most ends one report carries (what the listening process reads at once)


def _die_with_parent():
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _pair():
    return socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)


# ---- the spare copy --------------------------------------------------------------------------


def _spare(control, listening, serve_worker, parent):
    """Forks a worker for each request on `control` and sends back its pid and channel."""
    _die_with_parent()
    if os.getppid() != parent:  # the parent went before the request above took hold
        os._exit(0)
    for s in listening:
        s.close()
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # workers are reaped by the kernel
    while True:
        try:
            asked = control.recv(16)
        except OSError:
            asked = b""
        if not asked:
            os._exit(0)
        ours, theirs = _pair()
        pid = os.fork()
        if pid == 0:
            control.close()
            ours.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            serve_worker(theirs)
            os._exit(0)
        theirs.close()
        try:
            socket.send_fds(control, [str(pid).encode()], [ours.fileno()])
        except OSError:
            os._exit(0)
        ours.close()


class _Spare:
    def __init__(self, listening, serve_worker):
        control, theirs = _pair()
        # What is loaded now stays shared: the collector would otherwise touch, and so copy, it.
        gc.freeze()
        parent = os.getpid()
        self.pid = os.fork()
        if self.pid == 0:
            control.close()
            _spare(theirs, listening, serve_worker, parent)
        theirs.close()
        # A fork takes milliseconds; a spare copy that does not answer in seconds is given up.
        control.settimeout(5)
        self.control = control

    def fork(self):
        """(pid, channel) of a new worker, or None when the spare copy is gone."""
        try:
            self.control.send(b"+")
            message, fds, _, _ = socket.recv_fds(self.control, 16, 1)
        except OSError:
            fds = None
        if not fds:
            self.control.close()
            return None
        return int(message), socket.socket(fileno=fds[0])


# ---- the listening process -------------------------------------------------------------------


class _Worker:
    __slots__ = ("pid", "channel", "connections", "idle")

    def __init__(self, pid, channel):
        self.pid, self.channel, self.connections, self.idle = pid, channel, 0, None


class Acceptor:
    """Accepts on the listening sockets and gives each connection to the process holding fewest."""

    def __init__(self, listening, spare):
        self.listening, self.spare = listening, spare
        self.local = 0  # connections this process serves itself
        self.workers = []
        self.loop = self.adopt = None

    def start(self, loop, adopt, stop):
        """Serves from `loop`; adopt(sock) serves an accepted connection in this process (which
        ends only by its signal, so `stop` is not needed)."""
        self.loop, self.adopt = loop, adopt
        for _ in range(MIN_PROCESSES - 1):
            self._grow()
        for s in self.listening:
            loop.add_reader(s.fileno(), self._accept, s)

    def closed(self):
        self.local -= 1

    def pids(self):
        return [w.pid for w in self.workers] + ([self.spare.pid] if self.spare else [])

    def _grow(self):
        made = self.spare.fork() if self.spare else None
        if made is None:
            if self.spare:
                log("cannot start another process; serving in those there are")
            self.spare = None
            return None
        worker = _Worker(*made)
        worker.channel.setblocking(False)
        self.loop.add_reader(worker.channel.fileno(), self._report, worker)
        self.workers.append(worker)
        return worker

    def _target(self):
        """The worker to take the next connection, None for this process."""
        best = min(self.workers, key=lambda w: w.connections, default=None)
        here = best is None or self.local <= best.connections
        if (self.local if here else best.connections) >= SHARE and 1 + len(self.workers) < PROCESSES:
            grown = self._grow()
            if grown is not None:
                return grown
        return None if here else best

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
            worker = self._target()
            if worker is None:
                break
            try:
                socket.send_fds(worker.channel, [b"c"], [sock.fileno()])
            except BlockingIOError:
                break  # a worker that cannot take its mail now: this process serves the connection
            except OSError:
                self._drop(worker)
                continue
            sock.close()
            worker.connections += 1
            if worker.idle is not None:
                worker.idle.cancel()
                worker.idle = None
            return
        self.local += 1
        sock.setblocking(False)
        self.adopt(sock)

    def _report(self, worker):
        try:
            data = worker.channel.recv(_REPORT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop(worker)
            return
        worker.connections -= data.count(_CLOSED)
        if worker.connections <= 0 and worker.idle is None:
            worker.idle = self.loop.call_later(SHRINK_S, self._retire, worker)

    def _retire(self, worker):
        """The worker ends once it reads the end of its channel; it holds no connection now."""
        worker.idle = None
        if worker.connections <= 0:
            self._drop(worker)

    def _drop(self, worker):
        if worker in self.workers:
            self.workers.remove(worker)
            self.loop.remove_reader(worker.channel.fileno())
            if worker.idle is not None:
                worker.idle.cancel()
            worker.channel.close()


# ---- a worker process ------------------------------------------------------------------------


class Worker:
    """Serves the connections its channel brings and reports each one that ends."""

    def __init__(self, channel):
        self.channel = channel
        self.loop = self.adopt = self.stop = None
        self.unsent, self.waiting = 0, False  # ends not yet reported, a full channel waited on

    def start(self, loop, adopt, stop):
        self.loop, self.adopt, self.stop = loop, adopt, stop
        self.channel.setblocking(False)
        loop.add_reader(self.channel.fileno(), self._mail)

    def closed(self):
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


_role = None


def connection_closed():
    """Called once for every connection this process served, when it ends."""
    if _role is not None:
        _role.closed()


def serve_in_processes(port, listening, serve):
    """Prints "listening on <port>" and runs serve(role) here, with role an Acceptor over
    `listening`; serve(role) runs with role a Worker in every process started later."""
    global _role

    def serve_worker(channel):
        global _role
        signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        _role = Worker(channel)
        serve(_role)

    spare = _Spare(listening, serve_worker) if PROCESSES > 1 else None
    _role = acceptor = Acceptor(listening, spare)

    def stop(signum, frame):
        # The port is free again once this process ends; the workers go with it.
        for pid in acceptor.pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"listening on {port} ({', '.join(hosts())})", flush=True)
    serve(acceptor)
    return 0
