"""The one pool of worker processes every style serves from: forked from the spare copy as the
work needs them, up to a bound; one that holds no work for SHRINK_S ends, but the kept ones."""

import asyncio
import signal
import socket
from typing import Any, Callable, Optional

from ..settings import MIN_PROCESSES, PROCESSES, SHRINK_S, log
from .reaper import Reaper
from .spare import Spare

WATCH_S = 1.0  # how often the workers holding work are looked at for one that was stopped


def workers() -> tuple[int, int]:
    """(most, kept) worker processes of a server, whatever its style: it runs PROCESSES processes
    at most and MIN_PROCESSES from the start, the serving process one of them."""
    return PROCESSES - 1, MIN_PROCESSES - 1


class Proc:
    """A worker process: its pid, its channel, the work it holds (load) and since when it has held
    none (None while it holds some)."""

    __slots__ = ("pid", "channel", "load", "since", "link")

    def __init__(self, pid: int, channel: socket.socket, since: float) -> None:
        self.pid, self.channel, self.load = pid, channel, 0
        self.since: Optional[float] = since
        self.link: Any = None  # what the role speaks to the worker through


def _nothing(proc: Proc) -> None:
    pass


def _stopped(pid: int) -> bool:
    """Whether the process is stopped by a signal (SIGSTOP, SIGTSTP), not traced by a debugger."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2 : stat.rindex(b")") + 3] == b"T"


class Pool:
    """Workers forked from `spare` (None: this process serves alone), as many as the one rule
    gives (workers()): the first kept ones made at start and kept for the server's life; one that
    holds no work for SHRINK_S ends. The role that serves over the pool sets its hooks before
    start(): opened(proc) starts watching a new worker's channel, closed(proc) stops watching and
    closes it, on_ready() runs when workers can start again after the spare copy ended."""

    def __init__(self, spare: Optional[Spare]) -> None:
        most, kept = workers()
        self.spare, self.most = spare, most if spare is not None else 0
        self.kept = min(kept, self.most)
        self.opened: Callable[[Proc], None] = _nothing
        self.closed: Callable[[Proc], None] = _nothing
        self.on_ready: Optional[Callable[[], None]] = None
        self.procs: list[Proc] = []
        # Set by start(), which comes before any other call but stop().
        self.loop: asyncio.AbstractEventLoop
        self.reaper: Optional[Reaper] = None
        self.timer: Optional[asyncio.TimerHandle] = None
        self.watching: Optional[asyncio.TimerHandle] = None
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
        if self.watching is None and not self.stopped:
            self.watching = self.loop.call_later(WATCH_S, self._watch)

    def _watch(self):
        """Ends a worker stopped while it holds work, which would keep its callers waiting for as
        long as it stays stopped: they get an error at once and the others take the next calls."""
        self.watching = None
        busy = [p for p in self.procs if p.load > 0]
        for proc in busy:
            if _stopped(proc.pid) and self.reaper is not None:
                log(f"worker process {proc.pid} is stopped: ended")
                self.reaper.kill(proc.pid, signal.SIGKILL)
        if busy and not self.stopped:
            self.watching = self.loop.call_later(WATCH_S, self._watch)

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
        for timer in (self.timer, self.watching):
            if timer is not None:
                timer.cancel()
        if self.spare is not None:
            self.spare.stop()
        if self.reaper is not None:
            for pid in list(self.reaper.watched):
                self.reaper.kill(pid, signal.SIGTERM)
