"""What every engine builds on: the refusals a database's errors map to, the role a connection
switches to, and the Gate that shares a process's connections between tables."""

import asyncio
import collections
import re

from .settings import CONFIG, DB_ROLE, STATEMENT_TIMEOUT_S, ApiError, log

CONNECT_TIMEOUT_S = 10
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
    calls stuck on a lock leave a place to every other table; a call waits its turn at most
    STATEMENT_TIMEOUT_S."""

    def __init__(self, size: int, share: int | None = None):
        self.size = size
        self.share = size if share is None else max(1, share)
        self.busy = 0
        self.held: collections.Counter = collections.Counter()  # table -> places held
        self.queued: collections.Counter = collections.Counter()  # table -> calls waiting
        self.waiting: collections.deque = collections.deque()  # (table, future), in order of arrival

    def _may(self, table):
        free, held = self.size - self.busy, self.held[table]
        return held < self.share and (free > 1 or (free == 1 and not held))

    def _take(self, table):
        self.busy += 1
        self.held[table] += 1

    async def enter(self, table) -> None:
        if not self.queued[table] and self._may(table):
            self._take(table)
            return
        turn = asyncio.get_running_loop().create_future()
        self.waiting.append((table, turn))
        self.queued[table] += 1
        try:
            await asyncio.wait_for(turn, STATEMENT_TIMEOUT_S)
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
