"""PostgreSQL through psycopg2: connecting, the catalogue, counts, read-only previews.

The catalogue is read from pg_catalog, which every role may read: a table the account may not
select from is still listed with its columns. Identifiers reach SQL through psycopg2.sql.Identifier
and values as bound parameters. A user's query runs inside a read-only transaction with a time
limit, wrapped as a sub-select, and only after the server has parsed it as exactly one statement.
"""

import ctypes
import ctypes.util
import re

from ..errors import SidecarError
from .catalogue import default_port, system_schemas
from .shapes import ColumnsByTable, QueryColumn

try:
    import psycopg2
    import psycopg2.extensions
    from psycopg2 import sql
except ImportError:  # the stand-in still answers, with db.driver_missing
    psycopg2 = None

ID = "postgres"
DEFAULT_PORT = default_port(ID)
CONNECT_TIMEOUT_S = 10
STATEMENT_TIMEOUT_MS = 30000

Error = psycopg2.Error if psycopg2 else Exception


def available():
    return psycopg2 is not None


def quote_identifier(name):
    return '"' + str(name).replace('"', '""') + '"'


def table_name(schema, table):
    return f"{quote_identifier(schema)}.{quote_identifier(table)}"


# ---- connecting ------------------------------------------------------------------------------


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


def connect(cfg):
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


def close(conn):
    try:
        conn.close()
    except psycopg2.Error:
        pass


def is_open(conn):
    return conn is not None and not conn.closed


def link_lost(conn, e):
    return isinstance(e, (psycopg2.InterfaceError, psycopg2.OperationalError)) and (
        conn.closed != 0 or isinstance(e, psycopg2.InterfaceError)
    )


def rollback(conn):
    try:
        if not conn.closed:
            conn.rollback()
    except psycopg2.Error:
        pass


def begin(conn, cur, read_only):
    """Starts the transaction a call's work runs in; it is always rolled back afterwards."""
    if read_only:
        cur.execute("SET TRANSACTION READ ONLY")
    cur.execute("SET LOCAL statement_timeout = %s", (STATEMENT_TIMEOUT_MS,))


def error_text(e):
    return (getattr(e, "pgerror", None) or str(e)).strip()


def query_failed(e):
    details = {"message": error_text(e)}
    if getattr(e, "pgcode", None):
        details["sqlstate"] = e.pgcode
    return SidecarError("db.query_failed", details)


def default_schema(cfg):
    return "public"


# ---- the catalogue ---------------------------------------------------------------------------

_SCHEMAS_SQL = """
SELECT nspname FROM pg_namespace
WHERE nspname <> ALL(%s)
  AND nspname NOT LIKE 'pg\\_toast%%' AND nspname NOT LIKE 'pg\\_temp\\_%%'
ORDER BY nspname = 'public' DESC, nspname
"""

_KINDS = {"r": "table", "p": "table", "v": "view", "m": "materialized_view"}
_RELKINDS = "('r', 'p', 'v', 'm')"

# Filters: the schemas, then an optional list of names (null for every name). With the column
# names folded in, a listing of thousands of tables is one statement and one row per table.
_LISTING_SQL = f"""
SELECT n.nspname, c.relname, c.relkind, c.reltuples, c.relispopulated, {{names}}
FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = ANY(%s) AND c.relkind IN {_RELKINDS} AND (%s::text[] IS NULL OR c.relname = ANY(%s))
ORDER BY 1, 2
"""
_NAMES_SQL = """(SELECT array_agg(a.attname::text ORDER BY a.attnum) FROM pg_attribute a
                 WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped)"""

# The type as the server writes it ("text[]", "numeric"), as previews name it.
_COLUMNS_SQL = f"""
SELECT n.nspname, c.relname, a.attname, format_type(COALESCE(dom.base, a.atttypid), NULL), NOT a.attnotnull,
       CASE WHEN a.attgenerated = '' THEN pg_get_expr(d.adbin, d.adrelid) END,
       COALESCE(a.attnum = ANY(i.indkey::int2[]), false), a.atttypid
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary
-- A domain is named by its base type (a domain's over a domain's too), as a query's columns are.
LEFT JOIN LATERAL (
  WITH RECURSIVE d(oid, typtype) AS (
    SELECT t.typbasetype, b.typtype FROM pg_type t JOIN pg_type b ON b.oid = t.typbasetype
    WHERE t.oid = a.atttypid AND t.typtype = 'd'
    UNION ALL
    SELECT t.typbasetype, b.typtype FROM d JOIN pg_type t ON t.oid = d.oid JOIN pg_type b ON b.oid = t.typbasetype
    WHERE d.typtype = 'd'
  )
  SELECT oid AS base FROM d WHERE typtype <> 'd'
) dom ON true
WHERE n.nspname = ANY(%s) AND c.relkind IN {_RELKINDS} AND a.attnum > 0 AND NOT a.attisdropped
  AND (%s::text[] IS NULL OR c.relname = ANY(%s))
ORDER BY 1, 2, a.attnum
"""


def list_schemas(cur):
    cur.execute(_SCHEMAS_SQL, (list(system_schemas(ID)),))
    return [r[0] for r in cur.fetchall()]


def table_counts(cur):
    """{schema: its number of tables and views} of the schemas that hold any."""
    cur.execute(
        f"SELECT n.nspname, count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        f" WHERE c.relkind IN {_RELKINDS} GROUP BY 1"
    )
    return {schema: int(n) for schema, n in cur.fetchall()}


def listing(cur, schemas, names=None, wide=False):
    """[(schema, name, kind, row estimate or None, reason it cannot be read or None, column names
    or None)]. `wide` asks for what a listing of thousands of tables carries: here the names of
    the columns too, in the same statement."""
    names = None if names is None else list(names)
    cur.execute(_LISTING_SQL.format(names=_NAMES_SQL if wide else "NULL"), (list(schemas), names, names))
    out = []
    for schema, name, relkind, tuples, populated, columns in cur.fetchall():
        # -1: never analysed; a partitioned table keeps its rows in its partitions.
        estimate = int(tuples) if tuples is not None and tuples >= 0 and relkind in ("r", "m") else None
        reason = None if populated else "not populated"
        if wide and columns is None:
            columns = []
        out.append((schema, name, _KINDS[relkind], estimate, reason, columns))
    return out


def columns_of(cur, schemas, names=None) -> ColumnsByTable:
    """{(schema, table): [column, ...]} for the tables and views of the schemas (of those names);
    a column says whether its type orders ("orderable") and compares for equality ("comparable")."""
    names = None if names is None else list(names)
    cur.execute(_COLUMNS_SQL, (list(schemas), names, names))
    rows = cur.fetchall()
    allows = type_capabilities(cur, {r[7] for r in rows})
    out: ColumnsByTable = {}
    for schema, table, name, type_text, nullable, default, key, type_oid in rows:
        orders, equals = allows.get(type_oid, (False, False))
        out.setdefault((schema, table), []).append(
            {
                "name": name,
                "type": type_text,
                "nullable": nullable,
                "default": default,
                "primary_key": key,
                "orderable": orders,
                "comparable": equals,
            }
        )
    return out


# What the database itself can order and compare: a type has an order when a default btree operator
# class takes it (or a type it is binary-coercible to), and an equality when a btree or hash one
# does; a domain allows what its base type allows, an array and a composite what all their parts
# allow, enums and ranges both. ORDER BY, GROUP BY and DISTINCT follow the same rules.
_CAPABILITIES_SQL = """
WITH RECURSIVE parts(root, oid, depth) AS (
  SELECT t, t, 0 FROM unnest(%s::oid[]) t
  UNION ALL
  SELECT p.root, n.oid, p.depth + 1
  FROM parts p JOIN pg_type t ON t.oid = p.oid
  CROSS JOIN LATERAL (
    SELECT t.typbasetype WHERE t.typtype = 'd'
    UNION ALL
    SELECT t.typelem WHERE t.typtype = 'b' AND t.typcategory = 'A' AND t.typelem <> 0 AND t.typlen = -1
    UNION ALL
    SELECT a.atttypid FROM pg_attribute a
    WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
  ) n(oid)
  WHERE p.depth < 32
),
leaves AS (
  SELECT p.root, t.oid, t.typtype IN ('e', 'r', 'm') AS always FROM parts p JOIN pg_type t ON t.oid = p.oid
  WHERE t.typtype NOT IN ('d', 'c') AND NOT (t.typtype = 'b' AND t.typcategory = 'A' AND t.typelem <> 0 AND t.typlen = -1)
),
classes AS (
  SELECT l.oid, am.amname FROM (SELECT DISTINCT oid FROM leaves) l
  JOIN pg_opclass o ON o.opcdefault AND (o.opcintype = l.oid OR EXISTS (
    SELECT 1 FROM pg_cast c WHERE c.castsource = l.oid AND c.casttarget = o.opcintype
      AND c.castmethod = 'b' AND c.castcontext = 'i'))
  JOIN pg_am am ON am.oid = o.opcmethod AND am.amname IN ('btree', 'hash')
)
SELECT l.root,
       bool_and(l.always OR EXISTS (SELECT 1 FROM classes c WHERE c.oid = l.oid AND c.amname = 'btree')),
       bool_and(l.always OR EXISTS (SELECT 1 FROM classes c WHERE c.oid = l.oid))
FROM leaves l GROUP BY l.root
"""


def type_capabilities(cur, type_oids):
    """{type oid: (orders, compares for equality)}."""
    if not type_oids:
        return {}
    if cur.connection.server_version >= 110000:
        # The planner prices the catalogue walk high enough to compile it first: 80 ms of
        # compiling for 2 ms of work, on every listing. For this transaction only.
        cur.execute("SET LOCAL jit = off")
    cur.execute(_CAPABILITIES_SQL, (sorted(type_oids),))
    return {oid: (bool(orders), bool(equals)) for oid, orders, equals in cur.fetchall()}


def locate(cur, names):
    """[(schema, table)] of the tables and views with these names in the user's schemas."""
    return [(s, t) for s, t, *_ in listing(cur, list_schemas(cur), names)]


def quote_table(cur, schema, table):
    return sql.SQL("{}.{}").format(sql.Identifier(schema), sql.Identifier(table)).as_string(cur.connection)


# A domain's kind is its base type's (a domain over a domain included), also as an array's element;
# enums bring their labels.
_FACTS_SQL = """
SELECT a.attname, format_type(b.oid, b.typmod) || CASE WHEN b.of_array THEN '[]' ELSE '' END, NOT a.attnotnull,
       array_position(i.indkey::int2[], a.attnum), a.attndims, a.atttypid,
       (SELECT array_agg(e.enumlabel::text ORDER BY e.enumsortorder) FROM pg_enum e
        WHERE e.enumtypid = CASE WHEN bt.typcategory = 'A' THEN bt.typelem ELSE b.oid END)
FROM pg_attribute a
LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary
CROSS JOIN LATERAL (
  WITH RECURSIVE d(oid, typmod, depth, of_array) AS (
    SELECT CASE WHEN at.of_array THEN at.typelem ELSE a.atttypid END, a.atttypmod, 0, at.of_array
    FROM (SELECT typelem, typtype = 'b' AND typcategory = 'A' AS of_array FROM pg_type WHERE oid = a.atttypid) at
    UNION ALL
    SELECT t.typbasetype, t.typtypmod, d.depth + 1, d.of_array FROM d JOIN pg_type t ON t.oid = d.oid
    WHERE t.typtype = 'd'
  )
  SELECT oid, typmod, of_array FROM d ORDER BY depth DESC LIMIT 1
) b
JOIN pg_type bt ON bt.oid = b.oid
WHERE a.attrelid = to_regclass(format('%%I.%%I', %s, %s)) AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum
"""


def column_facts(cur, schema, table):
    """{"types": {column: type text}, "nullable": {column: bool}, "keys": [key columns in key order],
    "enums": {column: [labels]}, "dims": {array column: declared dimensions}, "orderable" and
    "comparable": {column: bool}}."""
    cur.execute(_FACTS_SQL, (schema, table))
    rows = cur.fetchall()
    allows = type_capabilities(cur, {r[5] for r in rows})
    return {
        "types": {r[0]: r[1] for r in rows},
        "nullable": {r[0]: bool(r[2]) for r in rows},
        "keys": [r[0] for r in sorted((r for r in rows if r[3] is not None), key=lambda r: r[3])],
        "enums": {r[0]: list(r[6]) for r in rows if r[6]},
        "dims": {r[0]: r[4] for r in rows if r[4] > 1},
        "orderable": {r[0]: allows.get(r[5], (False, False))[0] for r in rows},
        "comparable": {r[0]: allows.get(r[5], (False, False))[1] for r in rows},
    }


# ---- previews --------------------------------------------------------------------------------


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


# (type, array type) of the interval and the built-in ranges.
_AS_WRITTEN = ((1186, 1187), (3904, 3905), (3906, 3907), (3908, 3909), (3910, 3911), (3912, 3913), (3926, 3927))


def preview(cur, body, limit) -> tuple[list[QueryColumn], list]:
    """(columns, rows) of the user's query (without trailing semicolons), at most `limit` rows."""
    # The line break keeps a trailing "--" comment from swallowing the closing parenthesis.
    # Executed without bound arguments, so a "%" in the user's text stays literal.
    statement = sql.SQL("SELECT * FROM (\n{}\n) AS corvane_preview LIMIT {}").format(
        sql.SQL(body), sql.Literal(int(limit))
    )
    text = statement.as_string(cur.connection)
    _require_one_statement(cur.connection, text)
    # Intervals and ranges as the database writes them, as the preview servers answer them: the
    # driver's timedelta counts a month as 30 days, and both print as Python.
    for oid, array_oid in _AS_WRITTEN:
        one = psycopg2.extensions.new_type((oid,), f"AS_WRITTEN_{oid}", lambda v, c: v)
        psycopg2.extensions.register_type(one, cur)
        psycopg2.extensions.register_type(psycopg2.extensions.new_array_type((array_oid,), f"{oid}[]", one), cur)
    cur.execute(text)
    desc = cur.description or []
    rows = cur.fetchall() if desc else []
    names = {}
    if desc:
        cur.execute(
            "SELECT oid, format_type(oid, NULL) FROM pg_type WHERE oid = ANY(%s)", ([d.type_code for d in desc],)
        )
        names = dict(cur.fetchall())
    return [{"name": d.name, "type": names.get(d.type_code, "unknown")} for d in desc], rows


def value(v):
    """A driver value in the form the shared JSON conversion takes: psycopg2's are already."""
    return v


# ---- kinds of column types -------------------------------------------------------------------

_POSTGRES_KINDS = {
    "smallint": "int16",
    "int2": "int16",
    "integer": "int32",
    "int": "int32",
    "int4": "int32",
    "serial": "int32",
    "bigint": "int64",
    "int8": "int64",
    "bigserial": "int64",
    "oid": "int64",
    "numeric": "decimal",
    "decimal": "decimal",
    "real": "float",
    "float4": "float",
    "double precision": "float",
    "float8": "float",
    "boolean": "boolean",
    "bool": "boolean",
    "json": "json",
    "jsonb": "json",
    "bytea": "bytes",
    # An amount, read as numeric (see read_as): its text is the server's locale's.
    "money": "decimal",
}


def column_kind(type_text):
    """(kind, is_array) of a PostgreSQL type as format_type or information_schema writes it."""
    t = (type_text or "").strip().lower()
    array = t.endswith("[]") or t == "array"
    t = re.sub(r"\[\]$", "", t)
    t = re.sub(r"\(.*\)", "", t).strip()
    if t.startswith("_"):  # udt names of arrays
        array, t = True, t[1:]
    return _POSTGRES_KINDS.get(t, "string"), array


def read_as(type_text):
    """The type a column is read as where its own text is not its value: money is written in the
    server's locale ("-$1,234.56", "-1.234,56 €"), its amount as numeric ("-1234.56")."""
    kind, array = column_kind(type_text)
    t = re.sub(r"(\[\])+$", "", (type_text or "").strip().lower())
    if t == "money":
        return "numeric[]" if array else "numeric"
    return None


_FORMS = {
    "timestamp with time zone": "date-time",
    "timestamptz": "date-time",
    "timestamp without time zone": "local-date-time",
    "timestamp": "local-date-time",
    "date": "date",
    "time without time zone": "time",
    "time": "time",
    "time with time zone": "time-offset",
    "timetz": "time-offset",
    "interval": "interval",
    "uuid": "uuid",
}
_GEOMETRIC = ("point", "line", "lseg", "box", "path", "polygon", "circle")


def value_form(type_text):
    """The text form of a type's values (an array's elements'), or None for plain text."""
    t = re.sub(r"(\[\])+$", "", (type_text or "").strip().lower())
    t = re.sub(r"\s+", " ", re.sub(r"\(.*?\)", "", t)).strip()
    if t.startswith("interval"):
        return "interval"  # with its fields: interval day to second
    return "geometric" if t in _GEOMETRIC else _FORMS.get(t)


def enum_labels(types):
    """Enum labels come with the column facts (pg_enum), never in a type's text."""
    return {}


_INT_BITS = {"smallint": 16, "int2": 16, "smallserial": 16, "integer": 32, "int": 32, "int4": 32, "serial": 32}
_INT_BITS.update({"bigint": 64, "int8": 64, "bigserial": 64})


def int_bounds(type_text):
    """[lowest, highest] of an integer type (an array's elements too), or None."""
    t = re.sub(r"(\[\])+$", "", (type_text or "").strip().lower())
    if t == "oid":
        return [0, 2**32 - 1]
    bits = _INT_BITS.get(t)
    return [-(2 ** (bits - 1)), 2 ** (bits - 1) - 1] if bits else None
