"""The database of a bundle: psycopg2 for PostgreSQL, PyMySQL for MySQL, one connection per worker."""

import decimal
import itertools
import json
import os
import re
import sys
import threading

from .settings import CONFIG, EXIT_DATABASE_UNREACHABLE, ApiError, log

_SSL_REQUIRED = ("require", "verify-ca", "verify-full")
CONNECT_TIMEOUT_S = 10


def _as_written(value, cursor):
    return value


# (name, type, array type) of the interval and the built-in ranges.
_AS_WRITTEN = (
    ("INTERVAL_TEXT", 1186, 1187),
    ("INT4RANGE_TEXT", 3904, 3905),
    ("NUMRANGE_TEXT", 3906, 3907),
    ("TSRANGE_TEXT", 3908, 3909),
    ("TSTZRANGE_TEXT", 3910, 3911),
    ("DATERANGE_TEXT", 3912, 3913),
    ("INT8RANGE_TEXT", 3926, 3927),
)
# Every array type with its element's type (a domain's base type): those the driver has no caster
# for would come back as the array's literal text. Composites of the catalogue are left out.
_ARRAY_TYPES = """
SELECT a.oid, a.typname, CASE WHEN el.typtype = 'd' THEN el.typbasetype ELSE el.oid END
FROM pg_type a JOIN pg_type el ON el.oid = a.typelem
WHERE a.typcategory = 'A' AND a.typtype = 'b' AND (el.typtype <> 'c' OR el.oid >= 16384)
"""


class _Postgres:
    name = "postgres"
    begin_write = "BEGIN READ WRITE"
    # Written rows come back from the statement itself.
    returning = True

    def __init__(self):
        import psycopg2
        import psycopg2.extras
        from psycopg2 import errorcodes

        self.driver, self.extras, self.codes = psycopg2, psycopg2.extras, errorcodes
        self.errors = psycopg2.Error
        # JSON columns keep their decimals exact too.
        loads = lambda s: json.loads(s, parse_float=decimal.Decimal)  # noqa: E731
        psycopg2.extras.register_default_json(globally=True, loads=loads)
        psycopg2.extras.register_default_jsonb(globally=True, loads=loads)
        # Intervals and ranges as the database writes them, as the JSON answers carry them: the driver's
        # timedelta counts a month as 30 days, and its range objects print as Python.
        ext = psycopg2.extensions
        for name, oid, array_oid in _AS_WRITTEN:
            one = ext.new_type((oid,), name, _as_written)
            ext.register_type(one)
            ext.register_type(ext.new_array_type((array_oid,), f"{name}[]", one))
        self._array_casters = None

    # Builds each row's JSON itself (json_build_object), so a server can pass its text through.
    builds_json = True
    # The driver's asynchronous connections let the event loop wait for reads itself.
    reads_on_loop = True

    @staticmethod
    def decoded(e, rows):
        return rows

    def json_as_text(self):
        self.extras.register_default_json(globally=True, loads=str)
        self.extras.register_default_jsonb(globally=True, loads=str)

    def dates_as_text(self):
        from . import pg_rows

        for caster in pg_rows.ISO_TIMES:
            self.driver.extensions.register_type(caster)

    @staticmethod
    def array_items(text):
        """The items of an array the driver left as its text: a one-dimensional literal such as
        {a,"b c",NULL}; any other text is one item."""
        return _pg_array(text) if text.startswith("{") else [text]

    @staticmethod
    def settings():
        return dict(
            host=os.environ.get("CORVANE_DB_HOST") or "127.0.0.1",
            port=int(os.environ.get("CORVANE_DB_PORT") or "5432"),
            dbname=os.environ.get("CORVANE_DB_NAME", ""),
            user=os.environ.get("CORVANE_DB_USER", ""),
            password=os.environ.get("CORVANE_DB_PASSWORD", ""),
            sslmode=os.environ.get("CORVANE_DB_SSLMODE") or "prefer",
            connect_timeout=CONNECT_TIMEOUT_S,
            application_name="corvane-preview",
            # Reads need no statement of their own to stay read-only; writes ask for it.
            options="-c default_transaction_read_only=on",
        )

    def connect(self):
        conn = self.driver.connect(**self.settings())
        self._read_arrays(conn)
        return conn

    def array_casters(self):
        """The casters of arrays the driver does not know, read from the catalogue once."""
        if self._array_casters is None:
            self.connect().close()
        return self._array_casters

    def _read_arrays(self, conn):
        """Arrays the driver has no caster for (of enums, domains, ranges, uuids, points...) come back
        as lists of their elements, not as the array's literal."""
        casters = self._array_casters
        if casters is None:
            with conn.cursor() as cur:
                cur.execute(_ARRAY_TYPES)
                known = self.driver.extensions.string_types
                casters = [
                    self.driver.extensions.new_array_type((oid,), name, known.get(element, self.driver.STRING))
                    for oid, name, element in cur
                    if oid not in known
                ]
            conn.rollback()
            self._array_casters = casters
        for caster in casters:
            self.driver.extensions.register_type(caster, conn)

    @staticmethod
    def is_open(conn):
        return not conn.closed

    @staticmethod
    def autocommit(conn):
        conn.autocommit = True

    def unreachable(self, e):
        return isinstance(e, self.driver.OperationalError)

    @staticmethod
    def quote(name):
        return '"' + name.replace('"', '""') + '"'

    @staticmethod
    def as_text(column_sql):
        return f"{column_sql}::text"

    def json_param(self, text):
        """A JSON parameter of the JSON text the caller encoded."""
        return self.extras.Json(text, dumps=str)

    @staticmethod
    def describe(e):
        return f"{e.pgcode or ''} {(e.pgerror or str(e)).strip().splitlines()[0:1]}"

    def api_error(self, e):
        code = e.pgcode or ""
        if code == self.codes.NUMERIC_VALUE_OUT_OF_RANGE:
            return ApiError(400, "out_of_range", "a value is out of range for its column")
        if code.startswith("22"):
            return ApiError(400, "bad_value", "a value does not fit its column")
        if code.startswith("23"):
            return ApiError(409, "conflict", "the change conflicts with existing data")
        if code == self.codes.QUERY_CANCELED:
            return ApiError(504, "timeout", "the database took too long")
        if isinstance(e, (self.driver.OperationalError, self.driver.InterfaceError)) and not code:
            return ApiError(503, "database_unavailable", "the database cannot be reached")
        return ApiError(502, "database_error", "the database refused the request")


class _MySql:
    name = "mysql"
    begin_write = "START TRANSACTION READ WRITE"
    # No UPDATE ... RETURNING: written rows are read back by their key.
    returning = False
    _OUT_OF_RANGE = (1264, 1690)
    _BAD_VALUE = (1265, 1292, 1366, 1406, 1048, 3140)
    _CONFLICT = (1062, 1216, 1217, 1451, 1452, 1557, 1586)
    _TIMEOUT = (1969, 3024)
    _LINK = (2003, 2006, 2013, 2055)

    def __init__(self):
        import pymysql

        self.driver = pymysql
        self.errors = pymysql.err.MySQLError

    builds_json = False
    reads_on_loop = False

    @staticmethod
    def decoded(e, rows):
        """MySQL hands JSON over as text and booleans as numbers (bit(1) as one byte)."""
        kinds = e.get("kinds") or {}
        convert = [(c, k) for c, k in kinds.items() if k in ("json", "boolean") and c not in e.get("masked", ())]
        for row in rows:
            for column, kind in convert:
                v = row.get(column)
                if v is None:
                    continue
                if kind == "boolean" and isinstance(v, (int, bytes)):
                    row[column] = bool(int.from_bytes(v, "big") if isinstance(v, bytes) else v)
                elif kind == "json" and isinstance(v, (str, bytes)):
                    try:
                        row[column] = json.loads(v, parse_float=decimal.Decimal)
                    except ValueError:
                        pass
        return rows

    @staticmethod
    def json_as_text():
        pass  # the driver hands JSON over as its text already

    @staticmethod
    def dates_as_text():
        pass  # the driver's dates are what the database holds

    @staticmethod
    def array_items(text):
        return [text]

    def connect(self):
        import ssl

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
            connect_timeout=CONNECT_TIMEOUT_S,
            charset="utf8mb4",
            ssl=context,
            # As for PostgreSQL: reads are read-only without a statement of their own.
            init_command="SET SESSION TRANSACTION READ ONLY",
        )
        # The driver falls back to plain text when the server has no TLS; these modes forbid that.
        from pymysql.constants import CLIENT

        if sslmode in _SSL_REQUIRED and not conn.server_capabilities & CLIENT.SSL:
            conn.close()
            raise self.driver.err.OperationalError(2026, "the server does not support SSL connections")
        return conn

    @staticmethod
    def is_open(conn):
        return conn.open

    @staticmethod
    def autocommit(conn):
        conn.autocommit(True)

    def unreachable(self, e):
        return isinstance(e, self.driver.err.OperationalError)

    @staticmethod
    def quote(name):
        return "`" + name.replace("`", "``") + "`"

    @staticmethod
    def as_text(column_sql):
        return f"CAST({column_sql} AS CHAR)"

    @staticmethod
    def json_param(text):
        return text

    @staticmethod
    def describe(e):
        return " ".join(str(a) for a in e.args[:2])

    def api_error(self, e):
        code = e.args[0] if e.args and isinstance(e.args[0], int) else 0
        if code in self._OUT_OF_RANGE:
            return ApiError(400, "out_of_range", "a value is out of range for its column")
        if code in self._BAD_VALUE or isinstance(e, self.driver.err.DataError):
            return ApiError(400, "bad_value", "a value does not fit its column")
        if code in self._CONFLICT or isinstance(e, self.driver.err.IntegrityError):
            return ApiError(409, "conflict", "the change conflicts with existing data")
        if code in self._TIMEOUT:
            return ApiError(504, "timeout", "the database took too long")
        if code in self._LINK or isinstance(e, self.driver.err.InterfaceError):
            return ApiError(503, "database_unavailable", "the database cannot be reached")
        return ApiError(502, "database_error", "the database refused the request")


def _pg_array(text):
    """The items of a one-dimensional PostgreSQL array literal such as {a,"b c",NULL}."""
    items, i, n = [], 1, len(text) - 1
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


DB = _MySql() if os.environ.get("CORVANE_DB_ENGINE") == "mysql" else _Postgres()


def connect():
    return DB.connect()


_local = threading.local()
_ROLE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,62}$")


def db_role():
    """The role every connection switches to, or None for the connecting user's own rights."""
    role = (os.environ.get("CORVANE_DB_ROLE") or CONFIG.get("db_role") or "").strip()
    if not role:
        return None
    # Spliced into SET ROLE, which takes no bound argument: a plain identifier only.
    if not _ROLE_NAME.match(role):
        raise ApiError(500, "bad_role", "the database role is not a plain identifier")
    return role


def _switch_role(conn, role):
    try:
        with conn.cursor() as cur:
            cur.execute(f"SET ROLE {role}")
    except DB.errors as e:
        log(f"database: SET ROLE refused: {type(e).__name__} {DB.describe(e)}")
        conn.close()
        raise ApiError(502, "database_error", "the database refused the role") from None


def connection():
    """This worker's own connection, opened on first use and again after it was lost."""
    conn = getattr(_local, "conn", None)
    if conn is None or not DB.is_open(conn):
        role = db_role()
        try:
            conn = connect()
            # One round trip per read; writes open their own transaction.
            DB.autocommit(conn)
        except DB.errors as e:
            if DB.unreachable(e):
                raise ApiError(503, "database_unavailable", "the database cannot be reached") from None
            raise
        if role:
            _switch_role(conn, role)
        _local.conn = conn
    return conn


def _fetch(cur, statement, args):
    cur.execute(statement, args)
    names = [d[0] for d in cur.description] if cur.description else []
    # The rows' dicts made in C's loops: a third cheaper than a comprehension.
    return list(map(dict, map(zip, itertools.repeat(names), cur.fetchall()))) if names else []


def transact(work, write=False, fetch=_fetch):
    """work(query) with query(statement, args=None) -> rows; writes run in one transaction."""
    conn = connection()
    try:
        with conn.cursor() as cur:
            if write:
                cur.execute(DB.begin_write)
            out = work(lambda statement, args=None: fetch(cur, statement, args))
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


def tuples(statement, args, casters=()):
    """(column type codes, rows as tuples) of a read, with the casters on its cursor only."""

    def fetch(cur, statement, args):
        for caster in casters:
            DB.driver.extensions.register_type(caster, cur)
        cur.execute(statement, args)
        return [d[1] for d in cur.description], cur.fetchall()

    return transact(lambda query: query(statement, args), fetch=fetch)


def run(statement, args=None, write=False):
    """args None leaves a "%" in the statement alone."""
    return transact(lambda query: query(statement, args), write)


def check_database():
    """Exits with EXIT_DATABASE_UNREACHABLE when the database cannot be reached at start."""
    try:
        connect().close()
    except DB.errors as e:
        print(
            f"database unreachable: {type(e).__name__}: {str(e).strip().splitlines()[0] if str(e).strip() else ''}",
            flush=True,
        )
        sys.exit(EXIT_DATABASE_UNREACHABLE)


def healthy():
    try:
        run("SELECT 1")
        return True
    except ApiError:
        return False
