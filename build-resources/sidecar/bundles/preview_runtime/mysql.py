"""MySQL (and MariaDB) through mysqlclient, the C client library, on each process's event loop: a
statement is sent with send_query, the loop watches the connection's socket, and once its answer
has come read_query_result and store_result read it, so a read costs no hand-over to a thread and
back. Against PyMySQL on threads, mysqlclient on threads and aiomysql (PyMySQL's protocol on
asyncio's streams), reading 100-row pages and one-row lookups from 16 readers over 8 processes,
this road spent the least client CPU a row (bench/mariadb_driver_bench.py). Connecting, which the
library does only blocking, runs on a thread.

A call that is cancelled or passes the bound has its statement ended with KILL QUERY from the
process's kill connection (opened on first need, then kept), while the call's connection stays
taken until the KILL has been answered and the statement's end read: nothing else runs on that
connection meanwhile, so a KILL that comes after its statement ended finds the connection idle,
which the server lets be, never another call's statement.

Values come in the rows' form of db.py from the driver's converters: decimals and dates as the
server's text (which is what the rows hold), datetimes and times as Python's isoformat writes them,
a zero or invalid date as its text; booleans (tinyint(1), bit(1)) as bools and JSON as its text,
written compactly, here.
"""

import asyncio
import datetime
import decimal
import json
import math
import re
import select
import ssl
import tempfile
from typing import Any

from . import base, queries, settings, values
from .db_types import Endpoint, Fields, Filters, Key, Row, Values
from .settings import CONNECTIONS, STATEMENT_TIMEOUT_S, ApiError, log

# The database took the connection away: it goes.
_LINK = (2003, 2006, 2013, 2055)
# A lock another session holds: connections give up such a wait soon (lock_wait_timeout, see
# _open) and the call waits it out holding none.
_LOCK_WAIT = 1205


class _Locked(Exception):
    """A statement's table was locked by another session; nothing of it was done."""


async def _wait_out_lock(gate, table, me, tries, deadline):
    if base.hand_back_locks:
        raise ApiError(*base.LOCKED)
    await gate.wait_out_lock(table, me, tries, deadline)


# A KILL that reaches the server before its statement has begun stops nothing: sent again this
# often, this many times, before the connection is given up.
_KILL_AGAIN_S = 1.0
_KILLS = 10
# MySQL's TIME text: [-]H:MM:SS[.fraction].
_TIME = re.compile(r"(-)?(\d{1,3}):(\d{1,2}):(\d{1,2})(?:.(\d{1,6}))?")


def _compact_json(v):
    if isinstance(v, bytes):
        v = v.decode("utf-8")
    try:
        return values.encode(json.loads(v, parse_float=decimal.Decimal))
    except ValueError:
        return v


def _boolean(v):
    return bool(int.from_bytes(v, "big")) if isinstance(v, bytes) else bool(v)


def _datetime(text):
    """A DATETIME or TIMESTAMP as Python's isoformat writes it; a zero or invalid one as its text."""
    try:
        return datetime.datetime.fromisoformat(text).isoformat()
    except ValueError:
        return text


def _time(text):
    """A TIME as [-]HH:MM:SS, with six digits of fraction when it has any."""
    m = _TIME.match(text)
    if m is None:
        return text
    sign, hours, minutes, seconds, fraction = m.groups()
    span = datetime.timedelta(
        hours=int(hours), minutes=int(minutes), seconds=int(seconds), microseconds=int((fraction or "").ljust(6, "0"))
    )
    return values.plain(-span if sign else span)


def _float_literal(value, conversions):
    # Every digit of a double (the driver's own writes 15 of them), as a double, not a decimal.
    if not math.isfinite(value):
        import MySQLdb

        raise MySQLdb.ProgrammingError(f"{value!r} can not be used with MySQL")
    text = repr(value)
    return text if "e" in text else text + "e0"


def _past_bound(task, link):
    link.past_bound = True
    task.cancel()


def _row_converter(special):
    """rows -> lists of rows whose columns at the keys of `special` are turned by its functions."""

    def convert_row(row):
        return tuple(v if v is None or i not in special else special[i](v) for i, v in enumerate(row))

    def convert(rows):
        return list(map(convert_row, rows))

    return convert


def _written_value(v):
    """A value of a write in the rows' form."""
    if v.__class__ is decimal.Decimal:
        return format(v, "f")
    return v


class MySql:
    begin_write = "START TRANSACTION READ WRITE"
    paramstyle = "format"
    # Kept for the gRPC server until it reads through this API.
    name = "mysql"
    _OUT_OF_RANGE = (1264, 1690)
    _BAD_VALUE = (1265, 1292, 1366, 1406, 1048, 3140)
    _CONFLICT = (1062, 1216, 1217, 1451, 1452, 1557, 1586)
    _TIMEOUT = (1317, 1969, 3024)

    def __init__(self):
        import MySQLdb
        import MySQLdb.converters
        from MySQLdb.constants import CLIENT, FIELD_TYPE

        self.driver = MySQLdb
        self.errors = MySQLdb.MySQLError
        self._ssl_flag = CLIENT.SSL
        conversions: dict[Any, Any] = dict(MySQLdb.converters.conversions)
        conversions.update(
            {
                FIELD_TYPE.DECIMAL: str,
                FIELD_TYPE.NEWDECIMAL: str,
                FIELD_TYPE.DATE: str,
                FIELD_TYPE.DATETIME: _datetime,
                FIELD_TYPE.TIMESTAMP: _datetime,
                FIELD_TYPE.TIME: _time,
                float: _float_literal,
            }
        )
        self._conversions = conversions
        self._pool: _Pool | None = None  # made in the process that serves, after the fork
        self._converters: dict[str, Any] = {}
        self.sql = queries.Statements(self)

    # ---- what the runtime's other parts ask of an engine ------------------------------------

    @staticmethod
    def quote(name):
        return "`" + name.replace("`", "``") + "`"

    @staticmethod
    def cast(column_sql, target):
        # A geometry is read as its WKT; every other type as itself.
        if target != "wkt":
            raise ApiError(500, "bad_config", "a column is read as a type this server does not know")
        return f"ST_AsText({column_sql})"

    @staticmethod
    def compare(column_sql, mark, e, column):
        # The server reads the value's text as the column's type. JSON has no equality of its own:
        # equal by value, and JSON_EQUALS of a NULL counts as true in a WHERE.
        if e["kinds"].get(column) == "json":
            return f"({column_sql} IS NOT NULL AND JSON_EQUALS({column_sql}, {mark}))"
        return f"{column_sql} = {mark}"

    @staticmethod
    def value_mark(mark, e, column):
        return f"ST_GeomFromText({mark})" if (e.get("read_as") or {}).get(column) == "wkt" else mark

    @staticmethod
    def array_items(text):
        return [text]

    @staticmethod
    def columns(e: Endpoint) -> list[str]:
        return queries.served_columns(e)

    # ---- connections -------------------------------------------------------------------------

    def connect(self):
        sslmode = settings.DB_SSLMODE
        keywords: dict[str, Any] = {
            "host": settings.DB_HOST,
            "port": settings.DB_PORT or 3306,
            "user": settings.DB_USER,
            "password": settings.DB_PASSWORD,
            "connect_timeout": base.CONNECT_TIMEOUT_S,
            "charset": "utf8mb4",
            "conv": self._conversions,
            # Bytes bound as bytes, not as text of the connection's character set.
            "binary_prefix": True,
            # As for PostgreSQL: reads are read-only without a statement of their own.
            "init_command": "SET SESSION TRANSACTION READ ONLY",
        }
        if settings.DB_NAME:
            keywords["database"] = settings.DB_NAME
        # Always TCP, as the host names it ("localhost" would be the library's local socket).
        options = ["protocol=1"]
        if sslmode != "disable":
            # TLS where the server offers it; the modes that verify trust the system's authorities.
            keywords["ssl"] = {}
            if sslmode in ("verify-ca", "verify-full"):
                paths = ssl.get_default_verify_paths()
                keywords["ssl"] = (
                    {"ca": paths.cafile} if paths.cafile else {"capath": paths.capath or paths.openssl_capath}
                )
            if sslmode == "verify-full":
                options.append("ssl-verify-server-cert=1")
        # Options the library takes only from a file of options, read while it connects.
        with tempfile.NamedTemporaryFile("w", prefix="corvane-db-", suffix=".cnf") as f:
            f.write("[corvane]\n" + "\n".join(options) + "\n")
            f.flush()
            conn = self.driver.connect(read_default_file=f.name, read_default_group="corvane", **keywords)
        # The library falls back to plain text when the server has no TLS; these modes forbid that.
        if sslmode in base.SSL_REQUIRED and not conn.server_capabilities & self._ssl_flag:
            conn.close()
            raise self.driver.OperationalError(2026, "the server does not support SSL connections")
        return conn

    def start(self):
        self.connect().close()

    def _open(self):
        """A connection for the pool, in autocommit and in the bundle's role; on a thread."""
        switch = base.role_switch()
        try:
            conn = self.connect()
            # One round trip per read; writes open their own transaction.
            conn.autocommit(True)
            # A table another session locked is given up soon (settings.LOCK_WAIT_S).
            cur = conn.cursor()
            cur.execute(f"SET SESSION lock_wait_timeout = {int(settings.LOCK_WAIT_S)}")
            cur.close()
        except self.errors as e:
            log(f"database: {type(e).__name__} {self.describe(e)}")
            if isinstance(e, self.driver.OperationalError):
                raise ApiError(*base.UNAVAILABLE) from None
            raise
        if switch:
            try:
                cur = conn.cursor()
                cur.execute(switch)
                cur.close()
            except self.errors as e:
                conn.close()
                raise base.role_refused(type(e).__name__, self.describe(e)) from None
        return conn

    def _pool_here(self):
        if self._pool is None:
            self._pool = _Pool(self, CONNECTIONS)
        return self._pool

    # ---- calls -------------------------------------------------------------------------------

    async def _call(self, table, work, write=False):
        """await work(query) on one of this process's connections, query(statement, args=None) ->
        rows; writes in one transaction. Cancelled or past the bound, the statement it runs is
        killed, and the connection serves again once the statement has ended. A table locked by
        another session is waited out holding no connection (base.Gate.wait_out_lock)."""
        pool = self._pool_here()
        gate = pool.gate
        me = deadline = None
        tries = 0
        try:
            if gate.locked and table in gate.locked:
                me, deadline = object(), asyncio.get_running_loop().time() + STATEMENT_TIMEOUT_S
                await _wait_out_lock(gate, table, me, tries, deadline)
            while True:
                try:
                    out = await self._once(pool, table, work, write, deadline)
                except _Locked:
                    if me is None:
                        me, deadline = object(), asyncio.get_running_loop().time() + STATEMENT_TIMEOUT_S
                    await _wait_out_lock(gate, table, me, tries, deadline)
                    tries += 1
                    continue
                if gate.locked:
                    gate.passed(table)
                return out
        finally:
            if me is not None:
                gate.stop_trying(table, me)

    async def _once(self, pool, table, work, write, deadline):
        link = await pool.acquire(table, deadline)
        loop = link.loop
        # The bound as one timer of the loop's (a timeout context asks for the loop thrice).
        task = asyncio.current_task(loop)
        bound = loop.call_at(loop.time() + STATEMENT_TIMEOUT_S, _past_bound, task, link)
        settling = False
        try:
            return await self._transact(link, work, write)
        except asyncio.CancelledError:
            settling = True
            pool.settle(link, table)
            if link.past_bound and task is not None and task.uncancel() == 0:
                raise ApiError(*base.TIMEOUT) from None
            raise
        finally:
            bound.cancel()
            if not settling:
                pool.release(link, table)

    async def _transact(self, link, work, write):
        try:
            if write:
                await link.query(self.begin_write)
            out = await work(link.query)
            if write:
                await link.query("COMMIT")
            return out
        except self.errors as e:
            if write:
                await self._rollback(link)
            if e.args and e.args[0] == _LOCK_WAIT:
                raise _Locked() from None
            # The database's own text stays in the log; callers get our message.
            log(f"database: {type(e).__name__} {self.describe(e)}")
            raise self.api_error(e) from None
        except ApiError:
            if write:
                await self._rollback(link)
            raise
        except asyncio.CancelledError:
            raise
        except BaseException:
            link.close()
            raise

    async def _rollback(self, link):
        if not link.closed:
            try:
                await link.query("ROLLBACK")
            except self.errors:
                link.close()

    def _converter(self, e):
        """rows -> the rows in the rows' form, made once per endpoint."""
        found = self._converters.get(e["path"])
        if found is None:
            kinds = [(f["kind"], f["column"] in e["masked"]) for f in e["served"]["fields"]]
            special = {
                i: (_boolean if k == "boolean" else _compact_json)
                for i, (k, m) in enumerate(kinds)
                if not m and k in ("boolean", "json")
            }
            found = list if not special else _row_converter(special)
            self._converters[e["path"]] = found
        return found

    async def _rows(self, e, statement, args):
        async def work(query):
            return await query(statement, args)

        return self._converter(e)(await self._call(e["path"], work))

    async def rows(
        self,
        e: Endpoint,
        filters: Filters = None,
        sort: str | None = None,
        order: str = "asc",
        limit: int = 100,
        offset: int = 0,
    ) -> list[Row]:
        return await self._rows(e, *self.sql.rows_read(e, filters, sort, order, limit, offset))

    async def row(self, e: Endpoint, key: Key) -> Row | None:
        if not key:
            return None
        rows = await self._rows(e, *self.sql.row_read(e, key))
        return rows[0] if rows else None

    @staticmethod
    def writes_json(e: Endpoint, fields: Fields = None) -> bool:
        return True

    async def rows_json(
        self,
        e: Endpoint,
        fields: Fields,
        filters: Filters = None,
        sort: str | None = None,
        order: str = "asc",
        limit: int = 100,
        offset: int = 0,
    ) -> tuple[int, bytes]:
        rows = await self.rows(e, filters, sort, order, limit, offset)
        return len(rows), values.objects_json(e, fields, rows)

    async def row_json(self, e: Endpoint, fields: Fields, key: Key) -> bytes | None:
        row = await self.row(e, key)
        return None if row is None else values.objects_json(e, fields, [row])[1:-1]

    async def healthy(self) -> bool:
        async def work(query):
            return await query("SELECT 1")

        try:
            await self._call(None, work)
            return True
        except ApiError:
            return False

    # ---- writes: no RETURNING, so the row is read back by its key in the same transaction ------

    async def _written(self, e, work, values):
        async def checked(query):
            await self._refuse_bad_wkt(query, e, values)
            return await work(query)

        rows = await self._call(e["path"], checked, write=True)
        return self._converter(e)(rows[:1])[0] if rows else None

    async def _refuse_bad_wkt(self, query, e, values):
        """The server reads a WKT it cannot parse as NULL, without a word: such a value is refused
        before anything is written."""
        given = [(c, v) for c, v in values.items() if v is not None and (e.get("read_as") or {}).get(c) == "wkt"]
        if not given:
            return
        checks = ", ".join([f"ST_GeomFromText({self.sql.mark}) IS NULL"] * len(given))
        (nulls,) = await query(f"SELECT {checks}", [v for _, v in given])
        for (column, _), null in zip(given, nulls):
            if null:
                raise ApiError(400, "bad_value", f"{e['renames'].get(column, column)} must be a geometry as WKT")

    async def insert(self, e: Endpoint, values: Values) -> Row:
        statement, args = self.sql.insert(e, values, returning=False)
        keys = e["key_columns"]

        async def work(query):
            await query(statement, args)
            if keys and all(c in values for c in keys):
                return await query(*self.sql.row_read(e, values))
            if len(keys) == 1:
                # The key the server just generated.
                return await query(self._by_generated_key(e), [])
            return []

        row = await self._written(e, work, values)
        if row is None:  # no key to read it back by: what was written, in the rows' form
            written = tuple(_written_value(values.get(c)) for c in queries.served_columns(e))
            row = self._converter(e)([written])[0]
        return row

    async def update(self, e: Endpoint, key: Key, values: Values) -> Row | None:
        if not key:
            return None
        statement, args = self.sql.update(e, key, values, returning=False)

        async def work(query):
            if not await query(*self.sql.lock_by_key(e, key)):
                return []
            await query(statement, args)
            # Read back under the key the row has after the update.
            return await query(*self.sql.row_read(e, {c: values.get(c, key[c]) for c in e["key_columns"]}))

        return await self._written(e, work, values)

    async def delete(self, e: Endpoint, key: Key) -> Row | None:
        if not key:
            return None
        statement, args = self.sql.delete(e, key, returning=False)

        async def work(query):
            rows = await query(*self.sql.lock_by_key(e, key))
            if rows:
                await query(statement, args)
            return rows

        return await self._written(e, work, {})

    def _by_generated_key(self, e):
        """The row whose single key column the database just generated."""
        sql = self.sql
        return f"SELECT {sql.selection(e)} FROM {sql.table(e)} WHERE {sql.q(e['key_columns'][0])} = LAST_INSERT_ID()"

    # ---- errors ------------------------------------------------------------------------------

    @staticmethod
    def describe(e):
        return " ".join(str(a) for a in e.args[:2])

    def api_error(self, e):
        code = e.args[0] if e.args and isinstance(e.args[0], int) else 0
        if code in self._OUT_OF_RANGE:
            return ApiError(*base.OUT_OF_RANGE)
        if code in self._BAD_VALUE or isinstance(e, self.driver.DataError):
            return ApiError(*base.BAD_VALUE)
        if code in self._CONFLICT or isinstance(e, self.driver.IntegrityError):
            return ApiError(*base.CONFLICT)
        if code in self._TIMEOUT:
            return ApiError(*base.TIMEOUT)
        if code in _LINK or isinstance(e, self.driver.InterfaceError):
            return ApiError(*base.UNAVAILABLE)
        return ApiError(*base.REFUSED)


# ---- the connections of one process ----------------------------------------------------------


class _Pool:
    """CONNECTIONS connections at most behind the process's Gate, and one to send KILLs from."""

    def __init__(self, engine, size):
        self.engine = engine
        self.gate = base.Gate(size)
        self.idle: list[_Link] = []  # ready for a statement, the latest used last
        self.killer: _Link | None = None
        self.killing = asyncio.Lock()
        self.settling: set = set()  # the tasks that end cancelled statements

    async def acquire(self, table, deadline=None):
        await self.gate.enter(table, deadline)
        try:
            while self.idle:
                link = self.idle.pop()
                if link.ready.poll(0):
                    # Ended by the database since (its end not yet seen by the loop).
                    link.close()
                elif not link.closed:
                    link.busy, link.past_bound = True, False
                    return link
            return await _Link.open(self)
        except BaseException:
            self.gate.leave(table)
            raise

    def release(self, link, table):
        if not link.closed:
            link.rest()
            self.idle.append(link)
        self.gate.leave(table)

    def lost(self, link):
        """An idle link the database closed (or spoke on unasked) goes."""
        if link in self.idle:
            self.idle.remove(link)

    def settle(self, link, table):
        """A link whose call was cancelled: its statement is killed and its end read, and only then
        does the link serve again; its place is held until then."""

        async def settle():
            try:
                await link.stop()
            finally:
                self.release(link, table)

        task = asyncio.get_running_loop().create_task(settle())
        self.settling.add(task)
        task.add_done_callback(self.settling.discard)

    async def kill(self, thread_id):
        """KILL QUERY of a connection's statement, sent from the kill connection."""
        async with self.killing:
            killer = self.killer
            if killer is None or killer.closed:
                killer = await _Link.open(self)
                self.killer = killer
            killer.busy = True
            try:
                await killer.query(f"KILL QUERY {int(thread_id)}")
            except self.engine.errors as e:
                log(f"database: KILL QUERY: {type(e).__name__} {self.engine.describe(e)}")
            finally:
                killer.rest()


class _Link:
    """A connection whose socket the loop watches while it is open (an idle one the database ends
    goes at once), reading each answer once it has come."""

    def __init__(self, pool, conn, loop):
        self.pool, self.conn, self.loop = pool, conn, loop
        self.engine = pool.engine
        self.thread_id = conn.thread_id()
        self.fd = conn.fileno()
        self.closed = False
        self.busy = True  # taken by a call (or sending a KILL); idle ones lie in the pool
        self.pending = False  # a statement sent whose answer is not read yet
        self.past_bound = False  # its call was stopped by the statement bound
        self.turn: asyncio.Future | None = None  # what a statement's answer is awaited on
        self.ready = select.poll()  # whether the socket has something to read, asked at once
        self.ready.register(self.fd, select.POLLIN)
        self.watched = False
        self._watch()

    @classmethod
    async def open(cls, pool) -> "_Link":
        loop = asyncio.get_running_loop()
        made = loop.run_in_executor(None, pool.engine._open)
        try:
            conn = await asyncio.shield(made)
        except asyncio.CancelledError:
            # Its caller has gone: the connection made meanwhile is closed once it is there.
            made.add_done_callback(lambda f: f.cancelled() or f.exception() or f.result().close())
            raise
        try:
            return cls(pool, conn, loop)
        except BaseException:
            conn.close()
            raise

    def _watch(self):
        self.loop.add_reader(self.fd, self._readable)
        self.watched = True

    def _unwatch(self):
        if self.watched:
            self.loop.remove_reader(self.fd)
            self.watched = False

    def _readable(self):
        if self.turn is not None:
            if not self.turn.done():
                self.turn.set_result(None)
        elif self.busy:
            # Its owner reads what came when it is ready to: until then the loop stops asking.
            self._unwatch()
        elif self.ready.poll(0):
            # Idle with something to read (not a wake-up left over from the last answer): the
            # database ended the connection, or speaks unasked.
            self.close()
            self.pool.lost(self)

    def rest(self):
        """Idle again: watched, so that the database ending it is seen."""
        self.busy = False
        if not self.closed and not self.watched:
            self._watch()

    async def query(self, statement, args=None):
        """The rows of one statement, () for one without; args fill its %s marks."""
        conn = self.conn
        try:
            text = statement.encode(conn.encoding)
            if args is not None:
                text %= tuple(map(conn.literal, args))
            conn.send_query(text)
        except self.engine.errors as e:
            self._fail(e)
            raise
        self.pending = True
        return await self._answer()

    async def _answer(self):
        while True:
            turn = self.turn = self.loop.create_future()
            if not self.watched:
                self._watch()
            try:
                await turn
            finally:
                self.turn = None
            if self.ready.poll(0):
                break
        self.pending = False
        try:
            self.conn.read_query_result()
            result = self.conn.store_result()
        except self.engine.errors as e:
            self._fail(e)
            raise
        return () if result is None else result.fetch_row(0)

    def _fail(self, e):
        if e.args and e.args[0] in _LINK or isinstance(e, self.engine.driver.InterfaceError):
            self.close()

    async def stop(self):
        """Kills the statement in progress and reads its end, then ends a write's transaction; a
        link that cannot is closed."""
        try:
            for _ in range(_KILLS):
                if not self.pending or self.closed:
                    break
                await self.pool.kill(self.thread_id)
                try:
                    await asyncio.wait_for(self._answer(), _KILL_AGAIN_S)
                except asyncio.TimeoutError:
                    continue  # the KILL found nothing running yet
                except self.engine.errors:
                    pass  # the statement's end: killed
            if self.pending:
                self.close()
            if not self.closed:
                # A write cancelled in its transaction leaves it open.
                await self.query("ROLLBACK")
        except BaseException:
            self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        # Before the socket closes: its number may be another's next.
        self._unwatch()
        self.ready.unregister(self.fd)
        self.conn.close()
