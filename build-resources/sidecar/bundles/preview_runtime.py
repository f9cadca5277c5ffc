"""What every preview server of a generated bundle shares: settings, one database connection per
worker (psycopg2 for PostgreSQL, PyMySQL for MySQL), rows as the API shows them, exact numbers, the
access policy and checks of input.

Reads api_config.json beside this file. Environment: PORT (0 picks a free port), HOST (one or more
addresses separated by commas, default 127.0.0.1), CORVANE_DB_ENGINE ("postgres", the default, or
"mysql"), CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME, CORVANE_DB_USER, CORVANE_DB_SSLMODE,
CORVANE_DB_PASSWORD (never written into the bundle), CORVANE_DB_ROLE (the database role every
connection switches to; the bundle's own db_role when unset), CORVANE_PREVIEW_WORKERS (default 16)
and CORVANE_PREVIEW_JWT_SECRET (the HS256 secret that signs callers' tokens; without it every caller
is anonymous to the access rules).
"""

import base64
import binascii
import datetime
import decimal
import hashlib
import hmac
import json
import math
import os
import queue
import re
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONFIG = json.loads((HERE / "api_config.json").read_text(encoding="utf-8"))
WORKERS = max(1, int(os.environ.get("CORVANE_PREVIEW_WORKERS", "16")))
# HTTP servers spread the workers over a few processes, so answers are not bound to one core.
PROCESSES = max(1, min(WORKERS, int(os.environ.get("CORVANE_PREVIEW_PROCESSES", "4"))))
BACKLOG = 128
MAX_LIMIT = 1000
EXIT_DATABASE_UNREACHABLE = 3
_INT_RANGES = {
    "int16": (-(2**15), 2**15 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "int64": (-(2**63), 2**63 - 1),
}


class ApiError(Exception):
    """A refusal with an HTTP status; the other protocols map the status to their own codes."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def log(line):
    sys.stderr.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {line}\n")
    sys.stderr.flush()


def endpoints():
    return CONFIG["endpoints"]


# ---- database --------------------------------------------------------------------------------

_SSL_REQUIRED = ("require", "verify-ca", "verify-full")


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

    def connect(self):
        return self.driver.connect(
            host=os.environ.get("CORVANE_DB_HOST") or "127.0.0.1",
            port=int(os.environ.get("CORVANE_DB_PORT") or "5432"),
            dbname=os.environ.get("CORVANE_DB_NAME", ""),
            user=os.environ.get("CORVANE_DB_USER", ""),
            password=os.environ.get("CORVANE_DB_PASSWORD", ""),
            sslmode=os.environ.get("CORVANE_DB_SSLMODE") or "prefer",
            connect_timeout=10,
            application_name="corvane-preview",
            # Reads need no statement of their own to stay read-only; writes ask for it.
            options="-c default_transaction_read_only=on",
        )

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

    def json_param(self, value):
        return self.extras.Json(value, dumps=encode)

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
            connect_timeout=10,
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
    def json_param(value):
        return encode(value)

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
    return [dict(zip(names, r)) for r in cur.fetchall()] if names else []


def transact(work, write=False):
    """work(query) with query(statement, args=None) -> rows; writes run in one transaction."""
    conn = connection()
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


# ---- queries ---------------------------------------------------------------------------------


def _table(e):
    return f"{DB.quote(e['schema'])}.{DB.quote(e['table'])}"


def _selection(e):
    return ", ".join(map(DB.quote, e["columns"]))


_statements = {}
_statements_lock = threading.Lock()


def _statement(key, build):
    """The SQL text of a statement shape, composed once."""
    text = _statements.get(key)
    if text is None:
        text = build()
        with _statements_lock:
            _statements[key] = text
    return text


def _decoded(e, rows):
    """MySQL hands JSON over as text and booleans as numbers (bit(1) as one byte)."""
    if DB.name != "mysql" or not rows:
        return rows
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


def list_rows(e, filters=None, sort=None, order="asc", limit=100, offset=0):
    """filters: {column: text}; sort: a column. Rows as the database gives them."""
    filters = filters or {}
    if e.get("custom_query"):
        body = e["custom_query"].strip().rstrip(";")
        # Without bound arguments, so a "%" in the query stays literal.
        return _decoded(e, run(f"SELECT * FROM (\n{body}\n) AS q LIMIT {int(limit)} OFFSET {int(offset)}"))
    key = ("list", e["path"], tuple(filters), sort, order)
    text = _statement(key, lambda: _list_statement(e, filters, sort, order))
    return _decoded(e, run(text, list(filters.values()) + [limit, offset]))


def _list_statement(e, filters, sort, order):
    where = " AND ".join(f"{DB.as_text(DB.quote(column))} = %s" for column in filters)
    if sort:
        ordering = f" ORDER BY {DB.quote(sort)} {'DESC' if order == 'desc' else 'ASC'}"
    elif e["key_columns"]:
        ordering = " ORDER BY " + ", ".join(map(DB.quote, e["key_columns"]))
    else:
        ordering = ""
    return f"SELECT {_selection(e)} FROM {_table(e)}{' WHERE ' + where if where else ''}{ordering} LIMIT %s OFFSET %s"


def _key_match(e, key):
    return " AND ".join(f"{DB.quote(c)} = %s" for c in e["key_columns"]), [key[c] for c in e["key_columns"]]


def _select_by_key(e):
    return _statement(
        ("get", e["path"]),
        lambda: f"SELECT {_selection(e)} FROM {_table(e)} WHERE "
        + " AND ".join(f"{DB.quote(c)} = %s" for c in e["key_columns"]),
    )


def get_row(e, key):
    """key: {column: typed value} for every key column."""
    rows = run(_select_by_key(e), [key[c] for c in e["key_columns"]])
    return _decoded(e, rows)[0] if rows else None


def insert_row(e, values):
    stmt = f"INSERT INTO {_table(e)} ({', '.join(map(DB.quote, values))}) VALUES ({', '.join(['%s'] * len(values))})"
    if DB.returning:
        return run(f"{stmt} RETURNING {_selection(e)}", list(values.values()), write=True)[0]
    keys = e["key_columns"]

    def work(query):
        query(stmt, list(values.values()))
        if keys and all(c in values for c in keys):
            rows = query(_select_by_key(e), [values[c] for c in keys])
        elif len(keys) == 1:
            # The key the server just generated.
            rows = query(f"SELECT {_selection(e)} FROM {_table(e)} WHERE {DB.quote(keys[0])} = LAST_INSERT_ID()")
        else:
            rows = [dict(values)]
        return rows

    rows = _decoded(e, transact(work, write=True))
    return rows[0] if rows else dict(values)


def update_row(e, key, values):
    match, args = _key_match(e, key)
    sets = ", ".join(f"{DB.quote(c)} = %s" for c in values)
    if DB.returning:
        rows = run(
            f"UPDATE {_table(e)} SET {sets} WHERE {match} RETURNING {_selection(e)}",
            list(values.values()) + args,
            write=True,
        )
        return rows[0] if rows else None

    def work(query):
        if not query(f"{_select_by_key(e)} FOR UPDATE", args):
            return []
        query(f"UPDATE {_table(e)} SET {sets} WHERE {match}", list(values.values()) + args)
        # Read back under the key the row has after the update.
        return query(_select_by_key(e), [values.get(c, key[c]) for c in e["key_columns"]])

    rows = _decoded(e, transact(work, write=True))
    return rows[0] if rows else None


def delete_row(e, key):
    match, args = _key_match(e, key)
    if DB.returning:
        rows = run(f"DELETE FROM {_table(e)} WHERE {match} RETURNING {_selection(e)}", args, write=True)
        return rows[0] if rows else None

    def work(query):
        rows = query(f"{_select_by_key(e)} FOR UPDATE", args)
        if rows:
            query(f"DELETE FROM {_table(e)} WHERE {match}", args)
        return rows

    rows = _decoded(e, transact(work, write=True))
    return rows[0] if rows else None


# ---- values out ------------------------------------------------------------------------------

MASK = "****"


def plain(v):
    """A database value as JSON-like data; ints and Decimals stay exact for the encoders."""
    if v is None or isinstance(v, (bool, int, float, str, decimal.Decimal)):
        return v
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, datetime.timedelta):
        # MySQL's TIME, which may be negative or past a day.
        sign, seconds = ("-" if v < datetime.timedelta(0) else ""), abs(v)
        total, micro = seconds.days * 86400 + seconds.seconds, seconds.microseconds
        text = f"{sign}{total // 3600:02d}:{total % 3600 // 60:02d}:{total % 60:02d}"
        return f"{text}.{micro:06d}" if micro else text
    if isinstance(v, (set, frozenset)):
        return ",".join(sorted(v))
    if isinstance(v, (bytes, memoryview)):
        return base64.b64encode(bytes(v)).decode("ascii")
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    return str(v)


_BASIC = {str, int, float, bool, type(None)}
_plans = {}


def _plan(e):
    """[(field, public name, column or None when masked, shown as text)] of an endpoint, made once."""
    plan = _plans.get(e["path"])
    if plan is None:
        overrides = e.get("type_overrides") or {}
        plan = [
            (f, f["name"], None if f["column"] in e["masked"] else f["column"], overrides.get(f["column"]) == "string")
            for f in e["served"]["fields"]
        ]
        _plans[e["path"]] = plan
    return plan


def _value(v, as_text):
    if v.__class__ not in _BASIC:
        v = plain(v)
    if as_text and v is not None and not isinstance(v, str):
        v = encode(v)
    return v


def shape(e, row):
    """[(field, value)] of a row as the API shows it: omitted columns gone, masked ones hidden."""
    return [(f, MASK if column is None else _value(row.get(column), text)) for f, _, column, text in _plan(e)]


def shape_dict(e, row):
    out = {}
    for _, name, column, text in _plan(e):
        if column is None:
            out[name] = MASK
        else:
            v = row.get(column)
            out[name] = v if v.__class__ in _BASIC and not text else _value(v, text)
    return out


def number_text(v):
    """The exact text of a number; NaN and the infinities as their names."""
    if isinstance(v, decimal.Decimal):
        if v.is_nan():
            return None, "NaN"
        if v.is_infinite():
            return None, "-Infinity" if v < 0 else "Infinity"
        return str(v), None
    if isinstance(v, float):
        if math.isnan(v):
            return None, "NaN"
        if math.isinf(v):
            return None, "-Infinity" if v < 0 else "Infinity"
        return repr(v), None
    return str(v), None


def _encode(v, out):
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, int):
        out.append(str(v))
    elif isinstance(v, (float, decimal.Decimal)):
        text, name = number_text(v)
        out.append(text if text is not None else f'"{name}"')
    elif isinstance(v, str):
        out.append(json.dumps(v, ensure_ascii=False))
    elif isinstance(v, dict):
        out.append("{")
        for i, (k, x) in enumerate(v.items()):
            if i:
                out.append(",")
            out.append(json.dumps(str(k), ensure_ascii=False))
            out.append(":")
            _encode(x, out)
        out.append("}")
    elif isinstance(v, (list, tuple)):
        out.append("[")
        for i, x in enumerate(v):
            if i:
                out.append(",")
            _encode(x, out)
        out.append("]")
    else:
        _encode(plain(v), out)


class _NotPlain(Exception):
    pass


def _not_plain(value):
    raise _NotPlain()


def encode(value):
    """JSON text in which every number keeps all its digits and NaN never appears bare."""
    try:
        # The C encoder for the common case; decimals, NaN and the rest take the exact road.
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False, default=_not_plain)
    except (_NotPlain, ValueError):
        out = []
        _encode(value, out)
        return "".join(out)


# ---- values in -------------------------------------------------------------------------------


def _reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_json(raw):
    try:
        return json.loads(raw.decode("utf-8"), parse_float=decimal.Decimal, parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise ApiError(400, "bad_request", "the body is not JSON") from None


def no_nul(text, what="text"):
    if "\x00" in text:
        raise ApiError(400, "bad_request", f"{what} must not contain NUL characters")
    return text


_INT_TEXT = re.compile(r"^[+-]?\d+$")


def coerce(name, kind, value, nullable=True, array=False, from_text=False):
    """A value from a caller, checked and converted for its column; ApiError 400 when it does not fit."""
    if value is None:
        if not nullable:
            raise ApiError(400, "bad_value", f"{name} must not be null")
        return None
    if array:
        if not isinstance(value, list):
            raise ApiError(400, "bad_value", f"{name} must be a list")
        return [coerce(name, kind, v, True, False, from_text) for v in value]
    if isinstance(value, str):
        no_nul(value, name)
    if kind in _INT_RANGES:
        if isinstance(value, str) and from_text and _INT_TEXT.match(value.strip()):
            value = int(value)
        elif isinstance(value, decimal.Decimal) and value.is_finite() and value == value.to_integral_value():
            value = int(value)
        if isinstance(value, bool) or not isinstance(value, int):
            raise ApiError(400, "bad_value", f"{name} must be a whole number")
        low, high = _INT_RANGES[kind]
        if not low <= value <= high:
            raise ApiError(400, "out_of_range", f"{name} is out of range")
        return value
    if kind in ("decimal", "float"):
        if isinstance(value, bool):
            raise ApiError(400, "bad_value", f"{name} must be a number")
        try:
            number = decimal.Decimal(value.strip() if isinstance(value, str) else value)
        except (decimal.InvalidOperation, TypeError, ValueError):
            raise ApiError(400, "bad_value", f"{name} must be a number") from None
        if kind == "float":
            as_float = float(number)
            if math.isinf(as_float) and number.is_finite():
                raise ApiError(400, "out_of_range", f"{name} is out of range")
            return as_float
        return number
    if kind == "boolean":
        if isinstance(value, str) and from_text and value.lower() in ("true", "false"):
            return value.lower() == "true"
        if not isinstance(value, bool):
            raise ApiError(400, "bad_value", f"{name} must be true or false")
        return value
    if kind == "json":
        return DB.json_param(value)
    if kind == "bytes":
        try:
            return base64.b64decode(value, validate=True) if isinstance(value, str) else _bad_bytes(name)
        except (binascii.Error, ValueError):
            _bad_bytes(name)
    if not isinstance(value, str):
        raise ApiError(400, "bad_value", f"{name} must be text")
    return value


def _bad_bytes(name):
    raise ApiError(400, "bad_value", f"{name} must be base64 text")


def key_values(e, texts):
    """{column: value} of the key from texts in key order (path parts, request fields)."""
    keys = e["served"]["keys"]
    if not keys or len(texts) != len(keys):
        raise ApiError(404, "not_found", "address a row by every key column")
    return {k["column"]: coerce(k["name"], k["kind"], t, False, False, True) for k, t in zip(keys, texts)}


def writable_values(e, body):
    """{column: value} from a JSON object of public field names."""
    if not isinstance(body, dict) or not body:
        raise ApiError(400, "bad_request", "the body must be a JSON object of fields")
    by_name = {f["name"]: f for f in e["served"]["fields"]}
    values = {}
    for name, value in body.items():
        no_nul(name, "a field name")
        f = by_name.get(name)
        if f is None or f["column"] in e["masked"]:
            raise ApiError(400, "bad_field", f"unknown or read-only field {name}")
        values[f["column"]] = coerce(name, f["kind"], value, f["nullable"], f["array"])
    return values


# ---- access policy ---------------------------------------------------------------------------


def _b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def claims_of(authorization):
    """The caller's verified token claims; {} for an anonymous caller."""
    if not authorization:
        return {}
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        raise ApiError(401, "unauthorized", "use a bearer token")
    secret = os.environ.get("CORVANE_PREVIEW_JWT_SECRET", "")
    try:
        head, body, signature = token.strip().split(".")
        header = json.loads(_b64url(head))
        claims = json.loads(_b64url(body))
    except (ValueError, binascii.Error):
        raise ApiError(401, "unauthorized", "the token is not readable") from None
    expected = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    if not secret or header.get("alg") != "HS256" or not hmac.compare_digest(expected, _b64url(signature)):
        raise ApiError(401, "unauthorized", "the token is not signed for this server")
    if not isinstance(claims, dict):
        raise ApiError(401, "unauthorized", "the token holds no claims")
    if isinstance(claims.get("exp"), (int, float)) and claims["exp"] < time.time():
        raise ApiError(401, "unauthorized", "the token has expired")
    return claims


def _operand(attr, subject, action):
    if attr == "subject.role":
        return subject["role"]
    if attr == "action":
        return action
    if attr.startswith("subject.attrs."):
        return subject["attrs"].get(attr[len("subject.attrs.") :])
    return None


def _text(v):
    return "" if v is None else str(v)


def _holds(condition, subject, action):
    value = _operand(condition.get("attr", "").strip(), subject, action)
    wanted = condition.get("value")
    op = condition.get("op")
    if op in ("in", "not_in"):
        options = wanted if isinstance(wanted, list) else [p.strip() for p in _text(wanted).split(",") if p.strip()]
        inside = _text(value) in [_text(o) for o in options]
        return inside if op == "in" else not inside
    same = _text(value) == _text(wanted)
    if op == "==":
        return same
    if op == "!=":
        return not same
    return False  # an operator we do not know never grants access


def authorize(e, action, authorization):
    """Deny by default once a policy exists: some allow rule must match the caller and the action."""
    policy = CONFIG.get("abac_policy")
    if not isinstance(policy, dict):
        return
    claims = claims_of(authorization)
    attrs = {}
    for m in policy.get("attribute_schema") or []:
        if isinstance(m, dict) and str(m.get("name") or "").strip() and m.get("claim"):
            attrs[m["name"].strip()] = claims.get(m["claim"])
    subject = {"role": claims.get("role"), "attrs": attrs}
    for rule in policy.get("rules") or []:
        if not isinstance(rule, dict) or rule.get("effect", "allow") != "allow":
            continue
        if action not in (rule.get("action") or []):
            continue
        tables = (rule.get("resource") or {}).get("table") or []
        if tables and e.get("table") not in tables:
            continue
        conditions = [
            c for c in rule.get("conditions") or [] if isinstance(c, dict) and str(c.get("attr") or "").strip()
        ]
        if all(_holds(c, subject, action) for c in conditions):
            return
    raise ApiError(403, "forbidden", "no access rule allows this request")


# ---- paging ----------------------------------------------------------------------------------


def whole(name, text, default, low=0):
    if text is None:
        return default
    no_nul(text, name)
    if not _INT_TEXT.match(text.strip()):
        raise ApiError(400, "bad_request", f"{name} must be a whole number")
    value = int(text)
    if value < low:
        raise ApiError(400, "bad_request", f"{name} must be at least {low}")
    return value


# ---- HTTP serving ----------------------------------------------------------------------------


def hosts():
    return [h.strip() for h in (os.environ.get("HOST") or "127.0.0.1").split(",") if h.strip()]


class _WorkerServer(HTTPServer):
    """Hands accepted connections to a fixed set of workers, each with its own database connection."""

    request_queue_size = BACKLOG
    allow_reuse_address = True

    def __init__(self, address, handler, work):
        self.work = work
        super().__init__(address, handler)

    def process_request(self, request, client_address):
        self.work.put((self, request, client_address))


def _worker(work):
    while True:
        server, request, address = work.get()
        try:
            server.finish_request(request, address)
        except Exception:  # one broken connection must not end the worker
            server.handle_error(request, address)
        finally:
            server.shutdown_request(request)


class JsonHandler(BaseHTTPRequestHandler):
    """Answers in JSON, also for requests the HTTP layer itself refuses."""

    server_version = "CorvanePreview/1"
    protocol_version = "HTTP/1.1"
    default_request_version = "HTTP/1.0"  # a broken request line still gets a status line and headers
    timeout = 5  # an idle kept-alive connection gives its worker back
    disable_nagle_algorithm = True  # head and body leave at once, not after a delayed acknowledgement

    def parse_request(self):
        self._body_read = False
        return super().parse_request()

    def send_json(self, status, value, extra_headers=()):
        self.send_body(status, encode(value).encode("utf-8"), "application/json", extra_headers)

    def send_body(self, status, body, content_type, extra_headers=()):
        headers = getattr(self, "headers", None)
        unread = (
            headers is not None
            and not getattr(self, "_body_read", False)
            and (headers.get("content-length", "0").strip() not in ("", "0") or headers.get("transfer-encoding"))
        )
        if unread:  # what is left of the body would be read as the next request
            self.close_connection = True
            extra_headers = list(extra_headers) + [("connection", "close")]
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        # Head and body in one write.
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD":
            self._headers_buffer.append(body)
        self.wfile.write(b"".join(self._headers_buffer))
        self._headers_buffer = []

    def send_error(self, code, message=None, explain=None):
        self.close_connection = True
        try:
            self.send_json(
                code, {"error": {"code": "bad_request", "message": message or "bad request"}}, [("connection", "close")]
            )
        except OSError:
            pass

    def read_body(self, require_json=True):
        """The request body; the length must be given and writes must say they are JSON."""
        length_text = self.headers.get("content-length")
        if self.headers.get("transfer-encoding"):
            self.close_connection = True
            raise ApiError(411, "length_required", "send the body with a content-length")
        if length_text is None:
            length = 0
        else:
            if not re.fullmatch(r"\d{1,12}", length_text.strip()):
                self.close_connection = True
                raise ApiError(400, "bad_request", "content-length must be a whole number of bytes")
            length = int(length_text)
        if length > 1024 * 1024:
            self.close_connection = True
            raise ApiError(413, "too_large", "request body too large")
        raw = self.rfile.read(length) if length else b""
        self._body_read = True
        if require_json:
            kind = (self.headers.get("content-type") or "").split(";")[0].strip().lower()
            if kind != "application/json":
                raise ApiError(415, "unsupported_media_type", "send the body as application/json")
        return raw

    def log_message(self, fmt, *args):
        log(f"{self.address_string()} {fmt % args}")


def _die_with_parent():
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _serve(servers, workers):
    work = queue.Queue()
    for _ in range(workers):
        threading.Thread(target=_worker, args=(work,), daemon=True).start()
    for server in servers:
        server.work = work
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


def serve_http(handler):
    """Listens on every HOST address at one port, prints "listening on <port>" and serves.

    The listening sockets are opened once; PROCESSES processes (this one and forked copies, made
    before any thread starts) accept from them, each with its share of the workers."""
    check_database()
    port = int(os.environ.get("PORT") or "0")
    servers = []
    for host in hosts():
        server = _WorkerServer((host, port), handler, None)
        port = server.server_address[1]
        servers.append(server)
    workers = max(1, WORKERS // PROCESSES)
    parent = os.getpid()
    children = []
    for _ in range(PROCESSES - 1):
        pid = os.fork()
        if pid == 0:
            _die_with_parent()
            if os.getppid() != parent:  # the parent went before the request above took hold
                os._exit(0)
            _serve(servers, workers)
            os._exit(0)
        children.append(pid)

    def stop(signum, frame):
        # The port is free again only once every copy has closed it; a restart binds it at once.
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    print(f"listening on {port} ({', '.join(hosts())})", flush=True)
    _serve(servers, workers)
    return 0
