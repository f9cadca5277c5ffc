"""MySQL (and MariaDB) through PyMySQL, whose calls block: each runs on a thread of the process's
own pool, one connection per thread, behind the same Gate and API as every engine. A call that is
cancelled or passes the bound has its statement ended with KILL QUERY from a connection of its own;
its thread, and so its place, comes back once the statement has ended.

Values are turned into the rows' form of db.py here: dates and times as ISO text, decimals as the
text of their digits, JSON as its text (written compactly), booleans (tinyint(1), bit(1)) as bools.
"""

import asyncio
import concurrent.futures
import datetime
import decimal
import json
import os
import ssl
import threading
from typing import Any, Callable

from . import base, queries, values
from .db_types import Endpoint, Fields, Filters, Key, Row, Values
from .settings import CONNECTIONS, STATEMENT_TIMEOUT_S, ApiError, log


def _compact_json(v):
    if isinstance(v, bytes):
        v = v.decode("utf-8")
    try:
        return values.encode(json.loads(v, parse_float=decimal.Decimal))
    except ValueError:
        return v


def _boolean(v):
    return bool(int.from_bytes(v, "big")) if isinstance(v, bytes) else bool(v)


_ISO: dict[type, Callable[[Any], str]] = {
    datetime.datetime: datetime.datetime.isoformat,
    datetime.date: datetime.date.isoformat,
}


def _value(v):
    """A driver's value in the rows' form."""
    cls = v.__class__
    if cls is decimal.Decimal:
        return format(v, "f")
    iso = _ISO.get(cls)
    if iso is not None:
        return iso(v)
    if cls is datetime.timedelta or cls is set:
        return values.plain(v)
    return v


def _fetch(cur, statement, args):
    cur.execute(statement, args)
    return cur.fetchall() if cur.description else []


class _Call:
    __slots__ = ("lock", "stopped", "thread_id")

    def __init__(self):
        self.lock, self.stopped, self.thread_id = threading.Lock(), False, None


def _leave_when_done(gate, table):
    def leave(done):
        # On the thread that ran the work: the gate is the loop's.
        loop.call_soon_threadsafe(gate.leave, table)

    loop = asyncio.get_running_loop()
    return leave


class MySql:
    begin_write = "START TRANSACTION READ WRITE"
    paramstyle = "format"
    # Kept for the gRPC server until it reads through this API.
    name = "mysql"
    _OUT_OF_RANGE = (1264, 1690)
    _BAD_VALUE = (1265, 1292, 1366, 1406, 1048, 3140)
    _CONFLICT = (1062, 1216, 1217, 1451, 1452, 1557, 1586)
    _TIMEOUT = (1317, 1969, 3024)
    _LINK = (2003, 2006, 2013, 2055)

    def __init__(self):
        import pymysql

        self.driver = pymysql
        self.errors = pymysql.err.MySQLError
        self._threads = None  # made in the process that serves, after the fork
        self._gate: base.Gate | None = None
        self._converters = {}
        self._local = threading.local()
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
        sslmode = os.environ.get("CORVANE_DB_SSLMODE") or "prefer"
        context = None
        if sslmode != "disable":
            context = ssl.create_default_context()
            if sslmode == "verify-ca":
                context.check_hostname = False
            elif sslmode != "verify-full":
                context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
        conn = self.driver.connect(
            host=os.environ.get("CORVANE_DB_HOST") or "127.0.0.1",
            port=int(os.environ.get("CORVANE_DB_PORT") or "3306"),
            database=os.environ.get("CORVANE_DB_NAME", ""),
            user=os.environ.get("CORVANE_DB_USER", ""),
            password=os.environ.get("CORVANE_DB_PASSWORD", ""),
            connect_timeout=base.CONNECT_TIMEOUT_S,
            charset="utf8mb4",
            ssl=context,
            # As for PostgreSQL: reads are read-only without a statement of their own.
            init_command="SET SESSION TRANSACTION READ ONLY",
        )
        # The driver falls back to plain text when the server has no TLS; these modes forbid that.
        from pymysql.constants import CLIENT

        if sslmode in base.SSL_REQUIRED and not conn.server_capabilities & CLIENT.SSL:
            conn.close()
            raise self.driver.err.OperationalError(2026, "the server does not support SSL connections")
        return conn

    def start(self):
        self.connect().close()

    # ---- one connection a thread of the pool ---------------------------------------------------

    def _connection(self):
        """This thread's own connection, opened on first use and again after it was lost."""
        conn = getattr(self._local, "conn", None)
        if conn is None or not conn.open:
            switch = base.role_switch()
            try:
                conn = self.connect()
                # One round trip per read; writes open their own transaction.
                conn.autocommit(True)
            except self.errors as e:
                if isinstance(e, self.driver.err.OperationalError):
                    raise ApiError(*base.UNAVAILABLE) from None
                raise
            if switch:
                try:
                    with conn.cursor() as cur:
                        cur.execute(switch)
                except self.errors as e:
                    conn.close()
                    raise base.role_refused(type(e).__name__, self.describe(e)) from None
            self._local.conn = conn
        return conn

    def _transact(self, conn, work, write=False):
        """work(query) with query(statement, args=None) -> rows as tuples; writes run in one
        transaction."""
        try:
            with conn.cursor() as cur:
                if write:
                    cur.execute(self.begin_write)
                out = work(lambda statement, args=None: _fetch(cur, statement, args))
                if write:
                    cur.execute("COMMIT")
            return out
        except self.errors as e:
            # The database's own text stays in the log; callers get our message.
            log(f"database: {type(e).__name__} {self.describe(e)}")
            if write and conn.open:
                try:
                    with conn.cursor() as cur:
                        cur.execute("ROLLBACK")
                except self.errors:
                    pass
            raise self.api_error(e) from None

    # ---- calls on the threads ----------------------------------------------------------------

    async def _call(self, table, work, *args):
        """work(*args) on a thread with its connection; cancelled or past the bound, the statement
        it runs is killed."""
        if self._threads is None:
            self._threads = concurrent.futures.ThreadPoolExecutor(CONNECTIONS, thread_name_prefix="db")
            self._gate = base.Gate(CONNECTIONS)
        gate = self._gate
        assert gate is not None
        await gate.enter(table)
        call = _Call()
        try:
            running = self._threads.submit(self._on_thread, call, work, args)
        except BaseException:
            gate.leave(table)
            raise
        # The place is given back when the thread is, whatever the caller does meanwhile.
        running.add_done_callback(_leave_when_done(gate, table))
        try:
            return await asyncio.wait_for(asyncio.wrap_future(running), STATEMENT_TIMEOUT_S)
        except asyncio.TimeoutError:
            self._stop(call)
            raise ApiError(*base.TIMEOUT) from None
        except asyncio.CancelledError:
            self._stop(call)
            raise

    def _on_thread(self, call, work, args):
        conn = self._connection()
        with call.lock:
            if call.stopped:
                return None  # its caller has gone: nothing runs
            call.thread_id = conn.thread_id()
        try:
            return work(conn, *args)
        finally:
            with call.lock:
                call.thread_id = None

    def _stop(self, call):
        """Work not yet begun never runs; work running has its statement killed from a connection of
        its own, on a thread that is not the pool's (whose threads may all be busy with statements
        to kill)."""
        with call.lock:
            call.stopped = True
            thread_id = call.thread_id
        if thread_id is None:
            return

        def kill():
            try:
                conn = self.connect()
                try:
                    with conn.cursor() as cur:
                        cur.execute("KILL QUERY %s", [int(thread_id)])
                finally:
                    conn.close()
            except self.errors as e:
                log(f"database: KILL QUERY: {type(e).__name__} {self.describe(e)}")

        asyncio.get_running_loop().run_in_executor(None, kill)

    def _converter(self, e):
        """row tuple -> the row in the rows' form, made once per endpoint."""
        found = self._converters.get(e["path"])
        if found is None:
            kinds = [(f["kind"], f["column"] in e["masked"]) for f in e["served"]["fields"]]
            special = {
                i: (_boolean if k == "boolean" else _compact_json)
                for i, (k, m) in enumerate(kinds)
                if not m and k in ("boolean", "json")
            }

            def convert(row):
                return tuple(
                    None if v is None else special[i](v) if i in special else _value(v) for i, v in enumerate(row)
                )

            found = self._converters[e["path"]] = convert
        return found

    def _rows_of(self, e, statement, args):
        return lambda conn: list(map(self._converter(e), self._transact(conn, lambda query: query(statement, args))))

    async def rows(
        self,
        e: Endpoint,
        filters: Filters = None,
        sort: str | None = None,
        order: str = "asc",
        limit: int = 100,
        offset: int = 0,
    ) -> list[Row]:
        statement, args = self.sql.rows_read(e, filters, sort, order, limit, offset)
        return await self._call(e["path"], self._rows_of(e, statement, args))

    async def row(self, e: Endpoint, key: Key) -> Row | None:
        if not key:
            return None
        rows = await self._call(e["path"], self._rows_of(e, *self.sql.row_read(e, key)))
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
        try:
            await self._call(None, lambda conn: self._transact(conn, lambda query: query("SELECT 1")))
            return True
        except ApiError:
            return False

    # ---- writes: no RETURNING, so the row is read back by its key in the same transaction ------

    def _written(self, e, work, values_=None):
        def on_thread(conn):
            self._refuse_bad_wkt(conn, e, values_ or {})
            rows = self._transact(conn, work, write=True)
            return self._converter(e)(rows[0]) if rows else None

        return on_thread

    def _refuse_bad_wkt(self, conn, e, values_):
        """The server reads a WKT it cannot parse as NULL, without a word: such a value is refused
        before anything is written."""
        given = [(c, v) for c, v in values_.items() if v is not None and (e.get("read_as") or {}).get(c) == "wkt"]
        if not given:
            return
        checks = ", ".join([f"ST_GeomFromText({self.sql.mark}) IS NULL"] * len(given))
        (nulls,) = self._transact(conn, lambda query: query(f"SELECT {checks}", [v for _, v in given]))
        for (column, _), null in zip(given, nulls):
            if null:
                raise ApiError(400, "bad_value", f"{e['renames'].get(column, column)} must be a geometry as WKT")

    async def insert(self, e: Endpoint, values: Values) -> Row:
        statement, args = self.sql.insert(e, values, returning=False)
        keys = e["key_columns"]

        def work(query):
            query(statement, args)
            if keys and all(c in values for c in keys):
                return query(*self.sql.row_read(e, values))
            if len(keys) == 1:
                # The key the server just generated.
                return query(self._by_generated_key(e), [])
            return []

        row = await self._call(e["path"], self._written(e, work, values))
        if row is None:  # no key to read it back by: what was written, in the rows' form
            row = self._converter(e)(tuple(values.get(c) for c in queries.served_columns(e)))
        return row

    async def update(self, e: Endpoint, key: Key, values: Values) -> Row | None:
        if not key:
            return None
        statement, args = self.sql.update(e, key, values, returning=False)

        def work(query):
            if not query(*self.sql.lock_by_key(e, key)):
                return []
            query(statement, args)
            # Read back under the key the row has after the update.
            return query(*self.sql.row_read(e, {c: values.get(c, key[c]) for c in e["key_columns"]}))

        return await self._call(e["path"], self._written(e, work, values))

    async def delete(self, e: Endpoint, key: Key) -> Row | None:
        if not key:
            return None
        statement, args = self.sql.delete(e, key, returning=False)

        def work(query):
            rows = query(*self.sql.lock_by_key(e, key))
            if rows:
                query(statement, args)
            return rows

        return await self._call(e["path"], self._written(e, work))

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
        if code in self._BAD_VALUE or isinstance(e, self.driver.err.DataError):
            return ApiError(*base.BAD_VALUE)
        if code in self._CONFLICT or isinstance(e, self.driver.err.IntegrityError):
            return ApiError(*base.CONFLICT)
        if code in self._TIMEOUT:
            return ApiError(*base.TIMEOUT)
        if code in self._LINK or isinstance(e, self.driver.err.InterfaceError):
            return ApiError(*base.UNAVAILABLE)
        return ApiError(*base.REFUSED)
