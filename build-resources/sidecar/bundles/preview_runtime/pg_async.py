"""PostgreSQL reads on the event loop: the driver's asynchronous connections, polled by the loop, so a
read costs no hand-over to a worker thread and back (about as much CPU as a one-row read itself).

Each process holds at most SIZE of them, opened when reads come and kept; a read waits its turn
when all are busy. They are read-only and commit each statement, as the workers' connections are.
A connection the database dropped is let go and the read answered 503; the next read opens another.
A read cancelled while it runs closes its connection and frees its place. Workers still open
connections of their own, for writes and what is not read here.
"""

import asyncio
import collections
import itertools
import types

from . import db, queries
from .db import CONNECT_TIMEOUT_S, DB, db_role
from .serving import blocking
from .settings import PROCESSES, WORKERS, ApiError, log

# As many as the process has workers.
SIZE = max(1, WORKERS // PROCESSES)
# Rows as values wherever the driver can wait on the loop; rows as JSON where this server also
# has the encoder that writes them.
ROWS_ON_LOOP = DB.reads_on_loop
ON_LOOP = ROWS_ON_LOOP and bool(queries.pg_rows())
if DB.reads_on_loop:
    _ext = DB.driver.extensions
    _OK, _READ, _WRITE = _ext.POLL_OK, _ext.POLL_READ, _ext.POLL_WRITE


class Pool:
    def __init__(self, size):
        self.size = size
        self.idle = []  # links ready for a read, the latest used last
        self.opened = 0  # idle and in use
        self.waiting = collections.deque()  # futures of reads waiting for a link or a place

    async def acquire(self):
        while not self.idle and self.opened >= self.size:
            turn = asyncio.get_running_loop().create_future()
            self.waiting.append(turn)
            try:
                await turn
            except asyncio.CancelledError:
                if turn.done() and not turn.cancelled():
                    self._wake()  # the turn it was given goes to the next one
                raise
        if self.idle:
            return self.idle.pop()
        self.opened += 1
        try:
            return await _Link.open(self)
        except BaseException:
            self.opened -= 1
            self._wake()
            raise

    def release(self, link):
        if link.conn.closed:
            self.opened -= 1
        else:
            self.idle.append(link)
        self._wake()

    def lost(self, link):
        """An idle link the database closed (or spoke on unasked) goes."""
        if link in self.idle:
            self.idle.remove(link)
            self.opened -= 1
            self._wake()

    def _wake(self):
        while self.waiting:
            turn = self.waiting.popleft()
            if not turn.done():
                turn.set_result(None)
                return


class _Link:
    """A connection with its socket watched by the loop for as long as it is open (watching it anew
    for every wait costs more than a short read itself)."""

    def __init__(self, pool, conn, loop):
        self.pool, self.conn, self.loop = pool, conn, loop
        self.fd = conn.fileno()
        self.turn = None  # the future a read waits on, None while idle
        loop.add_reader(self.fd, self._readable)

    @classmethod
    async def open(cls, pool):
        role = db_role()
        loop = asyncio.get_running_loop()
        try:
            conn = DB.driver.connect(async_=1, **DB.settings())
        except DB.errors as e:
            raise _unreachable(e) from None
        try:
            try:
                await asyncio.wait_for(_connected(conn, loop), CONNECT_TIMEOUT_S)
            except (DB.errors, asyncio.TimeoutError) as e:
                raise _unreachable(e) from None
            link = cls(pool, conn, loop)
        except BaseException:
            conn.close()
            raise
        try:
            if role:
                try:
                    await link.execute(f"SET ROLE {role}")
                except DB.errors as e:
                    log(f"database: SET ROLE refused: {type(e).__name__} {DB.describe(e)}")
                    raise ApiError(502, "database_error", "the database refused the role") from None
        except BaseException:
            link.close()
            raise
        for caster in DB.array_casters():
            _ext.register_type(caster, conn)
        return link

    def _readable(self):
        if self.turn is None:
            # Idle, yet the database speaks: it is ending the connection (a notice would be
            # the only other word, and losing the connection for it costs one reconnect).
            self.close()
            self.pool.lost(self)
        elif not self.turn.done():
            self.turn.set_result(None)

    async def execute(self, statement, args=None, casters=()):
        cur = self.conn.cursor()
        for caster in casters:
            _ext.register_type(caster, cur)
        cur.execute(statement, args)
        try:
            while True:
                state = self.conn.poll()
                if state == _OK:
                    return cur
                self.turn = self.loop.create_future()
                if state == _WRITE:
                    self.loop.add_writer(self.fd, _wake, self.turn)
                    try:
                        await self.turn
                    finally:
                        self.loop.remove_writer(self.fd)
                elif state == _READ:
                    await self.turn
                else:
                    raise DB.driver.OperationalError(f"unexpected poll state {state}")
        finally:
            self.turn = None

    def close(self):
        if self.fd >= 0:
            # Before the socket closes: its number may be another's next.
            self.loop.remove_reader(self.fd)
            self.fd = -1
        self.conn.close()


async def _connected(conn, loop):
    """Polls a new connection until it is made."""
    while True:
        state = conn.poll()
        if state == _OK:
            return
        turn = loop.create_future()
        fd = conn.fileno()  # may change while connecting
        watch, unwatch = (
            (loop.add_reader, loop.remove_reader) if state == _READ else (loop.add_writer, loop.remove_writer)
        )
        watch(fd, _wake, turn)
        try:
            await turn
        finally:
            unwatch(fd)


def _wake(turn):
    if not turn.done():
        turn.set_result(None)


def _unreachable(e):
    log(f"database: {type(e).__name__} {DB.describe(e) if isinstance(e, DB.errors) else 'no answer to connect'}")
    return ApiError(503, "database_unavailable", "the database cannot be reached")


_pool = None


async def read(statement, args=None, casters=()):
    """(column type codes, rows as tuples) of a read, with the casters on its cursor only."""
    description, rows = await _read(statement, args, casters)
    return [d[1] for d in description], rows


async def _read(statement, args=None, casters=()):
    global _pool
    if _pool is None:  # made in the process that serves, after the fork
        _pool = Pool(SIZE)
    link = await _pool.acquire()
    try:
        cur = await link.execute(statement, args, casters)
        return cur.description, cur.fetchall()
    except DB.errors as e:
        log(f"database: {type(e).__name__} {DB.describe(e)}")
        if link.conn.closed:
            link.close()
        raise DB.api_error(e) from None
    except BaseException:
        # Cancelled mid-statement: the connection's state is unknown, so it goes.
        link.close()
        raise
    finally:
        _pool.release(link)


async def _objects_json(read_rows):
    if read_rows is None:
        return None
    pg = queries.pg_rows()
    oids, rows = await read(read_rows[1], read_rows[2], pg.CASTERS)
    unknown = pg.unknown_types(oids)
    if unknown:
        pg.learn_types(unknown, dict((await read(pg.USER_TYPES, [unknown]))[1]))
    return queries.objects_json(read_rows, oids, rows)


async def list_json(e, shown, filters=None, sort=None, order="asc", limit=100, offset=0):
    """queries.list_json read on the loop where it can be."""
    found = await _objects_json(queries.list_read(e, shown, filters, sort, order, limit, offset) if ON_LOOP else None)
    if found is None:
        found = await blocking(queries.list_json, e, shown, filters, sort, order, limit, offset)
    return found


async def get_json(e, shown, key):
    """queries.get_json read on the loop where it can be."""
    if not key:
        return None
    found = await _objects_json(queries.get_read(e, shown, key) if ON_LOOP else None)
    if found is None:
        return await blocking(queries.get_json, e, shown, key)
    return queries.one_object(found)


async def list_rows(e, filters=None, sort=None, order="asc", limit=100, offset=0):
    """queries.list_rows read on the loop where it can be."""
    if not ROWS_ON_LOOP or e.get("custom_query"):
        return await blocking(queries.list_rows, e, filters, sort, order, limit, offset)
    return await _rows(e, *queries.list_rows_read(e, filters, sort, order, limit, offset))


async def get_row(e, key):
    """queries.get_row read on the loop where it can be."""
    if not key:
        return None
    if not ROWS_ON_LOOP:
        return await blocking(queries.get_row, e, key)
    rows = await _rows(e, *queries.get_row_read(e, key))
    return rows[0] if rows else None


async def _rows(e, statement, args):
    description, rows = await _read(statement, args)
    names = [d[0] for d in description]
    # The rows' dicts made in C's loops, as the workers make them.
    return queries.decoded(e, list(map(dict, map(zip, itertools.repeat(names), rows))))


def _now(fn):
    async def call(*args, **kwargs):
        return fn(*args, **kwargs)

    return call


# The reads a request makes, as coroutines: on the event loop, or at once in a worker's thread
# (run by finished()), so one handler serves both.
ON_LOOP_READS = types.SimpleNamespace(list_json=list_json, get_json=get_json, list_rows=list_rows, get_row=get_row)
IN_THREAD_READS = types.SimpleNamespace(
    **{name: _now(getattr(queries, name)) for name in ("list_json", "get_json", "list_rows", "get_row")}
)


def finished(coroutine):
    """The value of a coroutine that never waits (its reads run in this thread)."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    coroutine.close()
    raise RuntimeError("a read in the thread waited")


async def healthy():
    if not ROWS_ON_LOOP:
        return await blocking(db.healthy)
    try:
        await read("SELECT 1")
        return True
    except ApiError:
        return False
