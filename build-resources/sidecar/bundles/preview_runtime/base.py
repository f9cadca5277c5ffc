"""What every engine builds on: the refusals a database's errors map to, the role a connection
switches to, and the Gate that shares a process's connections between tables."""

import asyncio
import collections
import re

from .settings import CONFIG, DB_ROLE, STATEMENT_TIMEOUT_S, ApiError, log

CONNECT_TIMEOUT_S = 10
# The pauses of a call whose table is locked between its tries: short at first, so a lock held for
# a moment costs little, then longer, so a table locked for long costs one try in a while.
LOCK_PAUSE_S = 0.005
LOCK_PAUSE_MAX_S = 0.25
# A gRPC worker hands a call whose table is locked back to the serving process (LOCKED), which
# pauses it there, holding none of the workers' places.
hand_back_locks = False
LOCKED = (503, "locked", "the table is locked by another session")
SSL_REQUIRED = ("require", "verify-ca", "verify-full")
# The refusals every engine maps its database's errors to.
OUT_OF_RANGE = (400, "out_of_range", "a value is out of range for its column")
BAD_VALUE = (400, "bad_value", "a value does not fit its column")
CONFLICT = (409, "conflict", "the change conflicts with existing data")
TIMEOUT = (504, "timeout", "the database took too long")
UNAVAILABLE = (503, "database_unavailable", "the database cannot be reached")
REFUSED = (502, "database_error", "the database refused the request")

_ROLE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,62}$")


def db_role() -> str | None:
    """The role every connection switches to, or None for the connecting user's own rights."""
    role = (DB_ROLE or CONFIG.get("db_role") or "").strip()
    if not role:
        return None
    # Spliced into SET ROLE, which takes no bound argument: a plain identifier only.
    if not _ROLE_NAME.match(role):
        raise ApiError(500, "bad_role", "the database role is not a plain identifier")
    return role


def role_switch() -> str | None:
    """The statement a new connection runs first to take the bundle's role, or None."""
    role = db_role()
    return None if role is None else f"SET ROLE {role}"


def role_refused(kind: str, text: str) -> ApiError:
    """The refusal of a connection whose role switch the database refused (its text to the log)."""
    log(f"database: SET ROLE refused: {kind} {text}")
    return ApiError(502, "database_error", "the database refused the role")


class Gate:
    """The one per-table limiter: `size` places (a process's connections, or the places of the
    workers a gRPC server hands its requests to), of which one table holds at most `share`. A call
    of a table that already holds one takes a place only while another stays free, so one table's
    calls leave a place to every other table; a call waits its turn at most until its deadline
    (STATEMENT_TIMEOUT_S from its start).

    A call that finds its table locked by another session does not wait for the lock in its place:
    it gives the place back and pauses (wait_out_lock), and until a call of that table gets through
    (passed) the table's calls take one place at a time. So however many tables are locked and
    however many calls wait on them, the places stay free for the others."""

    def __init__(self, size: int, share: int | None = None):
        self.size = size
        self.share = size if share is None else max(1, share)
        self.busy = 0
        self.held: collections.Counter = collections.Counter()  # table -> places held
        self.queued: collections.Counter = collections.Counter()  # table -> calls waiting
        self.waiting: collections.deque = collections.deque()  # (table, future), in order of arrival
        self.locked: dict = {}  # table -> _Locked, from a call's find of it locked until one gets through

    def _may(self, table):
        free, held = self.size - self.busy, self.held[table]
        share = 1 if table in self.locked else self.share
        return held < share and (free > 1 or (free == 1 and not held))

    def _take(self, table):
        self.busy += 1
        self.held[table] += 1

    async def enter(self, table, deadline: float | None = None) -> None:
        if not self.queued[table] and self._may(table):
            self._take(table)
            return
        loop = asyncio.get_running_loop()
        turn = loop.create_future()
        self.waiting.append((table, turn))
        self.queued[table] += 1
        try:
            await asyncio.wait_for(turn, STATEMENT_TIMEOUT_S if deadline is None else max(0, deadline - loop.time()))
        except asyncio.TimeoutError:
            self._forget(table, turn)
            raise ApiError(*TIMEOUT) from None
        except BaseException:
            if turn.done() and not turn.cancelled():
                self.leave(table)  # the place it was given goes to the next one
            else:
                self._forget(table, turn)
            raise

    def _forget(self, table, turn):
        try:
            self.waiting.remove((table, turn))
        except ValueError:
            return
        self._unqueue(table)

    def _unqueue(self, table):
        self.queued[table] -= 1
        if not self.queued[table]:
            del self.queued[table]

    def leave(self, table) -> None:
        self.busy -= 1
        self.held[table] -= 1
        if not self.held[table]:
            del self.held[table]
        self._wake()

    async def wait_out_lock(self, table, me: object, tries: int, deadline: float) -> None:
        """A call (`me`) found `table` locked and gave its place back. One call of a locked table
        tries again after a pause (LOCK_PAUSE_S, doubling up to LOCK_PAUSE_MAX_S); the others wait
        until a call gets through or the trying one stops (stop_trying), holding no place, so a
        locked table costs one try in a while however many calls wait on it. Past its deadline a
        call ends as a statement past its bound does."""
        loop = asyncio.get_running_loop()
        lock = self.locked.get(table)
        if lock is None:
            lock = self.locked[table] = _Locked(loop.create_future())
            log(f"database: {table}: locked by another session; its calls wait holding no connection")
        while True:
            left = deadline - loop.time()
            if left <= 0:
                raise ApiError(*TIMEOUT)
            if lock.trying is None or lock.trying is me:
                lock.trying = me
                await asyncio.sleep(min(left, LOCK_PAUSE_S * 2 ** min(tries, 16), LOCK_PAUSE_MAX_S))
                return
            try:
                await asyncio.wait_for(asyncio.shield(lock.turn), left)
            except asyncio.TimeoutError:
                raise ApiError(*TIMEOUT) from None
            if self.locked.get(table) is not lock:
                return  # a call got through: try again
            # The trying one stopped: one of the waiting ones takes its turn.

    def stop_trying(self, table, me: object) -> None:
        """A call that found `table` locked ends: if it was the one trying, another takes over."""
        lock = self.locked.get(table)
        if lock is not None and lock.trying is me:
            lock.trying = None
            turn, lock.turn = lock.turn, asyncio.get_running_loop().create_future()
            turn.set_result(None)

    def passed(self, table) -> None:
        """A call of `table` got through: its calls take places as any table's again."""
        lock = self.locked.pop(table, None)
        if lock is not None:
            lock.turn.set_result(None)
            self._wake()

    def _wake(self):
        if not self.waiting:
            return
        for item in list(self.waiting):
            table, turn = item
            if turn.done():
                self.waiting.remove(item)
                self._unqueue(table)
            elif self._may(table):
                self.waiting.remove(item)
                self._unqueue(table)
                self._take(table)
                turn.set_result(None)
            if self.busy >= self.size:
                return


class _Locked:
    """A table found locked: the call that tries it again (None: the next to come) and the future
    the others wait on, done when a call gets through or the trying one stops."""

    __slots__ = ("trying", "turn")

    def __init__(self, turn: asyncio.Future):
        self.trying: object | None = None
        self.turn = turn
