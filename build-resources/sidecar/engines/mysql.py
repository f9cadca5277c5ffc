"""MySQL and MariaDB through PyMySQL: connecting, the catalogue (databases are the schemas),
counts, read-only previews and the kinds of column types.

Identifiers reach SQL quoted by quote_identifier and values as bound parameters. A user's query
runs wrapped as a derived table inside START TRANSACTION READ ONLY, with the server's statement
time limit, on a connection that never enables multiple statements, so one call runs one statement.
"""

import datetime
import re
import ssl

from ..errors import SidecarError
from .catalogue import default_port, system_schemas
from .shapes import ColumnsByTable, DbColumn, QueryColumn

try:
    import pymysql
    from pymysql.constants import FIELD_TYPE
except ImportError:  # the stand-in still answers, with db.driver_missing
    pymysql = None

ID = "mysql"
DEFAULT_PORT = default_port(ID)
CONNECT_TIMEOUT_S = 10
STATEMENT_TIMEOUT_S = 30
# A backstop for a server that ignores the statement limit: no read waits longer than this.
READ_TIMEOUT_S = STATEMENT_TIMEOUT_S + 30
SYSTEM_SCHEMAS = system_schemas(ID)

# Server error numbers.
_ACCESS_DENIED = 1045
_DB_ACCESS_DENIED = 1044
_UNKNOWN_DATABASE = 1049
_SECURE_TRANSPORT_REQUIRED = 3159
_LINK_LOST = (2006, 2013, 2014, 2045, 2055)


def available():
    return pymysql is not None


def quote_identifier(name):
    return "`" + str(name).replace("`", "``") + "`"


def table_name(schema, table):
    return f"{quote_identifier(schema)}.{quote_identifier(table)}"


# ---- connecting ------------------------------------------------------------------------------


def _classify(e, cfg, sslmode):
    code = e.args[0] if e.args and isinstance(e.args[0], int) else None
    text = str(e.args[1] if len(e.args) > 1 else e).strip()
    context = {"host": cfg["host"], "port": cfg["port"], "sslmode": sslmode, "message": text}
    if code == _ACCESS_DENIED:
        return SidecarError("db.auth_failed", {"context": context})
    if code in (_UNKNOWN_DATABASE, _DB_ACCESS_DENIED):
        # A database the account may not open is as unusable as one that is missing.
        return SidecarError("db.invalid_config", {"context": dict(context, field="database", reason=text)})
    if code == _SECURE_TRANSPORT_REQUIRED:
        return SidecarError("db.ssl_required", {"context": context})
    if "ssl" in text.lower() or isinstance(e.__cause__ or e.__context__, ssl.SSLError):
        return SidecarError("db.ssl_failed", {"context": context})
    return SidecarError("db.unreachable", {"context": context})


def _ssl_context(sslmode):
    if sslmode == "disable":
        return None
    context = ssl.create_default_context()
    if sslmode in ("verify-ca", "verify-full"):
        context.check_hostname = sslmode == "verify-full"
        return context
    # "allow", "prefer" and "require" encrypt without checking the certificate, as PostgreSQL does.
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def _open(cfg, sslmode):
    # The handshake gets the connect limit: a port where no MySQL server answers must not hold
    # the call for the length of a query. Queries then get the longer one.
    conn = pymysql.connect(
        host=cfg["host"],
        port=cfg["port"],
        user=cfg["username"],
        password=cfg["password"],
        database=cfg["database"],
        connect_timeout=CONNECT_TIMEOUT_S,
        read_timeout=CONNECT_TIMEOUT_S,
        write_timeout=CONNECT_TIMEOUT_S,
        charset="utf8mb4",
        autocommit=False,
        ssl=_ssl_context(sslmode),
        client_flag=0,
        program_name="corvane-sidecar",
    )
    if hasattr(conn, "_read_timeout"):
        conn._read_timeout = conn._write_timeout = READ_TIMEOUT_S
    return conn


def _encrypted(conn):
    with conn.cursor() as cur:
        cur.execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'")
        row = cur.fetchone()
    return bool(row and row[1])


_NO_SSL = "the server does not support SSL connections"


def connect(cfg):
    """(connection, ssl mode used, fallback error or None). PyMySQL goes on without encryption
    when the server offers none; "require" and the verifying modes refuse that, "prefer" and
    "allow" report it as the fallback the page asks the user about."""
    sslmode = cfg["sslmode"]
    try:
        conn = _open(cfg, sslmode)
    except pymysql.err.MySQLError as e:
        raise _classify(e, cfg, sslmode) from None
    except (OSError, ValueError) as e:
        raise _classify(e, cfg, sslmode) from None
    if sslmode == "disable":
        return conn, "disable", None
    try:
        encrypted = _encrypted(conn)
    except pymysql.err.MySQLError as e:
        conn.close()
        raise _classify(e, cfg, sslmode) from None
    if encrypted:
        return conn, sslmode, None
    if sslmode in ("require", "verify-ca", "verify-full"):
        conn.close()
        raise SidecarError(
            "db.ssl_failed",
            {"context": {"host": cfg["host"], "port": cfg["port"], "sslmode": sslmode, "message": _NO_SSL}},
        )
    return conn, "disable", _NO_SSL


def _is_mariadb(conn):
    return "mariadb" in (conn.get_server_info() or "").lower()


def is_open(conn):
    return conn is not None and conn.open


def close(conn):
    try:
        conn.close()
    except pymysql.err.Error:
        pass


def link_lost(conn, e):
    return isinstance(e, (pymysql.err.InterfaceError,)) or (
        isinstance(e, pymysql.err.OperationalError) and e.args and e.args[0] in _LINK_LOST
    )


def rollback(conn):
    try:
        if is_open(conn):
            conn.rollback()
    except pymysql.err.Error:
        pass


def error_text(e):
    return str(e.args[1] if len(e.args) > 1 else e).strip()


def query_failed(e):
    code = e.args[0] if e.args and isinstance(e.args[0], int) else None
    details = {"message": error_text(e)}
    if code is not None:
        details["errno"] = code
    return SidecarError("db.query_failed", details)


def begin(conn, cur, read_only):
    """Starts the transaction a call's work runs in; it is always rolled back afterwards."""
    # The limit is the session's, set again each time: an earlier statement may have changed it.
    if _is_mariadb(conn):
        cur.execute("SET SESSION max_statement_time = %s", (STATEMENT_TIMEOUT_S,))
    else:
        cur.execute("SET SESSION max_execution_time = %s", (STATEMENT_TIMEOUT_S * 1000,))
    cur.execute("START TRANSACTION READ ONLY" if read_only else "START TRANSACTION")


Error = pymysql.err.Error if pymysql else Exception


def default_schema(cfg):
    """Databases are the schemas: a table named without one is in the connected database."""
    return (cfg or {}).get("database") or "public"


# ---- the catalogue ---------------------------------------------------------------------------


def list_schemas(cur):
    cur.execute(
        "SELECT schema_name FROM information_schema.schemata"
        f" WHERE schema_name NOT IN ({', '.join(['%s'] * len(SYSTEM_SCHEMAS))})"
        " ORDER BY schema_name = DATABASE() DESC, schema_name",
        SYSTEM_SCHEMAS,
    )
    return [r[0] for r in cur.fetchall()]


def table_counts(cur):
    """{schema: its number of tables and views} of the schemas that hold any."""
    cur.execute(
        "SELECT table_schema, COUNT(*) FROM information_schema.tables"
        " WHERE table_type IN ('BASE TABLE', 'VIEW', 'SYSTEM VERSIONED') GROUP BY table_schema"
    )
    return {schema: int(n) for schema, n in cur.fetchall()}


def _in_list(values):
    return ", ".join(["%s"] * len(values))


def _column(row) -> DbColumn:
    orders, equals = type_capabilities(row[3])
    return {
        "name": row[2],
        "type": row[3],
        "nullable": row[4] == "YES",
        "default": row[5],
        "primary_key": row[6] == "PRI",
        "orderable": orders,
        "comparable": equals,
    }


def _where(schemas, names, schema_column="table_schema"):
    """(condition, arguments) for the schemas and, unless None, the table names."""
    condition = f"{schema_column} IN ({_in_list(schemas)})"
    if names is not None:
        condition += f" AND table_name IN ({_in_list(names)})"
    return condition, (*schemas, *(names or ()))


def _json_columns(cur, schemas, names=None):
    """{(schema, table, column)} of MariaDB's JSON columns: text columns that a json_valid check
    guards (MySQL reports its own json type instead)."""
    if "mariadb" not in (cur.connection.get_server_info() or "").lower():
        return set()
    condition, args = _where(schemas, names, "constraint_schema")
    cur.execute(
        "SELECT constraint_schema, table_name, check_clause FROM information_schema.check_constraints"
        f" WHERE {condition} AND check_clause LIKE 'json_valid(%%'",
        args,
    )
    out = set()
    for schema, table, clause in cur.fetchall():
        match = re.fullmatch(r"json_valid\(`((?:[^`]|``)+)`\)", clause.strip())
        if match:
            out.add((schema, table, match.group(1).replace("``", "`")))
    return out


def columns_of(cur, schemas, names=None) -> ColumnsByTable:
    """{(schema, table): [column, ...]} for the tables and views of the schemas (of those names)."""
    schemas = list(schemas)
    names = None if names is None else list(names)
    if not schemas or names == []:
        return {}
    json_columns = _json_columns(cur, schemas, names)
    condition, args = _where(schemas, names)
    cur.execute(
        "SELECT table_schema, table_name, column_name, column_type, is_nullable, column_default, column_key"
        f" FROM information_schema.columns WHERE {condition} ORDER BY table_schema, table_name, ordinal_position",
        args,
    )
    out: ColumnsByTable = {}
    for row in cur.fetchall():
        column = _column(row)
        if (row[0], row[1], row[2]) in json_columns:
            column["type"] = "json"
        out.setdefault((row[0], row[1]), []).append(column)
    return out


def column_facts(cur, schema, table):
    """{"types", "nullable", "keys"} of one table: its column types, which columns take null,
    and the primary key's columns in key order."""
    columns = columns_of(cur, [schema], [table]).get((schema, table), [])
    cur.execute(
        "SELECT column_name FROM information_schema.key_column_usage WHERE table_schema = %s"
        " AND table_name = %s AND constraint_name = 'PRIMARY' ORDER BY ordinal_position",
        (schema, table),
    )
    return {
        "types": {c["name"]: c["type"] for c in columns},
        "nullable": {c["name"]: c["nullable"] for c in columns},
        "keys": [r[0] for r in cur.fetchall()],
        "orderable": {c["name"]: c["orderable"] for c in columns},
        "comparable": {c["name"]: c["comparable"] for c in columns},
    }


_TABLE_KINDS = {"BASE TABLE": "table", "VIEW": "view", "SYSTEM VIEW": "view", "SYSTEM VERSIONED": "table"}


def listing(cur, schemas, names=None, wide=False):
    """[(schema, name, kind, row estimate or None, reason it cannot be read or None, column names
    or None)]. `wide` asks for what a listing of thousands of tables carries: here names and
    kinds only, since the estimates and a view's state make the server open every table (2,000
    tables: 29 ms against 55, and their column names 70 ms more)."""
    schemas = list(schemas)
    names = None if names is None else list(names)
    if not schemas or names == []:
        return []
    condition, args = _where(schemas, names)
    facts = "NULL, NULL" if wide else "table_rows, table_comment"
    cur.execute(
        f"SELECT table_schema, table_name, table_type, {facts} FROM information_schema.tables"
        f" WHERE {condition} AND table_type IN ('BASE TABLE', 'VIEW', 'SYSTEM VERSIONED')"
        " ORDER BY table_schema, table_name",
        args,
    )
    out = []
    for schema, name, table_type, estimate, comment in cur.fetchall():
        kind = _TABLE_KINDS.get(table_type, "table")
        # A view the server cannot open says why in its comment; views have no estimate.
        reason = comment if kind == "view" and comment and comment != "VIEW" else None
        estimate = int(estimate) if kind == "table" and estimate is not None else None
        out.append((schema, name, kind, estimate, reason, None))
    return out


def locate(cur, names):
    """[(schema, table)] of the tables and views with these names in the user's schemas."""
    return [(s, t) for s, t, *_ in listing(cur, list_schemas(cur), names)]


def quote_table(cur, schema, table):
    return table_name(schema, table)


# ---- previews --------------------------------------------------------------------------------


def _type_names():
    names: dict = {}
    if pymysql is None:
        return names
    for name in dir(FIELD_TYPE):
        if name.isupper():
            names[getattr(FIELD_TYPE, name)] = name.lower()
    names.update(
        {
            FIELD_TYPE.NEWDECIMAL: "decimal",
            FIELD_TYPE.LONG: "int",
            FIELD_TYPE.LONGLONG: "bigint",
            FIELD_TYPE.TINY: "tinyint",
            FIELD_TYPE.SHORT: "smallint",
            FIELD_TYPE.INT24: "mediumint",
            FIELD_TYPE.VAR_STRING: "varchar",
            FIELD_TYPE.STRING: "char",
            FIELD_TYPE.BLOB: "blob",
        }
    )
    return names


_TYPE_NAMES = _type_names()


def value(v):
    """A driver value in the form the shared JSON conversion takes."""
    if isinstance(v, datetime.timedelta):
        # TIME columns come as durations; write them as the server does, hours may pass 24.
        total = int(v.total_seconds())
        sign, total = ("-", -total) if total < 0 else ("", total)
        text = f"{sign}{total // 3600:02d}:{total % 3600 // 60:02d}:{total % 60:02d}"
        return text + (f".{v.microseconds:06d}" if v.microseconds else "")
    if isinstance(v, (set, frozenset)):
        return ",".join(sorted(v))
    return v


def preview(cur, body, limit) -> tuple[list[QueryColumn], list]:
    """(columns, rows) of the user's query (without trailing semicolons), at most `limit` rows."""
    # The line break keeps a trailing "--" comment from swallowing the closing parenthesis.
    cur.execute(f"SELECT * FROM (\n{body}\n) AS corvane_preview LIMIT {int(limit)}")
    desc = cur.description or []
    rows = cur.fetchall() if desc else []
    cols: list[QueryColumn] = [{"name": d[0], "type": _TYPE_NAMES.get(d[1], "unknown")} for d in desc]
    return cols, [[value(v) for v in r] for r in rows]


# ---- kinds of column types -------------------------------------------------------------------

_KINDS = {
    "tinyint": "int16",
    "smallint": "int16",
    "mediumint": "int32",
    "int": "int32",
    "integer": "int32",
    "bigint": "int64",
    "decimal": "decimal",
    "numeric": "decimal",
    "dec": "decimal",
    "fixed": "decimal",
    "float": "float",
    "double": "float",
    "real": "float",
    "double precision": "float",
    "bool": "boolean",
    "boolean": "boolean",
    "json": "json",
    "year": "int16",
    "binary": "bytes",
    "varbinary": "bytes",
    "tinyblob": "bytes",
    "blob": "bytes",
    "mediumblob": "bytes",
    "longblob": "bytes",
}
# An unsigned type whose values no longer fit its signed kind moves up one.
_UNSIGNED_WIDER = {"int16": "int32", "int32": "int64", "int64": "decimal"}


def column_kind(type_text):
    """(kind, is_array) of a MySQL column type as information_schema's column_type writes it, for
    example "int(11) unsigned", "decimal(30,10)", "enum('a','b')" or "tinyint(1)". Enums and sets
    are text (a set as its comma-joined members); dates and times are text in ISO form."""
    t = (type_text or "").strip().lower()
    unsigned = " unsigned" in t
    base = re.split(r"[\s(]", t, maxsplit=1)[0] if t else ""
    if t.startswith("double precision"):
        base = "double precision"
    if base == "tinyint" and re.match(r"tinyint\(1\)", t):
        return "boolean", False
    if base == "bit":
        return ("boolean" if re.match(r"bit(\(1\))?$", t.split()[0]) else "bytes"), False
    kind = _KINDS.get(base, "string")
    if unsigned and kind in _UNSIGNED_WIDER and base not in ("tinyint",):
        kind = _UNSIGNED_WIDER[kind]
    return kind, False


# The server sorts and compares spatial values as their stored bytes: neither an order nor a
# filter means anything for them.
_SPATIAL = {
    "geometry",
    "point",
    "linestring",
    "polygon",
    "multipoint",
    "multilinestring",
    "multipolygon",
    "geometrycollection",
    "geomcollection",
}


def _base(type_text):
    t = (type_text or "").strip().lower()
    return re.split(r"[\s(]", t, maxsplit=1)[0] if t else ""


def type_capabilities(type_text):
    """(orders, compares for equality) of a column type as information_schema writes it."""
    allowed = _base(type_text) not in _SPATIAL
    return allowed, allowed


def read_as(type_text):
    """A spatial value is read as its WKT, the text every client reads (its bytes are the server's
    internal form); every other type as itself."""
    return "wkt" if _base(type_text) in _SPATIAL else None


# MySQL's time is a duration: it may be negative or past a day.
_FORMS = {"datetime": "local-date-time", "timestamp": "local-date-time", "date": "date", "time": "duration"}
_FORMS["uuid"] = "uuid"  # MariaDB's own type


def value_form(type_text):
    """The text form of a type's values, or None for plain text."""
    base = _base(type_text)
    return "wkt" if base in _SPATIAL else _FORMS.get(base)


def enum_labels(types):
    """{column: [labels]} of the enum columns among MySQL type texts ("enum('a','b')")."""
    out = {}
    for column, text in types.items():
        m = re.fullmatch(r"\s*enum\((.*)\)\s*", text or "", re.I | re.S)
        if m:
            out[column] = [v.replace("''", "'") for v in re.findall(r"'((?:[^']|'')*)'", m.group(1))]
    return out


_INT_BITS = {"tinyint": 8, "smallint": 16, "mediumint": 24, "int": 32, "integer": 32, "bigint": 64}


def int_bounds(type_text):
    """[lowest, highest] of an integer column type ("int(10) unsigned", "year"), or None."""
    t = (type_text or "").strip().lower()
    base = re.split(r"[\s(]", t, maxsplit=1)[0] if t else ""
    if base == "year":
        return [0, 2155]  # 0 and 1901 to 2155
    bits = _INT_BITS.get(base)
    if bits is None:
        return None
    if re.search(r"\bunsigned\b", t):
        return [0, 2**bits - 1]
    return [-(2 ** (bits - 1)), 2 ** (bits - 1) - 1]
