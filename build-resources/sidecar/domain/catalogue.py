"""The catalogue of the open connection: schemas, tables, columns and counts.

For PostgreSQL, identifiers reach SQL through psycopg2.sql.Identifier and values as bound
parameters; MySQL's catalogue is read by engines/mysql.py.
"""

from ..engines import mysql
from ..errors import SidecarError
from . import database
from .database import LARGE_TABLE_ROWS, psycopg2, run

if psycopg2 is not None:
    from psycopg2 import sql


def _mysql():
    return database.current_engine() == "mysql"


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
    if _mysql():
        return mysql.list_schemas(cur)
    cur.execute(_SCHEMAS_SQL)
    return [r[0] for r in cur.fetchall()]


def columns_of(cur, schemas, table=None):
    """{(schema, table): [column, ...]} for the base tables and views of the schemas."""
    if _mysql():
        return mysql.columns_of(cur, schemas, table)
    cur.execute(_COLUMNS_SQL, (list(schemas), table, table) * 2)
    out = {}
    for row in cur.fetchall():
        out.setdefault((row[0], row[1]), []).append(_column(row))
    return out


def _count_rows(cur, schema, table):
    cur.execute(sql.SQL("SELECT count(*) FROM {}.{}").format(sql.Identifier(schema), sql.Identifier(table)))
    return cur.fetchone()[0]


_TABLE_KINDS = {"BASE TABLE": "table", "VIEW": "view", "MATERIALIZED VIEW": "materialized_view"}


def tables(wanted):
    """The tables and views of the schemas `wanted` (all of them for None), with columns and row counts."""

    def work(cur):
        chosen = wanted if wanted is not None else list_schemas(cur)
        if _mysql():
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
            out.append(
                {
                    "name": name,
                    "schema": schema,
                    "type": _TABLE_KINDS.get(table_type, "table"),
                    "columns": cols.get((schema, name), []),
                    "rowCount": rows,
                }
            )
        return out

    return run(work)


def columns(schema, table):
    cols = run(lambda cur: columns_of(cur, [schema], table)).get((schema, table))
    if cols is None:
        raise SidecarError(
            "db.query_failed", {"message": f"table {schema}.{table} not found", "schema": schema, "table": table}
        )
    return cols


def _counts(pairs, fresh, kind, compute):
    """[(schema, table, count)] of the pairs, kept per connection unless `fresh`."""

    def work(cur):
        cache = database.counts_cache()
        out = []
        for schema, table in pairs:
            key = (kind, schema, table)
            if fresh or key not in cache:
                cur.execute("SAVEPOINT count_one")
                try:
                    cache[key] = compute(cur, schema, table)
                    cur.execute("RELEASE SAVEPOINT count_one")
                except (*_DRIVER_ERRORS, _NoSuchTable):
                    # A table that is gone or unreadable shows as no count.
                    cur.execute("ROLLBACK TO SAVEPOINT count_one")
                    cache.pop(key, None)
                    continue
            out.append((schema, table, cache[key]))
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


_DRIVER_ERRORS = tuple(
    e for e in (psycopg2.Error if psycopg2 else None, mysql.Error if mysql.available() else None) if e is not None
)


def _rows_by_engine(cur, schema, table):
    return (mysql.count_rows if _mysql() else _count_rows)(cur, schema, table)


def row_counts(pairs, fresh):
    return _counts(pairs, fresh, "rows", _rows_by_engine)


def column_counts(pairs, fresh):
    return _counts(pairs, fresh, "columns", _count_columns)
