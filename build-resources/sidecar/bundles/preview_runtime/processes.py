"""Processes that follow the work: one pool of worker processes for every style.

A server starts as one serving process and a spare copy of it made before any thread or event loop
starts, so forking the copy is safe and cheap and what it forks shares its memory. Worker processes
are forked from the copy as the work needs them, up to a bound, each reached through a socket pair
of its own (its channel). A worker with nothing to do for SHRINK_S ends, except the kept ones
(MIN_PROCESSES), which the pool makes at start and again when one ends.

Two roles share the pool. The HTTP styles hand each accepted connection to the process holding
fewest (Acceptor in the serving process, Worker in the others), so the least loaded process always
gets the next one and no listening queue is lost when a process ends. gRPC gives each request to a
worker that has room for it and reads back the answer's bytes (Dispatcher; the frames are the
server's own).

What ends is reaped and replaced. The serving process is the subreaper of all it forks, so a worker
that outlives its spare copy is reaped there too. A spare copy that ends is made again by running
the server's program anew in spare mode; until it is ready no worker starts and the serving process
answers with the workers it has, or alone.
"""

import asyncio
import collections
import ctypes
import gc
import os
import signal
import socket
import sys
import traceback
from typing import Callable, Hashable, Optional, Sequence

from .settings import PROCESSES, hosts, log

SHARE = 2  # connections per process before another one starts
SHRINK_S = float(os.environ.get("CORVANE_PREVIEW_SHRINK_S", "30"))
MIN_PROCESSES = max(1, min(PROCESSES, int(os.environ.get("CORVANE_PREVIEW_MIN_PROCESSES", "1"))))
_CLOSED = b"-"
_BATCH = 64  # connections taken per wake-up, so one burst does not hold the loop
_REPORT = 4096  # the most ends one report carries (what the listening process reads at once)
_SPARE_ENV = "CORVANE_PREVIEW_SPARE_FD"  # "<fd>:<serving pid>" in a spare copy started anew
_FORK_S = 5  # a fork takes milliseconds; a spare copy that does not answer in seconds is given up
_ANEW_MAX_S = 30  # the longest pause between spare copies that keep ending
_READY = b"r"
# Their names in ps and /proc/PID/comm; the serving process keeps the program's own.
SPARE_NAME, WORKER_NAME = b"preview-spare", b"preview-worker"


def _prctl(option, value):
    try:
        ctypes.CDLL(None, use_errno=True).prctl(option, value)
    except (OSError, AttributeError):
        pass


def _die_with_parent():
    _prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _pair(kind=socket.SOCK_SEQPACKET):
    return socket.socketpair(socket.AF_UNIX, kind)


# ---- the spare copy --------------------------------------------------------------------------


def _spare(control, serve_worker, kind, parent, anew):
    """Forks a worker for each request on `control` and sends back its pid and channel."""
    _prctl(15, SPARE_NAME)  # PR_SET_NAME
    _die_with_parent()
    if os.getppid() != parent:  # the serving process went before the request above took hold
        os._exit(0)
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the serving process ends the copy itself
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # workers are reaped by the kernel
    if anew:
        gc.freeze()  # as the first copy was made: what is loaded stays shared with the workers
        try:
            control.send(_READY)
        except OSError:
            os._exit(0)
    while True:
        try:
            asked = control.recv(16)
        except OSError:
            asked = b""
        if not asked:
            os._exit(0)
        ours, theirs = _pair(kind)
        pid = os.fork()
        if pid == 0:
            control.close()
            ours.close()
            _prctl(15, WORKER_NAME)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            try:
                serve_worker(theirs)
            except BaseException:  # noqa: BLE001 - the worker ends either way; the log says why
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        theirs.close()
        try:
            socket.send_fds(control, [str(pid).encode()], [ours.fileno()])
        except OSError:
            os._exit(0)
        ours.close()


class Spare:
    """The spare copy that forks the workers, made now; serve_worker(channel) runs in each worker.

    In a copy started anew (its program run again with _SPARE_ENV set), making the Spare turns the
    process into the copy and never returns, so a server makes it before it listens or starts any
    thread, and `listening` sockets it holds by then are closed there."""

    def __init__(
        self,
        serve_worker: Callable[[socket.socket], object],
        listening: Sequence[socket.socket] = (),
        kind: int = socket.SOCK_SEQPACKET,
    ) -> None:
        inherited = os.environ.pop(_SPARE_ENV, None)
        if inherited:
            fd, parent = map(int, inherited.split(":"))
            for s in listening:
                s.close()
            _spare(socket.socket(fileno=fd), serve_worker, kind, parent, anew=True)
        control, theirs = _pair()
        # What is loaded now stays shared: the collector would otherwise touch, and so copy, it.
        gc.freeze()
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            control.close()
            for s in listening:
                s.close()
            _spare(theirs, serve_worker, kind, parent, anew=False)
        theirs.close()
        self.pid, self.ready = pid, True
        self.control: Optional[socket.socket] = control
        control.settimeout(_FORK_S)
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.reaper: Optional[Reaper] = None
        self.on_ready: Optional[Callable[[], None]] = None
        self.timer: Optional[asyncio.TimerHandle] = None
        self.stopped = False
        self.pause = 0.0  # before the next copy is started anew; grows while copies keep ending
        self.started: Optional[float] = None  # when the last copy was started anew

    def watch(self, loop: asyncio.AbstractEventLoop, reaper: "Reaper", on_ready: Callable[[], None]) -> None:
        """Watches the copy from `loop`: one that ends is reaped and made again; on_ready() runs
        once a copy made anew can fork."""
        self.loop, self.reaper, self.on_ready = loop, reaper, on_ready
        if self.control is not None:
            self._watch()

    def _watch(self):
        pid, loop, reaper, control = self.pid, self.loop, self.reaper, self.control
        if loop is None or reaper is None or control is None:
            return
        loop.add_reader(control.fileno(), self._readable)
        reaper.watch(pid, lambda: self._ended() if pid == self.pid else None)

    def fork(self) -> Optional[tuple[int, socket.socket]]:
        """(pid, channel) of a new worker, or None when no copy can fork one now."""
        control = self.control
        if not self.ready or self.stopped or control is None:
            return None
        try:
            control.send(b"+")
            message, fds, _, _ = socket.recv_fds(control, 16, 1)
        except OSError:
            fds = None
        if not fds:
            self._ended()
            return None
        return int(message), socket.socket(fileno=fds[0])

    def _readable(self):
        if self.control is None:
            return
        try:
            data = self.control.recv(16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data == _READY:
            self.ready = True
            log(f"spare copy {self.pid} ready")
            if self.on_ready is not None:
                self.on_ready()
        elif not data:
            self._ended()

    def _ended(self):
        """The copy is gone (or stuck): it is let go and another one started, later each time
        copies keep ending at once."""
        control, loop = self.control, self.loop
        if control is None:
            return
        if loop is not None:
            loop.remove_reader(control.fileno())
        control.close()
        self.control, self.ready = None, False
        if self.reaper is not None:
            self.reaper.kill(self.pid, signal.SIGKILL)  # a stuck one; one that ended is reaped all the same
        if self.stopped or loop is None:
            return
        now = loop.time()
        if self.started is None or now - self.started >= 2 * _ANEW_MAX_S:
            self.pause = 0.0
        else:
            self.pause = min(_ANEW_MAX_S, max(1.0, 2 * self.pause))
        log(f"spare copy {self.pid} ended; another starts in {self.pause:g} s")
        self.timer = loop.call_later(self.pause, self._anew)

    def _anew(self):
        self.timer = None
        loop = self.loop
        if self.stopped or loop is None:
            return
        ours, theirs = _pair()
        env = dict(os.environ)
        env[_SPARE_ENV] = f"{theirs.fileno()}:{os.getpid()}"
        # It listens nowhere: a server that binds before it makes the copy takes a free port there.
        env["PORT"] = "0"
        os.set_inheritable(theirs.fileno(), True)
        self.started = loop.time()
        try:
            self.pid = os.posix_spawn(sys.executable, [sys.executable, *sys.orig_argv[1:]], env)
        except OSError as err:
            ours.close()
            log(f"cannot start a spare copy: {err}")
            self.pause = min(_ANEW_MAX_S, max(1.0, 2 * self.pause))
            self.timer = loop.call_later(self.pause, self._anew)
            return
        finally:
            theirs.close()
        ours.settimeout(_FORK_S)
        self.control = ours
        self._watch()

    def stop(self) -> None:
        self.stopped = True
        if self.timer is not None:
            self.timer.cancel()


def reap() -> None:
    """Reaps every child of this process that has ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Reaper:
    """Makes this process the reaper of what its children fork (PR_SET_CHILD_SUBREAPER), so a
    worker whose spare copy has gone ends as this process's child, and reaps each process it is
    told of once it ends (watched through a pidfd, on `loop`)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.watched: dict[int, tuple[int, Optional[Callable[[], None]]]] = {}  # pid -> (pidfd, ended)
        _prctl(36, 1)
        reap()

    def watch(self, pid: int, ended: Optional[Callable[[], None]] = None) -> None:
        """Reaps `pid` once it ends, then calls ended()."""
        try:
            fd = os.pidfd_open(pid)
        except OSError:  # already gone
            reap()
            if ended is not None:
                self.loop.call_soon(ended)
            return
        self.watched[pid] = fd, ended
        self.loop.add_reader(fd, self._ended, pid)

    def kill(self, pid: int, signum: int) -> None:
        """Signals `pid` while it is watched: never another process that took its number later."""
        watched = self.watched.get(pid)
        if watched is not None:
            try:
                signal.pidfd_send_signal(watched[0], signum)
            except OSError:
                pass

    def _ended(self, pid):
        fd, ended = self.watched.pop(pid)
        self.loop.remove_reader(fd)
        os.close(fd)
        # Also what was forked but never named (a worker its spare copy forked as it died).
        reap()
        if ended is not None:
            ended()


# ---- the pool --------------------------------------------------------------------------------


class Proc:
    """A worker process: its pid, its channel, the work it holds (load) and since when it has held
    none (None while it holds some)."""

    __slots__ = ("pid", "channel", "load", "since", "link")

    def __init__(self, pid: int, channel: socket.socket, since: float) -> None:
        self.pid, self.channel, self.load = pid, channel, 0
        self.since: Optional[float] = since
        self.link: object = None


class Pool:
    """Workers forked from `spare` (None: this process serves alone), at most `most`, the first
    `kept` made at start and kept for the server's life; one that holds no work for SHRINK_S ends.
    opened(proc) starts watching a new worker's channel; closed(proc) stops watching and closes
    it; on_ready() runs when workers can start again after the spare copy ended."""

    def __init__(
        self,
        spare: Optional[Spare],
        most: int,
        kept: int,
        opened: Callable[[Proc], None],
        closed: Callable[[Proc], None],
        on_ready: Optional[Callable[[], None]] = None,
    ) -> None:
        self.spare, self.most = spare, max(0, most) if spare is not None else 0
        self.kept = min(kept, self.most)
        self.opened, self.closed, self.on_ready = opened, closed, on_ready
        self.procs: list[Proc] = []
        # Set by start(), which comes before any other call but stop().
        self.loop: asyncio.AbstractEventLoop
        self.reaper: Optional[Reaper] = None
        self.timer: Optional[asyncio.TimerHandle] = None
        self.stopped = False

    def start(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.reaper = Reaper(loop)
        if self.spare is not None:
            self.spare.watch(loop, self.reaper, self._spare_ready)
        self.keep()

    def _spare_ready(self):
        self.keep()
        if self.on_ready is not None:
            self.on_ready()

    def keep(self) -> None:
        while len(self.procs) < self.kept and self.grow() is not None:
            pass

    def can_grow(self) -> bool:
        return not self.stopped and len(self.procs) < self.most and self.spare is not None and self.spare.ready

    def grow(self) -> Optional[Proc]:
        """A new worker holding no work, or None when none can start now."""
        if self.spare is None or self.reaper is None or not self.can_grow():
            return None
        made = self.spare.fork()
        if made is None:
            return None
        proc = Proc(made[0], made[1], self.loop.time())
        self.procs.append(proc)
        self.reaper.watch(proc.pid)
        self.opened(proc)
        self._arm()
        return proc

    def take(self, proc: Proc, n: int = 1) -> None:
        proc.load += n
        proc.since = None

    def give(self, proc: Proc, n: int = 1) -> None:
        proc.load -= n
        if proc.load <= 0 and proc.since is None:
            proc.since = self.loop.time()
            self._arm()

    def ended(self, proc: Proc) -> None:
        """The worker's channel closed: it has ended (or is ending); a kept one is made again."""
        if proc in self.procs:
            log(f"worker process {proc.pid} ended")
            self._forget(proc)
            if not self.stopped:
                self.loop.call_soon(self.keep)

    def retire(self, proc: Proc) -> None:
        """Lets a worker go: it ends once it reads the end of its channel."""
        if proc in self.procs:
            self._forget(proc)

    def _forget(self, proc):
        self.procs.remove(proc)
        self.closed(proc)

    def _arm(self):
        if self.timer is None and len(self.procs) > self.kept:
            self.timer = self.loop.call_later(SHRINK_S, self._shrink)

    def _shrink(self):
        """Lets go of the workers idle for SHRINK_S, the longest idle first."""
        self.timer = None
        now = self.loop.time()
        idle = sorted((p.since, i, p) for i, p in enumerate(self.procs) if p.since is not None)
        for since, _, proc in idle:
            if len(self.procs) <= self.kept or since + SHRINK_S > now:
                break
            self.retire(proc)
        rest = [p.since for p in self.procs if p.since is not None]
        if rest and len(self.procs) > self.kept:
            self.timer = self.loop.call_at(min(rest) + SHRINK_S, self._shrink)

    def stop(self) -> None:
        """Ends every worker and the spare copy, also the workers let go that have not ended yet."""
        self.stopped = True
        if self.timer is not None:
            self.timer.cancel()
        if self.spare is not None:
            self.spare.stop()
        if self.reaper is not None:
            for pid in list(self.reaper.watched):
                self.reaper.kill(pid, signal.SIGTERM)


# ---- connections handed over (the HTTP styles) -----------------------------------------------


class Acceptor:
    """Accepts on the listening sockets and gives each connection to the process holding fewest."""

    def __init__(self, listening: Sequence[socket.socket], spare: Optional[Spare]) -> None:
        self.listening = listening
        self.local = 0  # connections this process serves itself
        self.pool = Pool(spare, PROCESSES - 1, MIN_PROCESSES - 1, self._opened, self._closed)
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


_role: "Optional[Acceptor | Worker]" = None


def connection_closed() -> None:
    """Called once for every connection this process served, when it ends."""
    if _role is not None:
        _role.closed()


def serve_in_processes(port: int, listening: Sequence[socket.socket], serve: Callable[[object], object]) -> int:
    """Prints "listening on <port>" and runs serve(role) here, with role an Acceptor over
    `listening`; serve(role) runs with role a Worker in every process started later."""
    global _role

    def serve_worker(channel):
        global _role
        signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        _role = Worker(channel)
        serve(_role)

    spare = Spare(serve_worker, listening) if PROCESSES > 1 else None
    _role = acceptor = Acceptor(listening, spare)

    def stop(signum, frame):
        # The port is free again once this process ends; the workers go with it.
        acceptor.pool.stop()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"listening on {port} ({', '.join(hosts())})", flush=True)
    serve(acceptor)
    return 0


# ---- requests handed over (gRPC) -------------------------------------------------------------


class Dispatcher:
    """Gives each request a worker of `pool` that answers up to `depth` at a time: an idle one,
    else one started for it while fewer than `spread` run, else the least busy one with room, else
    one more started (up to the pool's bound), else the next one given back. While no worker runs,
    up to `local` requests are answered by this process (here), and also whenever none can start.
    One key (a table) holds at most `share` places, so calls that wait on one table leave the
    others room.

    The pool's opened/closed hooks are the channel's; a channel calls answered(proc) when its
    worker has answered a request and ended(proc) when it is gone."""

    def __init__(self, local: int, spread: int, depth: int, share: int) -> None:
        self.local, self.spread, self.depth, self.share = local, spread, depth, max(1, share)
        self.here = 0  # requests this process answers itself
        self.pool: Pool  # set by attach()
        self.waiting: collections.deque[asyncio.Future] = collections.deque()  # requests waiting for a worker
        self.places: collections.Counter[Hashable] = collections.Counter()  # places held per key
        # Requests waiting for a place, per key.
        self.queued: collections.defaultdict[Hashable, collections.deque[asyncio.Future]] = collections.defaultdict(
            collections.deque
        )

    def attach(self, pool: Pool) -> None:
        self.pool = pool
        pool.on_ready = self._serve_waiting

    async def place(self, key: Hashable) -> None:
        """Waits until `key` may hold one more place; release(key) gives it back."""
        if self.places[key] >= self.share:
            turn = self.pool.loop.create_future()
            self.queued[key].append(turn)
            try:
                await turn
            except BaseException:
                if turn.done() and not turn.cancelled():
                    self.release(key)  # the place it was given goes to the next one
                raise
        else:
            self.places[key] += 1

    def release(self, key: Hashable) -> None:
        queued = self.queued.get(key)
        while queued:
            turn = queued.popleft()
            if not turn.done():
                turn.set_result(None)  # the place passes on as it is
                return
        self.queued.pop(key, None)
        self.places[key] -= 1
        if self.places[key] <= 0:
            del self.places[key]

    def _free(self):
        """A worker to take one more request now, or None."""
        idle = roomy = None
        for proc in self.pool.procs:
            if proc.load == 0:
                # The one given back last, so the others can go idle and end.
                if idle is None or proc.since > idle.since:
                    idle = proc
            elif proc.load < self.depth and (roomy is None or proc.load < roomy.load):
                roomy = proc
        if idle is not None:
            return idle
        if len(self.pool.procs) < self.spread:
            grown = self.pool.grow()
            if grown is not None:
                return grown
        return roomy or self.pool.grow()

    async def take(self) -> Optional[Proc]:
        """A worker for one request (answered(proc) once it has answered), or None: answer here."""
        if not self.pool.procs and (self.here < self.local or not self.pool.can_grow()):
            return None
        proc = self._free()
        if proc is not None:
            self.pool.take(proc)
            return proc
        if not self.pool.procs:
            return None  # none runs and none can start now
        waiter = self.pool.loop.create_future()
        self.waiting.append(waiter)
        try:
            return await waiter
        except BaseException:
            if waiter.done() and not waiter.cancelled() and waiter.result() is not None:
                self.answered(waiter.result())
            raise

    def answered(self, proc: Proc) -> None:
        """A worker has answered one request: the longest waiting request takes its place."""
        if proc not in self.pool.procs:
            return
        while self.waiting:
            waiter = self.waiting.popleft()
            if not waiter.done():
                waiter.set_result(proc)
                return
        self.pool.give(proc)

    def ended(self, proc: Proc) -> None:
        self.pool.ended(proc)
        self._serve_waiting()

    def _serve_waiting(self):
        """After a worker ended or the spare copy is back: workers for the waiting requests, as
        many as may start; with none running and none to start, they are answered here."""
        while self.waiting:
            proc = self._free()
            if proc is None:
                break
            self.pool.take(proc)
            self._wake(proc)
        if not self.pool.procs:
            while self.waiting:
                self._wake(None)

    def _wake(self, proc):
        while self.waiting:
            waiter = self.waiting.popleft()
            if not waiter.done():
                waiter.set_result(proc)
                return
        if proc is not None:
            self.pool.give(proc)
