"""Database connections and the catalogue: validate, connect, schemas, tables, columns, counts,
query preview and validation.

PostgreSQL (psycopg2) is handled here and MySQL (PyMySQL) by engines/mysql.py; the other engines
answer "db.driver_missing". For PostgreSQL, identifiers reach SQL through psycopg2.sql.Identifier
and values as bound parameters; a user's query runs inside a read-only transaction with a time
limit, wrapped as a sub-select, and only after the server has parsed it as exactly one statement.
"""

import ctypes
import ctypes.util
import decimal
import datetime
import math
import threading
import time
import uuid

from ..engines import mysql
from ..errors import SidecarError
from ..registry import method

try:
    import psycopg2
    import psycopg2.extensions
    from psycopg2 import sql
except ImportError:  # the stand-in still answers, with db.driver_missing
    psycopg2 = None

ENGINES = {
    "postgres": {"label": "PostgreSQL", "driver": "psycopg2"},
    "mysql": {"label": "MySQL", "driver": "pymysql"},
    "sqlserver": {"label": "SQL Server", "driver": "pyodbc"},
    "oracle": {"label": "Oracle", "driver": "oracledb"},
    "mongodb": {"label": "MongoDB", "driver": "pymongo"},
    "snowflake": {"label": "Snowflake", "driver": "snowflake-connector-python"},
    "bigquery": {"label": "BigQuery", "driver": "google-cloud-bigquery"},
    "dynamodb": {"label": "DynamoDB", "driver": "boto3"},
    "opensearch": {"label": "OpenSearch", "driver": "opensearch-py"},
    "elasticsearch": {"label": "Elasticsearch", "driver": "elasticsearch"},
}
# Engine ids the page may use for PostgreSQL.
_POSTGRES_ALIASES = ("postgres", "postgresql")
CONNECT_TIMEOUT_S = 10
STATEMENT_TIMEOUT_MS = 30000
LARGE_TABLE_ROWS = 1_000_000
_SYSTEM_SCHEMAS = ("pg_catalog", "information_schema")


class _Current:
    """The one open connection the catalogue, preview and generation methods act on."""

    def __init__(self):
        self.lock = threading.RLock()
        self.conn = None
        self.kind = None  # the engine id as the page sent it
        self.engine = None  # "postgres" or "mysql"
        self.config = None  # host, port, database, username, sslmode (and the password, kept in memory only)
        self.ssl_mode_used = None
        self.counts = {}


_current = _Current()


def _invalid(field, reason, hint=None):
    context = {"field": field, "reason": reason}
    if hint:
        context["hint"] = hint
    return SidecarError("db.invalid_config", {"context": context})


def _engine(kind):
    if not isinstance(kind, str) or not kind:
        raise _invalid("database_type", "missing engine id")
    if kind in _POSTGRES_ALIASES:
        if psycopg2 is None:
            raise SidecarError("db.driver_missing", {"engine": "postgres", "driver": "psycopg2"})
        return "postgres"
    if kind == "mysql" and mysql.available():
        return "mysql"
    if kind in ENGINES:
        info = ENGINES[kind]
        raise SidecarError(
            "db.driver_missing",
            {"engine": kind, "driver": info["driver"],
             "message": f"No {info['label']} driver is installed with this sidecar."},
        )
    raise SidecarError("db.unsupported_kind", {"engine": kind, "supported": sorted(ENGINES)})


_DEFAULT_PORTS = {"postgres": "5432", "mysql": str(mysql.DEFAULT_PORT)}


def _config(params, engine="postgres"):
    if not isinstance(params, dict):
        raise _invalid("connection_params", "connection parameters must be an object")
    cfg = {}
    for field in ("host", "database", "username"):
        value = params.get(field)
        if not isinstance(value, str) or not value.strip():
            raise _invalid(field, f"{field} is required")
        cfg[field] = value.strip()
    port = params.get("port")
    if port in (None, ""):
        port = _DEFAULT_PORTS[engine]
    try:
        port = int(str(port).strip())
    except ValueError:
        raise _invalid("port", "port must be a number") from None
    if not 0 < port < 65536:
        raise _invalid("port", "port must be between 1 and 65535")
    cfg["port"] = port
    password = params.get("password")
    cfg["password"] = password if isinstance(password, str) else ""
    sslmode = params.get("sslmode")
    allowed = ("disable", "allow", "prefer", "require", "verify-ca", "verify-full")
    if sslmode in (None, ""):
        sslmode = "prefer"
    if sslmode not in allowed:
        raise _invalid("sslmode", f"sslmode must be one of {', '.join(allowed)}")
    cfg["sslmode"] = sslmode
    return cfg


def sanitized(cfg):
    """The connection settings without the password: safe to store and show."""
    return {k: v for k, v in (cfg or {}).items() if k != "password"}


def _classify(e, cfg, sslmode):
    text = str(e).strip()
    low = text.lower()
    context = {"host": cfg["host"], "port": cfg["port"], "sslmode": sslmode, "message": text}
    if "password authentication failed" in low or "no password supplied" in low or "authentication failed" in low:
        return SidecarError("db.auth_failed", {"context": context})
    if "no encryption" in low or ("pg_hba.conf" in low and "ssl off" in low):
        return SidecarError("db.ssl_required", {"context": context})
    if "ssl" in low and ("not support" in low or "handshake" in low or "certificate" in low or "ssl error" in low):
        return SidecarError("db.ssl_failed", {"context": context})
    if "does not exist" in low and "database" in low:
        return SidecarError("db.invalid_config", {"context": dict(context, field="database", reason=text)})
    if "pg_hba.conf" in low or "role" in low and "does not exist" in low:
        return SidecarError("db.auth_failed", {"context": context})
    return SidecarError("db.unreachable", {"context": context})


def _open(cfg, sslmode):
    return psycopg2.connect(
        host=cfg["host"], port=cfg["port"], dbname=cfg["database"], user=cfg["username"],
        password=cfg["password"], sslmode=sslmode, connect_timeout=CONNECT_TIMEOUT_S,
        application_name="corvane-sidecar",
    )


def _connect(cfg):
    """(connection, ssl mode used, fallback error or None). "prefer" tries SSL first and falls
    back to a plain connection only when the server refuses SSL; the page then asks the user."""
    if cfg["sslmode"] != "prefer":
        try:
            conn = _open(cfg, cfg["sslmode"])
        except psycopg2.Error as e:
            raise _classify(e, cfg, cfg["sslmode"]) from None
        return conn, _ssl_in_use(conn, cfg["sslmode"]), None
    try:
        conn = _open(cfg, "require")
        return conn, "require", None
    except psycopg2.Error as e:
        first = _classify(e, cfg, "require")
        if first.code != "db.ssl_failed":
            raise first from None
        fallback = str(e).strip()
    try:
        conn = _open(cfg, "disable")
    except psycopg2.Error as e:
        raise _classify(e, cfg, "disable") from None
    return conn, "disable", fallback


def _ssl_in_use(conn, requested):
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
            row = cur.fetchone()
        conn.rollback()
        return requested if row and row[0] else "disable"
    except psycopg2.Error:
        conn.rollback()
        return requested


def _server_info(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT version()")
        version = cur.fetchone()[0]
    conn.rollback()
    return version


@method("db.list_supported")
def list_supported(params, ctx):
    engines = []
    for engine_id, info in ENGINES.items():
        available = (engine_id == "postgres" and psycopg2 is not None) or (engine_id == "mysql" and mysql.available())
        engines.append({"id": engine_id, "label": info["label"], "driver": info["driver"], "available": available})
    return {"engines": engines, "supported": [e["id"] for e in engines if e["available"]]}


def _connect_engine(engine, cfg):
    return mysql.connect(cfg) if engine == "mysql" else _connect(cfg)


def _close(engine, conn):
    if engine == "mysql":
        mysql.close(conn)
        return
    try:
        conn.close()
    except psycopg2.Error:
        pass


@method("db.validate")
def validate(params, ctx):
    engine = _engine(params.get("database_type") if isinstance(params, dict) else None)
    cfg = _config(params, engine)
    started = time.monotonic()
    conn, used, fallback = _connect_engine(engine, cfg)
    try:
        latency = int(round((time.monotonic() - started) * 1000))
        reply = {
            "ok": True,
            "database_type": engine,
            "latencyMs": latency,
            "serverInfo": _server_info(conn),
            "method": "tcp",
            "sslModeUsed": used,
        }
    finally:
        _close(engine, conn)
    if fallback is not None:
        reply["sslFallbackError"] = fallback
    return reply


@method("db.connect")
def connect(params, ctx):
    params = params if isinstance(params, dict) else {}
    engine = _engine(params.get("database_type"))
    cfg = _config(params.get("connection_params"), engine)
    conn, used, fallback = _connect_engine(engine, cfg)
    with _current.lock:
        old, old_engine = _current.conn, _current.engine
        _current.conn, _current.kind, _current.config, _current.ssl_mode_used = conn, params["database_type"], cfg, used
        _current.engine = engine
        _current.counts = {}
    if old is not None:
        _close(old_engine, old)
    reply = {"connected": True, "database_type": engine, "connection_id": str(uuid.uuid4()),
             "serverInfo": _server_info_safe(), "sslModeUsed": used}
    if fallback is not None:
        reply["sslFallbackError"] = fallback
    return reply


def _server_info_safe():
    try:
        return run(lambda cur: (cur.execute("SELECT version()"), cur.fetchone()[0])[1])
    except SidecarError:
        return None


def status():
    with _current.lock:
        if _current.conn is None:
            return {"connected": False}
        return {"connected": True, "database_type": _current.kind, "config": sanitized(_current.config)}


def current_kind():
    """The engine id of the open connection as the page named it, or None."""
    with _current.lock:
        return _current.kind if _current.conn is not None else None


def current_engine():
    """"postgres" or "mysql" for the open connection, or None."""
    with _current.lock:
        return _current.engine if _current.conn is not None else None


def default_schema():
    """The schema a table named without one is looked for in first."""
    with _current.lock:
        if _current.engine == "mysql":
            return (_current.config or {}).get("database") or "public"
    return "public"


def current_config():
    """The open connection's settings (password included, for the generator's own use) or None."""
    with _current.lock:
        return dict(_current.config) if _current.config else None


def run(work, read_only=True):
    """Runs work(cursor) on the current connection in one transaction that is always rolled back
    (read-only work never needs a commit). Reconnects once when the server dropped the link."""
    with _current.lock:
        if _current.conn is None:
            raise SidecarError(
                "db.invalid_config",
                {"context": {"reason": "not_connected", "hint": "Connect to a database first."}},
            )
        if _current.engine == "mysql":
            return _run_mysql(work, read_only)
        for attempt in (1, 2):
            conn = _current.conn
            try:
                if conn.closed:
                    raise psycopg2.InterfaceError("connection already closed")
                with conn.cursor() as cur:
                    if read_only:
                        cur.execute("SET TRANSACTION READ ONLY")
                    cur.execute("SET LOCAL statement_timeout = %s", (STATEMENT_TIMEOUT_MS,))
                    result = work(cur)
                conn.rollback()
                return result
            except (psycopg2.InterfaceError, psycopg2.OperationalError) as e:
                _safe_rollback(conn)
                if attempt == 2 or not _link_lost(conn, e):
                    raise _query_failed(e) from None
                _current.conn, _, _ = _connect(_current.config)
            except psycopg2.Error as e:
                _safe_rollback(conn)
                raise _query_failed(e) from None
            except BaseException:
                # Leave no transaction open: the next call starts with SET TRANSACTION.
                _safe_rollback(conn)
                raise


def _run_mysql(work, read_only):
    """run() for a MySQL connection; the caller holds the lock."""
    for attempt in (1, 2):
        conn = _current.conn
        try:
            if not mysql.is_open(conn):
                _current.conn = conn = mysql.connect(_current.config)[0]
            with conn.cursor() as cur:
                mysql.begin(conn, cur, read_only)
                result = work(cur)
            conn.rollback()
            return result
        except mysql.Error as e:
            _mysql_rollback(conn)
            if attempt == 2 or not mysql.link_lost(e):
                raise mysql.query_failed(e) from None
            _current.conn, _, _ = mysql.connect(_current.config)
        except BaseException:
            _mysql_rollback(conn)
            raise


def _mysql_rollback(conn):
    try:
        if mysql.is_open(conn):
            conn.rollback()
    except mysql.Error:
        pass


def _link_lost(conn, e):
    return conn.closed != 0 or isinstance(e, psycopg2.InterfaceError)


def _safe_rollback(conn):
    try:
        if not conn.closed:
            conn.rollback()
    except psycopg2.Error:
        pass


def _query_failed(e):
    details = {"message": (getattr(e, "pgerror", None) or str(e)).strip()}
    if getattr(e, "pgcode", None):
        details["sqlstate"] = e.pgcode
    return SidecarError("db.query_failed", details)


def _schemas_param(schemas):
    if schemas is None:
        return None
    if isinstance(schemas, str):
        return [schemas]
    if not isinstance(schemas, list) or not all(isinstance(s, str) for s in schemas):
        raise _invalid("schemas", "schemas must be a list of schema names")
    return schemas


_SCHEMAS_SQL = """
SELECT nspname FROM pg_namespace
WHERE nspname NOT IN ('pg_catalog', 'information_schema')
  AND nspname NOT LIKE 'pg\\_toast%%' AND nspname NOT LIKE 'pg\\_temp\\_%%'
ORDER BY nspname = 'public' DESC, nspname
"""

_COLUMNS_SQL = """
SELECT c.table_schema, c.table_name, c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default,
       c.ordinal_position,
       EXISTS (SELECT 1 FROM information_schema.table_constraints tc
               JOIN information_schema.key_column_usage k
                 ON k.constraint_name = tc.constraint_name AND k.table_schema = tc.table_schema
                AND k.table_name = tc.table_name
               WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema
                 AND tc.table_name = c.table_name AND k.column_name = c.column_name) AS is_pk
FROM information_schema.columns c
WHERE c.table_schema = ANY(%s) AND (%s::text IS NULL OR c.table_name = %s)
UNION ALL
-- information_schema leaves materialized views out.
SELECT n.nspname, cl.relname, a.attname, format_type(a.atttypid, NULL), t.typname,
       CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END, NULL, a.attnum, false
FROM pg_attribute a
JOIN pg_class cl ON cl.oid = a.attrelid JOIN pg_namespace n ON n.oid = cl.relnamespace
JOIN pg_type t ON t.oid = a.atttypid
WHERE cl.relkind = 'm' AND a.attnum > 0 AND NOT a.attisdropped
  AND n.nspname = ANY(%s) AND (%s::text IS NULL OR cl.relname = %s)
ORDER BY 1, 2, 8
"""


def _column(row):
    return {
        "name": row[2],
        "type": row[3] if row[3] != "USER-DEFINED" else row[4],
        "nullable": row[5] == "YES",
        "default": row[6],
        "primary_key": bool(row[8]),
    }


def list_schemas(cur):
    if _current.engine == "mysql":
        return mysql.list_schemas(cur)
    cur.execute(_SCHEMAS_SQL)
    return [r[0] for r in cur.fetchall()]


def columns_of(cur, schemas, table=None):
    """{(schema, table): [column, ...]} for the base tables and views of the schemas."""
    if _current.engine == "mysql":
        return mysql.columns_of(cur, schemas, table)
    cur.execute(_COLUMNS_SQL, (list(schemas), table, table) * 2)
    out = {}
    for row in cur.fetchall():
        out.setdefault((row[0], row[1]), []).append(_column(row))
    return out


def _count_rows(cur, schema, table):
    cur.execute(sql.SQL("SELECT count(*) FROM {}.{}").format(sql.Identifier(schema), sql.Identifier(table)))
    return cur.fetchone()[0]


@method("db.schemas")
def schemas(params, ctx):
    return {"schemas": run(list_schemas)}


_TABLE_KINDS = {"BASE TABLE": "table", "VIEW": "view", "MATERIALIZED VIEW": "materialized_view"}


@method("db.tables")
def tables(params, ctx):
    wanted = _schemas_param(params.get("schemas") if isinstance(params, dict) else None)

    def work(cur):
        chosen = wanted if wanted is not None else list_schemas(cur)
        if _current.engine == "mysql":
            return mysql.tables(cur, chosen, LARGE_TABLE_ROWS)
        cur.execute(
            "SELECT table_schema, table_name, table_type FROM information_schema.tables"
            " WHERE table_schema = ANY(%s) AND table_type IN ('BASE TABLE', 'VIEW')"
            " UNION ALL SELECT n.nspname, c.relname, 'MATERIALIZED VIEW' FROM pg_class c"
            " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'm' AND n.nspname = ANY(%s)"
            " ORDER BY 1, 2",
            (chosen, chosen),
        )
        listed = cur.fetchall()
        cols = columns_of(cur, chosen)
        cur.execute(
            "SELECT n.nspname, c.relname, c.reltuples FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
            " WHERE n.nspname = ANY(%s)",
            (chosen,),
        )
        estimates = {(r[0], r[1]): r[2] for r in cur.fetchall()}
        out = []
        for schema, name, table_type in listed:
            # Large tables get the planner's estimate: counting them would stall the listing.
            estimate = estimates.get((schema, name), -1)
            rows = int(estimate) if estimate >= LARGE_TABLE_ROWS else _count_rows(cur, schema, name)
            out.append({
                "name": name,
                "schema": schema,
                "type": _TABLE_KINDS.get(table_type, "table"),
                "columns": cols.get((schema, name), []),
                "rowCount": rows,
            })
        return out

    return {"tables": run(work)}


@method("db.columns")
def columns(params, ctx):
    params = params if isinstance(params, dict) else {}
    table = params.get("table_name")
    if not isinstance(table, str) or not table:
        raise _invalid("table_name", "table_name is required")
    schema = params.get("schema")
    if schema is not None and not isinstance(schema, str):
        raise _invalid("schema", "schema must be text")
    schema = schema or default_schema()

    cols = run(lambda cur: columns_of(cur, [schema], table)).get((schema, table))
    if cols is None:
        raise SidecarError("db.query_failed", {"message": f"table {schema}.{table} not found", "schema": schema,
                                               "table": table})
    return {"schema": schema, "table": table, "columns": cols}


def _pairs(value):
    if value is None:
        return []
    if not isinstance(value, list):
        raise _invalid("pairs", "pairs must be a list of {schema, table}")
    out = []
    for p in value:
        if isinstance(p, dict) and isinstance(p.get("table"), str):
            schema = p.get("schema") if isinstance(p.get("schema"), str) and p.get("schema") else default_schema()
            out.append((schema, p["table"]))
    return out


def _counts(params, kind, compute):
    params = params if isinstance(params, dict) else {}
    pairs = _pairs(params.get("pairs"))
    fresh = params.get("no_cache") is True

    def work(cur):
        out = []
        for schema, table in pairs:
            key = (kind, schema, table)
            if fresh or key not in _current.counts:
                cur.execute("SAVEPOINT count_one")
                try:
                    _current.counts[key] = compute(cur, schema, table)
                    cur.execute("RELEASE SAVEPOINT count_one")
                except (*_DRIVER_ERRORS, _NoSuchTable):
                    # A table that is gone or unreadable shows as no count.
                    cur.execute("ROLLBACK TO SAVEPOINT count_one")
                    _current.counts.pop(key, None)
                    continue
            out.append((schema, table, _current.counts[key]))
        return out

    return run(work)


class _NoSuchTable(Exception):
    pass


def _count_columns(cur, schema, table):
    # The same text for both engines: information_schema and "%s" parameters are common to them.
    cur.execute(
        "SELECT count(*) FROM information_schema.columns WHERE table_schema = %s AND table_name = %s",
        (schema, table),
    )
    n = cur.fetchone()[0]
    if n == 0:
        raise _NoSuchTable(f"{schema}.{table}")
    return n


_DRIVER_ERRORS = tuple(e for e in (psycopg2.Error if psycopg2 else None, mysql.Error if mysql.available() else None)
                       if e is not None)


def _by_engine(postgres, mysql_fn):
    return lambda cur, schema, table: (mysql_fn if _current.engine == "mysql" else postgres)(cur, schema, table)


@method("db.row_counts")
def row_counts(params, ctx):
    rows = _counts(params, "rows", _by_engine(_count_rows, mysql.count_rows))
    return {"counts": [{"schema": s, "name": t, "rowCount": n} for s, t, n in rows]}


@method("db.column_counts")
def column_counts(params, ctx):
    rows = _counts(params, "columns", _count_columns)
    return {"counts": [{"schema": s, "name": t, "columnCount": n} for s, t, n in rows]}


def user_query_body(query):
    """The user's query without surrounding blanks and trailing semicolons."""
    if not isinstance(query, str) or not query.strip():
        raise _invalid("query", "query is required")
    body = query.strip()
    while body.endswith(";"):
        body = body[:-1].rstrip()
    return body


def _user_query(query, limit):
    # The line break keeps a trailing "--" comment from swallowing the closing parenthesis.
    # Executed without bound arguments, so a "%" in the user's text stays literal.
    return sql.SQL("SELECT * FROM (\n{}\n) AS corvane_preview LIMIT {}").format(
        sql.SQL(user_query_body(query)), sql.Literal(int(limit)))


_INT64 = (-(2 ** 63), 2 ** 63 - 1)


def _special_number(v):
    """NaN and the infinities as text: JSON has no number for them."""
    if v != v:
        return "NaN"
    return "Infinity" if v > 0 else "-Infinity"


def to_json_value(v):
    """A database value as JSON that keeps it exact: decimals and integers beyond 64 bits become
    text with every digit, since the program reads numbers as 64-bit integers or doubles."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, int):
        return v if _INT64[0] <= v <= _INT64[1] else str(v)
    if isinstance(v, float):
        return v if math.isfinite(v) else _special_number(v)
    if isinstance(v, decimal.Decimal):
        if not v.is_finite():
            return "NaN" if v.is_nan() else _special_number(v)
        return str(v)
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, (bytes, memoryview)):
        return bytes(v).hex()
    if isinstance(v, (list, tuple)):
        return [to_json_value(x) for x in v]
    if isinstance(v, dict):
        return {str(k): to_json_value(x) for k, x in v.items()}
    return str(v)


def _type_names(cur, oids):
    cur.execute("SELECT oid, format_type(oid, NULL) FROM pg_type WHERE oid = ANY(%s)", (list(oids),))
    return dict(cur.fetchall())


class _Libpq:
    """The few libpq calls psycopg2 does not offer: a Parse message takes one statement only,
    where psycopg2's simple queries run any number of them."""

    COMMAND_OK = 1
    SQLSTATE = ord("C")

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        lib.PQprepare.restype = ctypes.c_void_p
        lib.PQprepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        lib.PQresultStatus.argtypes = [ctypes.c_void_p]
        lib.PQresultErrorMessage.restype = ctypes.c_char_p
        lib.PQresultErrorMessage.argtypes = [ctypes.c_void_p]
        lib.PQresultErrorField.restype = ctypes.c_char_p
        lib.PQresultErrorField.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.PQclear.argtypes = [ctypes.c_void_p]
        self.lib = lib


_libpq = None


def _require_one_statement(conn, text):
    """Has the server parse `text` as an unnamed prepared statement; it refuses a second statement
    (and anything that does not parse) without running any of it."""
    global _libpq
    if _libpq is None:
        _libpq = _Libpq()
    lib = _libpq.lib
    res = lib.PQprepare(conn.pgconn_ptr, b"", text.encode("utf-8"), 0, None)
    if not res:
        raise SidecarError("db.query_failed", {"message": "the server did not answer the query check"})
    try:
        if lib.PQresultStatus(res) == _Libpq.COMMAND_OK:
            return
        details = {"message": (lib.PQresultErrorMessage(res) or b"").decode("utf-8", "replace").strip()}
        state = lib.PQresultErrorField(res, _Libpq.SQLSTATE)
        if state:
            details["sqlstate"] = state.decode("ascii", "replace")
        raise SidecarError("db.query_failed", details)
    finally:
        lib.PQclear(res)


def preview(query, limit):
    """(columns, rows) of the user's query, read-only, at most `limit` rows."""
    if current_engine() == "mysql":
        body = user_query_body(query)
        cols, rows = run(lambda cur: mysql.preview(cur, body, limit))
        return cols, [[to_json_value(v) for v in r] for r in rows]
    statement = _user_query(query, limit)

    def work(cur):
        text = statement.as_string(cur.connection)
        _require_one_statement(cur.connection, text)
        cur.execute(text)
        desc = cur.description or []
        rows = cur.fetchall() if desc else []
        names = _type_names(cur, {d.type_code for d in desc}) if desc else {}
        cols = [{"name": d.name, "type": names.get(d.type_code, "unknown")} for d in desc]
        return cols, [[to_json_value(v) for v in r] for r in rows]

    return run(work)


@method("db.preview_query")
def preview_query(params, ctx):
    params = params if isinstance(params, dict) else {}
    limit = params.get("limit", 5)
    if limit is None:
        limit = 5
    if not isinstance(limit, int) or isinstance(limit, bool) or limit < 0:
        raise _invalid("limit", "limit must be a non-negative integer")
    cols, rows = preview(params.get("query"), limit)
    return {"columns": cols, "rows": rows, "row_count": len(rows)}


@method("db.validate_query")
def validate_query(params, ctx):
    params = params if isinstance(params, dict) else {}
    try:
        cols, _ = preview(params.get("query"), 0)
    except SidecarError as e:
        if e.code != "db.query_failed":
            raise
        return {"valid": False, "error": e.details}
    return {"valid": True, "columns": cols}
