"""The one open database connection: engines, connection settings, connecting and running work on it.

PostgreSQL (psycopg2) is handled here and MySQL (PyMySQL) by engines/mysql.py; the other engines
answer "db.driver_missing".
"""

import threading
import time
import uuid

from ..engines import mysql
from ..errors import SidecarError

try:
    import psycopg2
    import psycopg2.extensions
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


def invalid(field, reason, hint=None):
    context = {"field": field, "reason": reason}
    if hint:
        context["hint"] = hint
    return SidecarError("db.invalid_config", {"context": context})


def engine(kind):
    if not isinstance(kind, str) or not kind:
        raise invalid("database_type", "missing engine id")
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
            {
                "engine": kind,
                "driver": info["driver"],
                "message": f"No {info['label']} driver is installed with this sidecar.",
            },
        )
    raise SidecarError("db.unsupported_kind", {"engine": kind, "supported": sorted(ENGINES)})


_DEFAULT_PORTS = {"postgres": "5432", "mysql": str(mysql.DEFAULT_PORT)}


def config(params, engine="postgres"):
    if not isinstance(params, dict):
        raise invalid("connection_params", "connection parameters must be an object")
    cfg = {}
    for field in ("host", "database", "username"):
        value = params.get(field)
        if not isinstance(value, str) or not value.strip():
            raise invalid(field, f"{field} is required")
        cfg[field] = value.strip()
    port = params.get("port")
    if port in (None, ""):
        port = _DEFAULT_PORTS[engine]
    try:
        port = int(str(port).strip())
    except ValueError:
        raise invalid("port", "port must be a number") from None
    if not 0 < port < 65536:
        raise invalid("port", "port must be between 1 and 65535")
    cfg["port"] = port
    password = params.get("password")
    cfg["password"] = password if isinstance(password, str) else ""
    sslmode = params.get("sslmode")
    allowed = ("disable", "allow", "prefer", "require", "verify-ca", "verify-full")
    if sslmode in (None, ""):
        sslmode = "prefer"
    if sslmode not in allowed:
        raise invalid("sslmode", f"sslmode must be one of {', '.join(allowed)}")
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
        host=cfg["host"],
        port=cfg["port"],
        dbname=cfg["database"],
        user=cfg["username"],
        password=cfg["password"],
        sslmode=sslmode,
        connect_timeout=CONNECT_TIMEOUT_S,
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


def supported():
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


def validate(params):
    """Connects with the settings in `params`, reports the server and closes again."""
    kind = engine(params.get("database_type"))
    cfg = config(params, kind)
    started = time.monotonic()
    conn, used, fallback = _connect_engine(kind, cfg)
    try:
        latency = int(round((time.monotonic() - started) * 1000))
        reply = {
            "ok": True,
            "database_type": kind,
            "latencyMs": latency,
            "serverInfo": _server_info(conn),
            "method": "tcp",
            "sslModeUsed": used,
        }
    finally:
        _close(kind, conn)
    if fallback is not None:
        reply["sslFallbackError"] = fallback
    return reply


def connect(kind, connection_params):
    """Opens the connection the other methods act on, in place of the one open before."""
    engine_id = engine(kind)
    cfg = config(connection_params, engine_id)
    conn, used, fallback = _connect_engine(engine_id, cfg)
    with _current.lock:
        old, old_engine = _current.conn, _current.engine
        _current.conn, _current.kind, _current.config, _current.ssl_mode_used = conn, kind, cfg, used
        _current.engine = engine_id
        _current.counts = {}
    if old is not None:
        _close(old_engine, old)
    reply = {
        "connected": True,
        "database_type": engine_id,
        "connection_id": str(uuid.uuid4()),
        "serverInfo": _server_info_safe(),
        "sslModeUsed": used,
    }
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
    """ "postgres" or "mysql" for the open connection, or None."""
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


def counts_cache():
    """The open connection's counts, by (kind, schema, table); call it inside run()."""
    return _current.counts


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
