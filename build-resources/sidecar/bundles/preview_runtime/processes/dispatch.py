"""Requests handed over (gRPC): each request goes to a worker of the pool that has room for it, and
its answer's bytes come back (the frames are the server's own)."""

import asyncio
import collections
from typing import Hashable, Optional

from ..base import Gate
from .pool import Pool, Proc


class Dispatcher:
    """Gives each request a worker of `pool` that answers up to `depth` at a time: an idle one,
    else one started for it while the pool may grow, else the least busy one with room, else the
    next one given back. While no worker runs, up to `local` requests are answered by this process
    (here), and also whenever none can start. The places of the workers are shared out between
    tables by the runtime's one limiter (place(), release()), so calls that wait on one table
    leave the others room; a table holds at most SHARE of them.

    The pool's opened/closed hooks are the channel's; a channel calls answered(proc) when its
    worker has answered a request and ended(proc) when it is gone."""

    # Of the workers' places, what one table may hold.
    SHARE = 2 / 3

    def __init__(self, pool: Pool, local: int, depth: int) -> None:
        self.pool, self.local, self.depth = pool, local, depth
        self.here = 0  # requests this process answers itself
        self.waiting: collections.deque[asyncio.Future] = collections.deque()  # requests waiting for a worker
        places = pool.most * depth
        # With no workers this process answers alone, its engine's own gate the only limit.
        self.places = Gate(places, int(places * self.SHARE)) if places else None
        pool.on_ready = self._serve_waiting

    async def place(self, key: Hashable, deadline: Optional[float] = None) -> None:
        """Waits until `key` may hold one more place; release(key) gives it back."""
        if self.places is not None:
            await self.places.enter(key, deadline)

    def release(self, key: Hashable) -> None:
        if self.places is not None:
            self.places.leave(key)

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
        return self.pool.grow() or roomy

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
