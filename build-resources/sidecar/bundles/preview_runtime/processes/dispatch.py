"""Requests handed over (gRPC): each request goes to a worker of the pool that has room for it, and
its answer's bytes come back (the frames are the server's own)."""

import asyncio
import collections
from typing import Hashable, Optional

from .pool import Pool, Proc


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
