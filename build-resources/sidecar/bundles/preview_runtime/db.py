"""The database of a bundle, one engine class per database kind behind one asynchronous API.

`DB` is the engine of this bundle, picked once from CORVANE_DB_ENGINE ("postgres" by default) in
ENGINES. Every style's server reads and writes through it; e is an endpoint of api_config.json.

Rows are tuples of the served fields' values, in the order of e["served"]["fields"] (the order of
queries.served_columns(e)); a custom query's rows are its own columns, in its order. A value is
None for NULL, an int, a float, a bool or a str; exact decimals are the text of their digits
("12.50", "NaN", "Infinity"); dates and times are ISO text (Python's isoformat where a datetime
holds the value, else the database's own text: BC, infinities); JSON is its text; binary data is
bytes (or a memoryview); arrays are lists, nested for more dimensions, with None for a NULL element;
intervals, ranges and the rest are the database's text.

    await DB.rows(e, filters=None, sort=None, order="asc", limit=100, offset=0) -> list[tuple]
        filters: {column: text}, compared with each column's text; sort: a column or None.
    await DB.row(e, key) -> tuple | None
        key: {column: value} of every key column, as values.key_values() makes it; {} names no row.
    await DB.rows_json(e, fields, filters=None, sort=None, order="asc", limit=100, offset=0)
        -> (count, bytes): the JSON array of the page's objects, as REST and GraphQL show them
        (masks, text overrides, 64-bit integers and decimals as text, bytes as base64);
        fields: [(output name, served field)], None for every served field under its name.
    await DB.row_json(e, fields, key) -> bytes | None: the JSON object of the row with the key.
    await DB.insert(e, values) -> tuple; await DB.update(e, key, values) -> tuple | None;
    await DB.delete(e, key) -> tuple | None
        values: {column: value} from values.writable_values(); the row as written (deleted), in
        one transaction; None when no row has the key.
    await DB.healthy() -> bool

Errors: every failure is an ApiError: 400 a value that does not fit, 409 a conflict, 503 the
database cannot be reached, 504 a statement past the bound (STATEMENT_TIMEOUT_S, waiting for a
lock or a connection included), 502 any other refusal of the database. The database's own text
goes to the log only.

Cancellation: cancelling the task that awaits a call (a client that went away, a deadline that
passed) stops its statement in the database (PostgreSQL's cancel, MySQL's KILL QUERY); the
connection serves the next call once the database has let go of it. The call's place is held
until then, so a process never holds more than CONNECTIONS connections.

Each process has CONNECTIONS connections, opened when calls come and kept. Calls of one table
never take the last free one: while any number of a table's calls wait on a lock, calls of other
tables still get a connection. PostgreSQL's are asynchronous connections watched by the event
loop, each statement prepared once per connection; MySQL's are one per thread of a pool of as
many threads, since its driver blocks.
"""

import asyncio
import collections
import os
import re
import sys
import threading

from .db_types import Engine
from .settings import CONFIG, EXIT_DATABASE_UNREACHABLE, STATEMENT_TIMEOUT_S, ApiError, log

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
    role = (os.environ.get("CORVANE_DB_ROLE") or CONFIG.get("db_role") or "").strip()
    if not role:
        return None
    # Spliced into SET ROLE, which takes no bound argument: a plain identifier only.
    if not _ROLE_NAME.match(role):
        raise ApiError(500, "bad_role", "the database role is not a plain identifier")
    return role


class Gate:
    """The places of a process's connections. A call of a table that already holds one takes a
    place only while another stays free, so one table's calls stuck on a lock leave a place to
    every other table; a call waits its turn at most STATEMENT_TIMEOUT_S."""

    def __init__(self, size: int):
        self.size = size
        self.busy = 0
        self.held: collections.Counter = collections.Counter()  # table -> places held
        self.queued: collections.Counter = collections.Counter()  # table -> calls waiting
        self.waiting: collections.deque = collections.deque()  # (table, future), in order of arrival

    def _may(self, table):
        free = self.size - self.busy
        return free > 1 or (free == 1 and not self.held[table])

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


# ---- connections of threads, for a driver that blocks: one a thread ------------------------------

_local = threading.local()


def _switch_role(conn, role):
    try:
        with conn.cursor() as cur:
            cur.execute(f"SET ROLE {role}")
    except DB.errors as e:
        log(f"database: SET ROLE refused: {type(e).__name__} {DB.describe(e)}")
        conn.close()
        raise ApiError(502, "database_error", "the database refused the role") from None


def connection():
    """This thread's own connection, opened on first use and again after it was lost."""
    conn = getattr(_local, "conn", None)
    if conn is None or not DB.is_open(conn):
        role = db_role()
        try:
            conn = DB.connect()
            # One round trip per read; writes open their own transaction.
            DB.autocommit(conn)
        except DB.errors as e:
            if DB.unreachable(e):
                raise ApiError(*UNAVAILABLE) from None
            raise
        if role:
            _switch_role(conn, role)
        _local.conn = conn
    return conn


def _fetch(cur, statement, args):
    cur.execute(statement, args)
    return cur.fetchall() if cur.description else []


def transact(work, write=False, conn=None):
    """work(query) with query(statement, args=None) -> rows as tuples; writes run in one
    transaction. On this thread's connection."""
    conn = conn or connection()
    try:
        with conn.cursor() as cur:
            if write:
                cur.execute(DB.begin_write)
            out = work(lambda statement, args=None: _fetch(cur, statement, args))
            if write:
                cur.execute("COMMIT")
        return out
    except DB.errors as e:
        # The database's own text stays in the log; callers get our message.
        log(f"database: {type(e).__name__} {DB.describe(e)}")
        if write and DB.is_open(conn):
            try:
                with conn.cursor() as cur:
                    cur.execute("ROLLBACK")
            except DB.errors:
                pass
        raise DB.api_error(e) from None


def check_database():
    """Exits with EXIT_DATABASE_UNREACHABLE when the database cannot be reached at start; learns
    what the engine needs to know of the endpoints' columns once, before any process forks."""
    try:
        DB.start()
    except DB.errors as e:
        print(
            f"database unreachable: {type(e).__name__}: {str(e).strip().splitlines()[0] if str(e).strip() else ''}",
            flush=True,
        )
        sys.exit(EXIT_DATABASE_UNREACHABLE)


# ---- the engines -----------------------------------------------------------------------------

from .postgres import Postgres  # noqa: E402  (they build on the pieces above)
from .mysql import MySql  # noqa: E402

ENGINES: dict[str, type] = {"postgres": Postgres, "mysql": MySql}
DB: Engine = ENGINES[os.environ.get("CORVANE_DB_ENGINE") or "postgres"]()
