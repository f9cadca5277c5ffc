"""The statements of an endpoint's reads and writes, composed once per shape."""

import itertools
import threading

from .access import MASK, masked
from .db import DB, run, transact, tuples


def _q(name):
    """A quoted name for a statement with arguments, where a "%" must be doubled."""
    return DB.quote(name).replace("%", "%%")


def _table(e):
    return f"{_q(e['schema'])}.{_q(e['table'])}"


def _selection(e):
    return ", ".join(map(DB.quote, e["columns"]))


_statements = {}
_statements_lock = threading.Lock()


# Callers choose the shapes (filters, GraphQL selections and aliases): the cache is bounded.
_MAX_STATEMENTS = 1024


def _statement(key, build):
    """The SQL text of a statement shape, composed once."""
    text = _statements.get(key)
    if text is None:
        text = build()
        with _statements_lock:
            if len(_statements) >= _MAX_STATEMENTS:
                _statements.clear()
            _statements[key] = text
    return text


def decoded(e, rows):
    return DB.decoded(e, rows) if rows else rows


def list_rows_read(e, filters=None, sort=None, order="asc", limit=100, offset=0):
    """(statement, args) of list_rows; args None for a custom query."""
    filters = filters or {}
    if e.get("custom_query"):
        body = e["custom_query"].strip().rstrip(";")
        # Without bound arguments, so a "%" in the query stays literal.
        return f"SELECT * FROM (\n{body}\n) AS q LIMIT {int(limit)} OFFSET {int(offset)}", None
    key = ("list", e["path"], tuple(filters), sort, order)
    return _statement(key, lambda: _list_statement(e, filters, sort, order)), list(filters.values()) + [limit, offset]


def list_rows(e, filters=None, sort=None, order="asc", limit=100, offset=0):
    """filters: {column: text}; sort: a column. Rows as the database gives them."""
    return decoded(e, run(*list_rows_read(e, filters, sort, order, limit, offset)))


def _list_statement(e, filters, sort, order):
    where = " AND ".join(f"{DB.as_text(_q(column))} = %s" for column in filters)
    if sort:
        ordering = f" ORDER BY {_q(sort)} {'DESC' if order == 'desc' else 'ASC'}"
    elif e["key_columns"]:
        ordering = " ORDER BY " + ", ".join(map(DB.quote, e["key_columns"]))
    else:
        ordering = ""
    return f"SELECT {_selection(e)} FROM {_table(e)}{' WHERE ' + where if where else ''}{ordering} LIMIT %s OFFSET %s"


def _key_match(e, key):
    return " AND ".join(f"{_q(c)} = %s" for c in e["key_columns"]), [key[c] for c in e["key_columns"]]


def _select_by_key(e):
    return _statement(
        ("get", e["path"]),
        lambda: f"SELECT {_selection(e)} FROM {_table(e)} WHERE "
        + " AND ".join(f"{_q(c)} = %s" for c in e["key_columns"]),
    )


def get_row_read(e, key):
    """(statement, args) of get_row; key must not be empty."""
    return _select_by_key(e), [key[c] for c in e["key_columns"]]


def get_row(e, key):
    """key: {column: typed value} for every key column."""
    if not key:
        return None  # a key no row can have
    rows = run(*get_row_read(e, key))
    return decoded(e, rows)[0] if rows else None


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
            rows = query(f"SELECT {_selection(e)} FROM {_table(e)} WHERE {_q(keys[0])} = LAST_INSERT_ID()", [])
        else:
            rows = [dict(values)]
        return rows

    rows = decoded(e, transact(work, write=True))
    return rows[0] if rows else dict(values)


def update_row(e, key, values):
    if not key:
        return None
    match, args = _key_match(e, key)
    sets = ", ".join(f"{_q(c)} = %s" for c in values)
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

    rows = decoded(e, transact(work, write=True))
    return rows[0] if rows else None


def delete_row(e, key):
    if not key:
        return None
    match, args = _key_match(e, key)
    if DB.returning:
        rows = run(f"DELETE FROM {_table(e)} WHERE {match} RETURNING {_selection(e)}", args, write=True)
        return rows[0] if rows else None

    def work(query):
        rows = query(f"{_select_by_key(e)} FOR UPDATE", args)
        if rows:
            query(f"DELETE FROM {_table(e)} WHERE {match}", args)
        return rows

    rows = decoded(e, transact(work, write=True))
    return rows[0] if rows else None


# ---- rows as JSON text, built by the database ------------------------------------------------

MASK_SQL = "'" + MASK.replace("'", "''") + "'"
_NAME_BYTES = 63  # longer output names would be cut short by PostgreSQL


def _json_value(e, f):
    """The expression whose JSON form is the field's API value: 64-bit integers and decimals as text."""
    column = f["column"]
    if column in masked(e):
        return MASK_SQL
    q = _q(column)
    if (e.get("type_overrides") or {}).get(column) == "string":
        return f"to_json({q}) #>> '{{}}'"
    if f["kind"] in ("int64", "decimal"):
        return f"{q}::text[]" if f["array"] else f"{q}::text"
    if f["kind"] == "bytes":
        return None if f["array"] else f"translate(encode({q}, 'base64'), E'\\n', '')"
    return q


_served_json = {}


def json_fields(e, fields=None):
    """[(output name, expression)] of the fields (all served ones by default), or None when the
    database cannot write them."""
    if fields is None:
        path = e["path"]
        if path not in _served_json:
            _served_json[path] = _json_fields(e, [(f["name"], f) for f in e["served"]["fields"]])
        return _served_json[path]
    return _json_fields(e, fields)


def _json_fields(e, fields):
    if not DB.builds_json or e.get("custom_query"):
        return None
    out = []
    for name, f in fields:
        expression = _json_value(e, f)
        if expression is None or len(name.encode("utf-8")) > _NAME_BYTES:
            return None
        out.append((name, expression))
    return out


def _objects(shown):
    return ", ".join(f"{expression} AS {_q(name)}" for name, expression in shown)


def pg_rows():
    """The tuple reader's module when this server writes the JSON of the rows itself (only a database
    that builds JSON rows gets here, and of those PostgreSQL's rows are read so)."""
    global _rows_module
    if _rows_module is None:
        from . import pg_rows

        _rows_module = pg_rows if pg_rows.encode is not None else False
    return _rows_module


_rows_module = None
# Shapes whose column types the encoder cannot write as the database would: the database writes them.
_database_writes = set()


class TupleRead(tuple):
    """(shape key, statement, args, output names) of a read whose rows this server writes as JSON."""


def _tuple_read(key, rows_statement, args, names):
    """The read of the rows as tuples, or None when the database must write their JSON (types
    without a plain JSON form, or no encoder)."""
    pg = pg_rows()
    if not pg or key in _database_writes:
        return None
    return TupleRead((key, _statement(key, rows_statement), args, names))


def objects_json(read, oids, rows):
    """(count, JSON text of the rows' objects), or None when their types have no plain JSON form
    (the shape is then left to the database); types of the database's own must be known."""
    pg = pg_rows()
    if not pg.plain_json(oids):
        _database_writes.add(read[0])
        return None
    objects = list(map(dict, map(zip, itertools.repeat(read[3]), rows)))
    try:
        return len(rows), pg.encode(objects)
    except ValueError:  # NaN or an infinity in a float
        return len(rows), pg.encode(pg.finite(objects))


def _objects_json(read):
    if read is None:
        return None
    pg = pg_rows()
    oids, rows = tuples(read[1], read[2], pg.CASTERS)
    pg.plain_json(oids, run)
    return objects_json(read, oids, rows)


def list_read(e, shown, filters=None, sort=None, order="asc", limit=100, offset=0):
    """The tuple read of a page (see list_json), or None."""
    filters = filters or {}
    args = list(filters.values()) + [limit, offset]

    def page():
        # The page is cut first, so the values are converted for its rows only, not for every row sorted.
        return f"SELECT {_objects(shown)} FROM ({_list_statement(e, filters, sort, order)}) p"

    key = ("list_tuples", e["path"], tuple(shown), tuple(filters), sort, order)
    return _tuple_read(key, page, args, [name for name, _ in shown])


def list_json(e, shown, filters=None, sort=None, order="asc", limit=100, offset=0):
    """(count, JSON text of the rows' array) of a page; shown from json_fields()."""
    found = _objects_json(list_read(e, shown, filters, sort, order, limit, offset))
    if found is not None:
        return found
    filters = filters or {}
    args = list(filters.values()) + [limit, offset]

    def build():
        page = f"SELECT {_objects(shown)} FROM ({_list_statement(e, filters, sort, order)}) p"
        return f"SELECT count(*) AS n, '[' || coalesce(string_agg(row_to_json(r)::text, ','), '') || ']' AS j FROM ({page}) r"

    row = run(_statement(("list_json", e["path"], tuple(shown), tuple(filters), sort, order), build), args)[0]
    return row["n"], row["j"]


def _by_key(e, shown):
    return _select_by_key(e).replace(f"SELECT {_selection(e)} ", f"SELECT {_objects(shown)} ", 1)


def get_read(e, shown, key):
    """The tuple read of the row with the key (see get_json), or None; key must not be empty."""
    args = [key[c] for c in e["key_columns"]]
    key = ("get_tuples", e["path"], tuple(shown))
    return _tuple_read(key, lambda: _by_key(e, shown), args, [name for name, _ in shown])


def one_object(found):
    """The JSON text of the one row of objects_json's answer, or None when there is none."""
    return found[1][1:-1] if found[0] else None


def get_json(e, shown, key):
    """JSON text of the row with the key, or None when there is none."""
    if not key:
        return None
    found = _objects_json(get_read(e, shown, key))
    if found is not None:
        return one_object(found)
    rows = run(
        _statement(
            ("get_json", e["path"], tuple(shown)),
            lambda: f"SELECT row_to_json(r)::text AS j FROM ({_by_key(e, shown)}) r",
        ),
        [key[c] for c in e["key_columns"]],
    )
    return rows[0]["j"] if rows else None
