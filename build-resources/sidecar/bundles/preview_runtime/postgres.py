"""PostgreSQL through psycopg2: asynchronous connections watched by each process's event loop (a
read costs no hand-over to a thread and back), each statement prepared once per connection, so
the database plans a shape once.

psycopg2's own asynchronous connections were measured against asyncpg (binary protocol, prepared
statements) reading 100-row pages of a film-like table from 16 tasks on one loop: asyncpg spent
less in the client and more in the database, about the same in all, and its codecs would need a
text form of their own for every type whose value a page shows as the database writes it.

Values arrive in the rows' form of db.py through casters registered once for the driver: dates
and times as ISO text, intervals, ranges and numerics as the database's text, JSON as its text,
arrays of enums, domains and other types of the catalogue as lists. JSON pages are read as plain
rows and written by the server's encoder where every shown type has a plain JSON form (values in
pg_rows' JSON casters), else PostgreSQL writes each object (row_to_json); which of the two a shape
takes follows from the column types, learned once at start.
"""

import asyncio
import itertools
import re

from . import base, pg_rows, queries, settings, values
from .access import MASK, masked
from .db_types import Endpoint, Fields, Filters, Key, Row, Values
from .settings import CONNECTIONS, STATEMENT_TIMEOUT_S, ApiError, endpoints, log

# (name, type, array type) of the interval and the built-in ranges: as the database writes them,
# as the JSON answers carry them; the driver's timedelta counts a month as 30 days, and its range
# objects print as Python.
_AS_WRITTEN = (
    ("INTERVAL_TEXT", 1186, 1187),
    ("INT4RANGE_TEXT", 3904, 3905),
    ("NUMRANGE_TEXT", 3906, 3907),
    ("TSRANGE_TEXT", 3908, 3909),
    ("TSTZRANGE_TEXT", 3910, 3911),
    ("DATERANGE_TEXT", 3912, 3913),
    ("INT8RANGE_TEXT", 3926, 3927),
    # Numerics as their text, which is exact: no Decimal made only to be written out.
    ("NUMERIC_TEXT", 1700, 1231),
)
# Every array type with its element's type (a domain's base type): those the driver has no caster
# for would come back as the array's literal text. Composites of the catalogue are left out.
_ARRAY_TYPES = """
SELECT a.oid, a.typname, CASE WHEN el.typtype = 'd' THEN el.typbasetype ELSE el.oid END
FROM pg_type a JOIN pg_type el ON el.oid = a.typelem
WHERE a.typcategory = 'A' AND a.typtype = 'b' AND (el.typtype <> 'c' OR el.oid >= 16384)
"""
MASK_SQL = "'" + MASK.replace("'", "''") + "'"
_NAME_BYTES = 63  # longer output names would be cut short by PostgreSQL
_PREPARED_PER_CONNECTION = 256
_PLACEHOLDER = re.compile(r"%%|%s")
_NUMERICS = (1700, 1231)  # numeric and numeric[]: NUMERIC_TEXT gives their text


def _as_written(value, cursor):
    return value


def _numbered(statement):
    """The statement with $1, $2... in place of the driver's placeholders, for PREPARE."""
    n = itertools.count(1)
    return _PLACEHOLDER.sub(lambda m: "%" if m.group() == "%%" else f"${next(n)}", statement)


class Postgres:
    # A write waits for its locks in its transaction (a row's lock is taken in turn): reads give up
    # a lock wait at once, see keywords().
    begin_write = "BEGIN READ WRITE; SET LOCAL lock_timeout = 0"
    paramstyle = "format"
    # Kept for the gRPC server until it reads through this API.
    name = "postgres"

    def __init__(self):
        import psycopg2
        import psycopg2.extensions
        import psycopg2.extras
        from psycopg2 import errorcodes

        self.driver, self.extras, self.codes = psycopg2, psycopg2.extras, errorcodes
        self.ext = ext = psycopg2.extensions
        self.errors = psycopg2.Error
        self._ok, self._read_ready, self._write_ready = ext.POLL_OK, ext.POLL_READ, ext.POLL_WRITE
        # JSON as its text, the rows' form.
        psycopg2.extras.register_default_json(globally=True, loads=str)
        psycopg2.extras.register_default_jsonb(globally=True, loads=str)
        for name, oid, array_oid in _AS_WRITTEN:
            one = ext.new_type((oid,), name, _as_written)
            ext.register_type(one)
            ext.register_type(ext.new_array_type((array_oid,), f"{name}[]", one))
        for caster in pg_rows.ISO_TIMES:
            ext.register_type(caster)
        self._array_casters = None
        self._types = {}  # endpoint path -> {column: type oid}, learned at start
        self._type_names = {}  # type oid -> its name as SQL writes it, without modifiers
        self._composites = set()  # the oids of composite types among them
        self._json_plans = {}
        self._pool = None  # made in the process that serves, after the fork
        self.sql = queries.Statements(self)
        # A JSON value of a write is bound as JSON, not as text.
        ext.register_adapter(values.JsonText, lambda text: psycopg2.extras.Json(str(text), dumps=str))

    # ---- what the runtime's other parts ask of an engine ------------------------------------

    @staticmethod
    def quote(name):
        return '"' + name.replace('"', '""') + '"'

    def compare(self, column_sql, mark, e, column):
        # Cast to the type without its modifiers: numeric(10,2) would round the value and char(5)
        # cut it. Without a known type the prepared statement takes the column's.
        oid = self._types.get(e["path"], {}).get(column)
        name = self._type_names.get(oid)
        if not name:
            return f"{column_sql} = {mark}"
        name = name.replace("%", "%%")
        if oid in self._composites:
            # Served as its JSON object (row_to_json), and so read from one.
            return f"{column_sql} = jsonb_populate_record(NULL::{name}, {mark}::jsonb)"
        return f"{column_sql} = {mark}::{name}"

    @staticmethod
    def value_mark(mark, e, column):
        return mark

    # The types a column may be read as (api_config.json's read_as), spliced into SQL.
    _READ_AS = ("numeric", "numeric[]")

    def cast(self, column_sql, target):
        if target not in self._READ_AS:
            raise ApiError(500, "bad_config", "a column is read as a type this server does not know")
        return f"CAST({column_sql} AS {target})"

    @staticmethod
    def array_items(text):
        """The items of an array the driver left as its text: a one-dimensional literal such as
        {a,"b c",NULL}; any other text is one item."""
        return _pg_array(text) if text.startswith("{") else [text]

    @staticmethod
    def columns(e: Endpoint) -> list[str]:
        return queries.served_columns(e)

    # ---- connections -------------------------------------------------------------------------

    @staticmethod
    def keywords():
        """The driver's connection keywords."""
        timeout_ms = max(1, round(STATEMENT_TIMEOUT_S * 1000))
        return dict(
            host=settings.DB_HOST,
            port=settings.DB_PORT or 5432,
            dbname=settings.DB_NAME,
            user=settings.DB_USER,
            password=settings.DB_PASSWORD,
            sslmode=settings.DB_SSLMODE,
            connect_timeout=base.CONNECT_TIMEOUT_S,
            application_name="corvane-preview",
            # Reads need no statement of their own to stay read-only; writes ask for it. No
            # statement runs longer than the bound, lock waits included; a read that waits for a
            # lock gives up soon and waits it out holding no connection.
            options=f"-c default_transaction_read_only=on -c statement_timeout={timeout_ms}"
            f" -c lock_timeout={max(1, round(settings.LOCK_WAIT_S * 1000))}",
        )

    def connect(self):
        conn = self.driver.connect(**self.keywords())
        self._read_arrays(conn)
        return conn

    def _read_arrays(self, conn):
        """Arrays the driver has no caster for (of enums, domains, ranges, uuids, points...) come back
        as lists of their elements, not as the array's literal."""
        casters = self._array_casters
        if casters is None:
            with conn.cursor() as cur:
                cur.execute(_ARRAY_TYPES)
                known = self.ext.string_types
                casters = [
                    self.ext.new_array_type((oid,), name, known.get(element, self.driver.STRING))
                    for oid, name, element in cur
                    if oid not in known
                ]
            conn.rollback()
            self._array_casters = casters
        for caster in casters:
            self.ext.register_type(caster, conn)

    def start(self):
        """Learns the column types of every endpoint, once, before the server forks."""
        conn = self.connect()
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                oids = set()
                for e in endpoints():
                    if e.get("custom_query") or not e["served"]["fields"]:
                        continue
                    columns = queries.served_columns(e)
                    try:
                        cur.execute(self.sql.list_statement(e, {}, None, "asc"), (0, 0))
                    except self.errors as err:
                        log(f"database: {e['path']}: {type(err).__name__} {self.describe(err)}")
                        continue
                    self._types[e["path"]] = dict(zip(columns, (d[1] for d in cur.description)))
                    oids.update(self._types[e["path"]].values())
                cur.execute(
                    "SELECT oid, format_type(oid, NULL), typtype = 'c' FROM pg_type WHERE oid = ANY(%s)", [sorted(oids)]
                )
                found = cur.fetchall()
                self._type_names = {oid: name for oid, name, _ in found}
                self._composites = {oid for oid, _, composite in found if composite}
                unknown = pg_rows.unknown_types(sorted(oids))
                if unknown:
                    cur.execute(pg_rows.USER_TYPES, [unknown])
                    pg_rows.learn_types(unknown, dict(cur.fetchall()))
        finally:
            conn.close()

    def _pool_here(self):
        if self._pool is None:
            self._pool = _Pool(self, CONNECTIONS)
        return self._pool

    # ---- reads -------------------------------------------------------------------------------

    async def _read(self, table, statement, args, casters=(), prepare=True):
        """(description, rows) of one statement on one of this process's connections. A table
        locked by another session is waited out holding no connection (base.Gate.wait_out_lock)."""
        pool = self._pool_here()
        gate = pool.gate
        me = deadline = None
        tries = 0
        try:
            if gate.locked and table in gate.locked:
                me, deadline = object(), asyncio.get_running_loop().time() + STATEMENT_TIMEOUT_S
                await self._wait_out_lock(gate, table, me, tries, deadline)
            while True:
                link = await pool.acquire(table, deadline)
                try:
                    cur = await link.execute(statement, args, casters, prepare)
                    out = cur.description, cur.fetchall()
                except asyncio.CancelledError:
                    pool.settle(link, table)
                    raise
                except self.errors as e:
                    pool.release(link, table)
                    if e.pgcode != self.codes.LOCK_NOT_AVAILABLE:
                        log(f"database: {type(e).__name__} {self.describe(e)}")
                        raise self.api_error(e) from None
                    if me is None:
                        me, deadline = object(), asyncio.get_running_loop().time() + STATEMENT_TIMEOUT_S
                    await self._wait_out_lock(gate, table, me, tries, deadline)
                    tries += 1
                    continue
                except BaseException:
                    link.close()
                    pool.release(link, table)
                    raise
                pool.release(link, table)
                if gate.locked:
                    gate.passed(table)
                return out
        finally:
            if me is not None:
                gate.stop_trying(table, me)

    @staticmethod
    async def _wait_out_lock(gate, table, me, tries, deadline):
        if base.hand_back_locks:
            raise ApiError(*base.LOCKED)
        await gate.wait_out_lock(table, me, tries, deadline)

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
        return (await self._read(e["path"], statement, args))[1]

    async def row(self, e: Endpoint, key: Key) -> Row | None:
        if not key:
            return None  # a key no row can have
        rows = (await self._read(e["path"], *self.sql.row_read(e, key)))[1]
        return rows[0] if rows else None

    async def healthy(self) -> bool:
        try:
            await self._read(None, "SELECT 1", None, prepare=False)
            return True
        except ApiError:
            return False

    # ---- rows as JSON ------------------------------------------------------------------------

    def _json_value(self, e, f, by_server=False):
        """The expression whose JSON form is the field's API value, and whether that form is plain
        for the encoder; None when SQL cannot give it. by_server: the server writes the JSON of
        the values the driver gives, not the database."""
        column = f["column"]
        if column in masked(e):
            return MASK_SQL, True
        q = self.sql.read(e, column)
        if (e.get("type_overrides") or {}).get(column) == "string":
            return f"to_json({q}) #>> '{{}}'", True
        oid = self._types.get(e["path"], {}).get(column)
        if values.digits_as_text(f):
            if by_server and oid in _NUMERICS:
                # The driver reads them as their text already; a cast in the statement costs the
                # database more than the server saves. The database's own JSON needs the cast.
                return q, True
            return (f"{q}::text[]" if f["array"] else f"{q}::text"), True
        if f["kind"] == "int64":
            # An unsigned 32-bit integer (oid), whose JSON PostgreSQL writes as a string: a number.
            return (f"{q}::bigint[]" if f["array"] else f"{q}::bigint"), True
        if f["kind"] == "bytes":
            return (None, False) if f["array"] else (f"translate(encode({q}, 'base64'), E'\\n', '')", True)
        return q, oid is not None and pg_rows.plain(oid)

    def _json_plan(self, e, fields):
        """(names, SELECT list, whether the server writes the JSON) of the shown fields, or None
        when a custom query or a field SQL cannot show is among them (the rows are then written
        here from their values)."""
        key = (e["path"], None if fields is None else tuple((n, f["column"]) for n, f in fields))
        plan = self._json_plans.get(key, False)
        if plan is False:
            plan = self._make_json_plan(e, fields)
            if len(self._json_plans) >= 1024:
                self._json_plans.clear()
            self._json_plans[key] = plan
        return plan

    def _make_json_plan(self, e, fields):
        if e.get("custom_query"):
            return None
        if fields is None:
            fields = [(f["name"], f) for f in e["served"]["fields"]]
        names, plain = [], True
        for name, f in fields:
            expression, is_plain = self._json_value(e, f)
            if expression is None or len(name.encode("utf-8")) > _NAME_BYTES:
                return None
            names.append(name)
            plain = plain and is_plain
        selection = ", ".join(f"{self._json_value(e, f, plain)[0]} AS {self.sql.q(name)}" for name, f in fields)
        return names, selection, plain

    def writes_json(self, e: Endpoint, fields: Fields = None) -> bool:
        """Whether this server writes the JSON of the fields' rows (else the database does)."""
        plan = self._json_plan(e, fields)
        return plan is None or plan[2]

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
        plan = self._json_plan(e, fields)
        if plan is None:
            rows = await self.rows(e, filters, sort, order, limit, offset)
            return len(rows), values.objects_json(e, fields, rows)
        names, selection, plain = plan
        filters = filters or {}
        args = queries.list_args(filters, limit, offset)
        shape = (e["path"], selection, tuple(filters), sort, order)

        def page():
            # The page is cut first, so the values are converted for its rows only, not for every row sorted.
            return f"SELECT {selection} FROM ({self.sql.list_statement(e, filters, sort, order)}) p"

        if plain:
            statement = self.sql.statement(("list_tuples",) + shape, page)
            rows = (await self._read(e["path"], statement, args, pg_rows.CASTERS))[1]
            return len(rows), _objects_json(names, rows)
        statement = self.sql.statement(
            ("list_json",) + shape,
            lambda: "SELECT count(*), '[' || coalesce(string_agg(row_to_json(r)::text, ','), '') || ']'"
            f" FROM ({page()}) r",
        )
        count, text = (await self._read(e["path"], statement, args))[1][0]
        return count, text.encode("utf-8")

    async def row_json(self, e: Endpoint, fields: Fields, key: Key) -> bytes | None:
        if not key:
            return None
        plan = self._json_plan(e, fields)
        if plan is None:
            row = await self.row(e, key)
            return None if row is None else values.objects_json(e, fields, [row])[1:-1]
        names, selection, plain = plan
        args = queries.key_args(e, key)
        by_key = lambda: self.sql.select_by_key(e, selection)  # noqa: E731
        if plain:
            statement = self.sql.statement(("get_tuples", e["path"], selection), by_key)
            rows = (await self._read(e["path"], statement, args, pg_rows.CASTERS))[1]
            return _objects_json(names, rows)[1:-1] if rows else None
        statement = self.sql.statement(
            ("get_json", e["path"], selection), lambda: f"SELECT row_to_json(r)::text FROM ({by_key()}) r"
        )
        rows = (await self._read(e["path"], statement, args))[1]
        return rows[0][0].encode("utf-8") if rows else None

    # ---- writes ------------------------------------------------------------------------------

    async def _write(self, e, statement, args):
        pool = self._pool_here()
        link = await pool.acquire(e["path"])
        try:
            await link.execute(self.begin_write, None, prepare=False)
            cur = await link.execute(statement, args, prepare=False)
            rows = cur.fetchall()
            await link.execute("COMMIT", None, prepare=False)
        except asyncio.CancelledError:
            pool.settle(link, e["path"])
            raise
        except self.errors as e_:
            log(f"database: {type(e_).__name__} {self.describe(e_)}")
            if not link.conn.closed:
                try:
                    await link.execute("ROLLBACK", None, prepare=False)
                except asyncio.CancelledError:
                    pool.settle(link, e["path"])
                    raise
                except self.errors:
                    link.close()
            pool.release(link, e["path"])
            raise self.api_error(e_) from None
        except BaseException:
            link.close()
            pool.release(link, e["path"])
            raise
        pool.release(link, e["path"])
        return rows[0] if rows else None

    async def insert(self, e: Endpoint, values: Values) -> Row:
        return await self._write(e, *self.sql.insert(e, values, returning=True))

    async def update(self, e: Endpoint, key: Key, values: Values) -> Row | None:
        if not key:
            return None
        return await self._write(e, *self.sql.update(e, key, values, returning=True))

    async def delete(self, e: Endpoint, key: Key) -> Row | None:
        if not key:
            return None
        return await self._write(e, *self.sql.delete(e, key, returning=True))

    # ---- errors ------------------------------------------------------------------------------

    @staticmethod
    def describe(e):
        return f"{e.pgcode or ''} {(e.pgerror or str(e)).strip().splitlines()[0:1]}"

    def api_error(self, e):
        code = getattr(e, "pgcode", None) or ""
        if code == self.codes.NUMERIC_VALUE_OUT_OF_RANGE:
            return ApiError(*base.OUT_OF_RANGE)
        if code.startswith("22"):
            return ApiError(*base.BAD_VALUE)
        if code.startswith("23"):
            return ApiError(*base.CONFLICT)
        if code == self.codes.QUERY_CANCELED:
            return ApiError(*base.TIMEOUT)
        if isinstance(e, (self.driver.OperationalError, self.driver.InterfaceError)) and not code:
            return ApiError(*base.UNAVAILABLE)
        return ApiError(*base.REFUSED)


def _objects_json(names, rows):
    # C-level loops: a comprehension costs more a row.
    objects = list(map(dict, map(zip, itertools.repeat(names), rows)))  # type: ignore[arg-type]
    try:
        return values.encode_rows(objects)
    except ValueError:  # NaN or an infinity in a float
        return values.encode_rows(pg_rows.finite(objects))


# ---- the connections of one process ----------------------------------------------------------


class _Pool:
    """CONNECTIONS asynchronous connections at most, behind the process's Gate."""

    def __init__(self, engine, size):
        self.engine = engine
        self.gate = base.Gate(size)
        self.idle = []  # links ready for a statement, the latest used last

    async def acquire(self, table, deadline=None):
        await self.gate.enter(table, deadline)
        try:
            while self.idle:
                link = self.idle.pop()
                if not link.conn.closed:
                    return link
                link.close()
            return await _Link.open(self)
        except BaseException:
            self.gate.leave(table)
            raise

    def release(self, link, table):
        if link.conn.closed:
            # The database dropped it: its socket is watched no more before it closes, or the
            # loop would go on watching the next socket given the same number.
            link.close()
        else:
            self.idle.append(link)
        self.gate.leave(table)

    def lost(self, link):
        """An idle link the database closed (or spoke on unasked) goes."""
        if link in self.idle:
            self.idle.remove(link)

    def settle(self, link, table):
        """A link whose statement was cancelled mid-way: the database is told to stop it, and the
        link serves again once its answer (the cancel's error) has come; its place is held until then."""

        async def settle():
            try:
                await link.stop()
            finally:
                self.release(link, table)

        asyncio.get_running_loop().create_task(settle())


class _Link:
    """A connection with its socket watched by the loop for as long as it is open (watching it anew
    for every wait costs more than a short read itself)."""

    def __init__(self, pool, conn, loop):
        self.pool, self.conn, self.loop = pool, conn, loop
        self.engine = pool.engine
        self.fd = conn.fileno()
        self.turn = None  # the future a statement waits on, None while idle
        self.prepared = {}  # statement text -> name
        self.names = itertools.count(1)
        loop.add_reader(self.fd, self._readable)

    @classmethod
    async def open(cls, pool):
        engine = pool.engine
        switch = base.role_switch()
        loop = asyncio.get_running_loop()
        try:
            conn = engine.driver.connect(async_=1, **engine.keywords())
        except engine.errors as e:
            raise _unreachable(engine, e) from None
        try:
            try:
                await asyncio.wait_for(_connected(engine, conn, loop), base.CONNECT_TIMEOUT_S)
            except (engine.errors, asyncio.TimeoutError) as e:
                raise _unreachable(engine, e) from None
            link = cls(pool, conn, loop)
        except BaseException:
            conn.close()
            raise
        try:
            if switch:
                try:
                    await link.execute(switch, None, prepare=False)
                except engine.errors as e:
                    raise base.role_refused(type(e).__name__, engine.describe(e)) from None
        except BaseException:
            link.close()
            raise
        for caster in engine._array_casters or ():
            engine.ext.register_type(caster, conn)
        return link

    def _readable(self):
        if self.turn is None:
            # Idle: the database ending the connection, a notice, or a wake-up the selector
            # queued before the last statement took its answer (asyncio's own loop does that);
            # the driver tells which, and only a connection it found broken goes.
            if self not in self.pool.idle:
                return  # a statement of its own is being stopped: its owner reads the rest
            try:
                self.conn.poll()
            except self.engine.errors:
                pass
            if self.conn.closed:
                self.close()
                self.pool.lost(self)
        elif not self.turn.done():
            self.turn.set_result(None)

    def _lost(self):
        """The driver closes the socket itself on a fatal error: the loop lets go of its number at
        once, before anything else can be given the same number."""
        if self.conn.closed and self.fd >= 0:
            self.loop.remove_reader(self.fd)
            self.fd = -1

    def _send(self, cur, statement, args=None):
        try:
            cur.execute(statement, args)
        except BaseException:
            self._lost()
            raise

    async def execute(self, statement, args, casters=(), prepare=True):
        cur = self.conn.cursor()
        for caster in casters:
            self.engine.ext.register_type(caster, cur)
        if prepare and args is not None:
            name = self.prepared.get(statement)
            if name is None:
                if len(self.prepared) >= _PREPARED_PER_CONNECTION:
                    self._send(cur, "DEALLOCATE ALL")
                    await self._done()
                    self.prepared.clear()
                name = f"corvane_{next(self.names)}"
                self._send(cur, f"PREPARE {name} AS {_numbered(statement)}")
                await self._done()
                self.prepared[statement] = name
            try:
                self._send(cur, f"EXECUTE {name}({', '.join(['%s'] * len(args))})" if args else f"EXECUTE {name}", args)
                await self._done()
            except self.engine.errors:
                # A plan the database can no longer use (its table changed) is made anew next time.
                self.prepared.pop(statement, None)
                raise
            return cur
        self._send(cur, statement, args)
        await self._done()
        return cur

    async def _done(self):
        """Waits until the statement sent last has its answer (or raises its error)."""
        ext = self.engine
        try:
            while True:
                try:
                    state = self.conn.poll()
                except BaseException:
                    self._lost()
                    raise
                if state == ext._ok:
                    return
                self.turn = self.loop.create_future()
                if state == ext._write_ready:
                    self.loop.add_writer(self.fd, _wake, self.turn)
                    try:
                        await self.turn
                    finally:
                        self.loop.remove_writer(self.fd)
                elif state == ext._read_ready:
                    await self.turn
                else:
                    raise ext.driver.OperationalError(f"unexpected poll state {state}")
        finally:
            self.turn = None

    async def stop(self):
        """Stops the statement in progress and reads its end; a link that cannot is closed."""
        if self.conn.closed:
            return
        try:
            # The cancel is a connection of its own to the server: made on a thread, not the loop.
            await self.loop.run_in_executor(None, self.conn.cancel)
            try:
                await asyncio.wait_for(self._done(), base.CONNECT_TIMEOUT_S)
            except self.engine.errors:
                pass  # the statement's end: cancelled
            # A write cancelled in its transaction leaves it open.
            self._send(self.conn.cursor(), "ROLLBACK")
            await asyncio.wait_for(self._done(), base.CONNECT_TIMEOUT_S)
        except BaseException:
            self.close()

    def close(self):
        if self.fd >= 0:
            # Before the socket closes: its number may be another's next.
            self.loop.remove_reader(self.fd)
            self.fd = -1
        self.conn.close()


async def _connected(engine, conn, loop):
    """Polls a new connection until it is made."""
    while True:
        state = conn.poll()
        if state == engine._ok:
            return
        turn = loop.create_future()
        fd = conn.fileno()  # may change while connecting
        watch, unwatch = (
            (loop.add_reader, loop.remove_reader)
            if state == engine._read_ready
            else (loop.add_writer, loop.remove_writer)
        )
        watch(fd, _wake, turn)
        try:
            await turn
        finally:
            unwatch(fd)


def _wake(turn):
    if not turn.done():
        turn.set_result(None)


def _unreachable(engine, e):
    log(
        f"database: {type(e).__name__} {engine.describe(e) if isinstance(e, engine.errors) else 'no answer to connect'}"
    )
    return ApiError(*base.UNAVAILABLE)


def _pg_array(text):
    """The items of a one-dimensional PostgreSQL array literal such as {a,"b c",NULL}."""
    items: list[str | None] = []
    i, n = 1, len(text) - 1
    while i < n:
        if text[i] == '"':
            i += 1
            out = []
            while i < n and text[i] != '"':
                if text[i] == "\\":
                    i += 1
                out.append(text[i])
                i += 1
            items.append("".join(out))
            i += 1
        else:
            j = text.find(",", i)
            j = n if j < 0 else j
            word = text[i:j].strip()
            items.append(None if word.upper() == "NULL" else word)
            i = j
        i += 1  # the comma
    return items
