"""The one open database connection: engines, connection settings, connecting and running work on it.

Each engine the stand-in drives is a module of engines/ with the same small interface (connecting,
transactions, catalogue, columns, previews); the other engines answer "db.driver_missing".
"""

import threading
import time
import uuid
from typing import Any, NotRequired, TypedDict

from .. import engines
from ..errors import SidecarError


def _known_engines():
    """{id: {label, driver}} of the engines the sidecar names a driver for: those with a module
    first, as the page's engine ids."""
    listed = {e["id"]: {"label": e["name"], "driver": e["driver"]} for e in engines.catalogue() if e.get("driver")}
    first = [m.ID for m in dict.fromkeys(engines.MODULES.values())]
    return {k: listed[k] for k in first + [k for k in listed if k not in first]}


ENGINES = _known_engines()


class _Current:
    """The one open connection the catalogue, preview and generation methods act on."""

    def __init__(self):
        self.lock = threading.RLock()
        self.conn = None
        self.kind = None  # the engine id as the page sent it
        # The open connection's engine module; meaningful only while conn is set.
        self.engine: engines.Engine = engines.DEFAULT
        self.config: dict = {}  # host, port, database, username, sslmode (and the password, kept in memory only)
        self.ssl_mode_used = None
        self.counts = {}


_current = _Current()


def invalid(field, reason, hint=None):
    context = {"field": field, "reason": reason}
    if hint:
        context["hint"] = hint
    return SidecarError("db.invalid_config", {"context": context})


def engine(kind):
    """The engine module for the page's engine id."""
    if not isinstance(kind, str) or not kind:
        raise invalid("database_type", "missing engine id")
    module = engines.module(kind)
    if module is not None and module.available():
        return module
    if kind in ENGINES or module is not None:
        info = ENGINES[module.ID if module else kind]
        raise SidecarError(
            "db.driver_missing",
            {
                "engine": module.ID if module else kind,
                "driver": info["driver"],
                "message": f"No {info['label']} driver is installed with this sidecar.",
            },
        )
    raise SidecarError("db.unsupported_kind", {"engine": kind, "supported": sorted(ENGINES)})


def config(params, engine=engines.DEFAULT):
    if not isinstance(params, dict):
        raise invalid("connection_params", "connection parameters must be an object")
    cfg = {}
    for field in ("host", "database", "username"):
        value = params.get(field)
        if not isinstance(value, str) or not value.strip():
            raise invalid(field, f"{field} is required")
        cfg[field] = value.strip()
    given = params.get("port")
    try:
        port = engine.DEFAULT_PORT if given in (None, "") else int(str(given).strip())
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


# The names a preview (a bundle's server, an MCP tool server) reads its connection from, and the
# settings that fill them: the page says "user" where the connection form says "username".
_PREVIEW_ENV = (
    ("CORVANE_DB_HOST", ("host",)),
    ("CORVANE_DB_PORT", ("port",)),
    ("CORVANE_DB_NAME", ("database",)),
    ("CORVANE_DB_USER", ("username", "user")),
    ("CORVANE_DB_SSLMODE", ("sslmode",)),
)


def preview_env(cfg, engine_id=None) -> dict:
    """The environment a preview connects with: each setting of `cfg` that is given, as text,
    never the password; CORVANE_DB_ENGINE too when an engine is named."""
    cfg = cfg if isinstance(cfg, dict) else {}
    env = {"CORVANE_DB_ENGINE": engine_id} if engine_id else {}
    for name, fields in _PREVIEW_ENV:
        value = next((cfg[f] for f in fields if cfg.get(f) not in (None, "")), None)
        if value is not None:
            env[name] = str(value)
    return env


def sanitized(cfg):
    """The connection settings without the password: safe to store and show."""
    return {k: v for k, v in (cfg or {}).items() if k != "password"}


class SupportedEngine(TypedDict):
    id: str
    label: str
    driver: str
    available: bool


class SupportedReply(TypedDict):
    engines: list[SupportedEngine]
    # The ids of the engines with a driver here.
    supported: list[str]


class ValidateReply(TypedDict):
    ok: bool
    database_type: str
    latencyMs: int
    serverInfo: str
    method: str
    sslModeUsed: str
    # Why the connection went without TLS after it was tried first.
    sslFallbackError: NotRequired[str]


class ConnectReply(TypedDict):
    connected: bool
    database_type: str
    connection_id: str
    serverInfo: str | None
    sslModeUsed: str
    # Why the connection went without TLS after it was tried first.
    sslFallbackError: NotRequired[str]


def supported() -> SupportedReply:
    listed: list[SupportedEngine] = []
    for engine_id, info in ENGINES.items():
        module = engines.module(engine_id)
        available = module is not None and module.available()
        listed.append({"id": engine_id, "label": info["label"], "driver": info["driver"], "available": available})
    return {"engines": listed, "supported": [e["id"] for e in listed if e["available"]]}


def _server_info(conn):
    # The same statement on every engine the stand-in drives.
    with conn.cursor() as cur:
        cur.execute("SELECT version()")
        version = cur.fetchone()[0]
    conn.rollback()
    return version


def validate(params) -> ValidateReply:
    """Connects with the settings in `params`, reports the server and closes again."""
    module = engine(params.get("database_type"))
    cfg = config(params, module)
    started = time.monotonic()
    conn, used, fallback = module.connect(cfg)
    try:
        latency = int(round((time.monotonic() - started) * 1000))
        reply: ValidateReply = {
            "ok": True,
            "database_type": module.ID,
            "latencyMs": latency,
            "serverInfo": _server_info(conn),
            "method": "tcp",
            "sslModeUsed": used,
        }
    finally:
        module.close(conn)
    if fallback is not None:
        reply["sslFallbackError"] = fallback
    return reply


def connect(kind, connection_params) -> ConnectReply:
    """Opens the connection the other methods act on, in place of the one open before."""
    module = engine(kind)
    cfg = config(connection_params, module)
    conn, used, fallback = module.connect(cfg)
    with _current.lock:
        old, old_engine = _current.conn, _current.engine
        _current.conn, _current.kind, _current.config, _current.ssl_mode_used = conn, kind, cfg, used
        _current.engine = module
        _current.counts = {}
    if old is not None:
        old_engine.close(old)
    reply: ConnectReply = {
        "connected": True,
        "database_type": module.ID,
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


class DatabaseStatus(TypedDict):
    connected: bool
    # The engine and the settings without the password, while connected.
    database_type: NotRequired[str | None]
    config: NotRequired[dict[str, Any]]


def status() -> DatabaseStatus:
    with _current.lock:
        if _current.conn is None:
            return {"connected": False}
        return {"connected": True, "database_type": _current.kind, "config": sanitized(_current.config)}


def current_kind():
    """The engine id of the open connection as the page named it, or None."""
    with _current.lock:
        return _current.kind if _current.conn is not None else None


def current_engine():
    """The engine id ("postgres", "mysql") of the open connection, or None."""
    with _current.lock:
        return _current.engine.ID if _current.conn is not None else None


def engine_module():
    """The engine module of the open connection (PostgreSQL's when none is open)."""
    with _current.lock:
        return _current.engine if _current.conn is not None else engines.DEFAULT


def default_schema():
    """The schema a table named without one is looked for in first."""
    with _current.lock:
        return engine_module().default_schema(_current.config)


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
        module = _current.engine
        for attempt in (1, 2):
            conn = _current.conn
            try:
                if not module.is_open(conn):
                    _current.conn = conn = module.connect(_current.config)[0]
                with conn.cursor() as cur:
                    module.begin(conn, cur, read_only)
                    result = work(cur)
                conn.rollback()
                return result
            except module.Error as e:
                module.rollback(conn)
                if attempt == 2 or not module.link_lost(conn, e):
                    raise module.query_failed(e) from None
                _current.conn, _, _ = module.connect(_current.config)
            except BaseException:
                # Leave no transaction open: the next call starts afresh.
                module.rollback(conn)
                raise
