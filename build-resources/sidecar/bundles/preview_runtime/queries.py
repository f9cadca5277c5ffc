"""The statements of an endpoint's reads and writes, composed once per shape; the engine quotes
names and casts to text, and runs them. Arguments are "%s" placeholders in the driver's style."""

import threading

from . import db


def q(name):
    """A quoted name for a statement with arguments, where a "%" must be doubled."""
    return db.DB.quote(name).replace("%", "%%")


def table(e):
    return f"{q(e['schema'])}.{q(e['table'])}"


def served_columns(e):
    """The columns of the served fields, in their order: the order of every row's values."""
    return [f["column"] for f in e["served"]["fields"]]


def read(e, column):
    """The SQL of a column's value as the API reads it: the column, or the column read as the type
    generation chose where its own text is not its value (PostgreSQL's money as numeric)."""
    target = (e.get("read_as") or {}).get(column)
    return db.DB.cast(q(column), target) if target else q(column)


def _selection(e):
    return ", ".join(f"{read(e, c)} AS {q(c)}" if c in (e.get("read_as") or {}) else q(c) for c in served_columns(e))


_statements: dict = {}
_statements_lock = threading.Lock()
# Callers choose the shapes (filters, GraphQL selections and aliases): the cache is bounded.
_MAX_STATEMENTS = 1024


def statement(key, build):
    """The SQL text of a statement shape, composed once."""
    text = _statements.get(key)
    if text is None:
        text = build()
        with _statements_lock:
            if len(_statements) >= _MAX_STATEMENTS:
                _statements.clear()
            _statements[key] = text
    return text


def list_statement(e, filters, sort, order, selection=None):
    """SELECT of a page: filters compare the column's text, then the order, LIMIT and OFFSET."""
    where = " AND ".join(f"{db.DB.as_text(read(e, column))} = %s" for column in filters)
    if sort:
        ordering = f" ORDER BY {q(sort)} {'DESC' if order == 'desc' else 'ASC'}"
    elif e["key_columns"]:
        ordering = " ORDER BY " + ", ".join(map(q, e["key_columns"]))
    else:
        ordering = ""
    selection = selection or _selection(e)
    return f"SELECT {selection} FROM {table(e)}{' WHERE ' + where if where else ''}{ordering} LIMIT %s OFFSET %s"


def list_args(filters, limit, offset):
    return list(filters.values()) + [int(limit), int(offset)]


def rows_read(e, filters=None, sort=None, order="asc", limit=100, offset=0):
    """(statement, args) of a page of rows; args None for a custom query, whose text is run as it is."""
    filters = filters or {}
    if e.get("custom_query"):
        body = e["custom_query"].strip().rstrip(";")
        # Without bound arguments, so a "%" in the query stays literal (nor a doubled one in a name).
        casts = e.get("read_as") or {}
        shown = ", ".join(read(e, c).replace("%%", "%") + " AS " + db.DB.quote(c) for c in e["columns"])
        return f"SELECT {shown if casts else '*'} FROM (\n{body}\n) AS q LIMIT {int(limit)} OFFSET {int(offset)}", None
    key = ("list", e["path"], tuple(filters), sort, order)
    return statement(key, lambda: list_statement(e, filters, sort, order)), list_args(filters, limit, offset)


def key_match(e):
    return " AND ".join(f"{q(c)} = %s" for c in e["key_columns"])


def key_args(e, key):
    return [key[c] for c in e["key_columns"]]


def select_by_key(e, selection=None):
    return f"SELECT {selection or _selection(e)} FROM {table(e)} WHERE {key_match(e)}"


def row_read(e, key):
    """(statement, args) of the row with the key; key must not be empty."""
    return statement(("get", e["path"]), lambda: select_by_key(e)), key_args(e, key)


# ---- writes ----------------------------------------------------------------------------------


def insert(e, values, returning):
    text = f"INSERT INTO {table(e)} ({', '.join(map(q, values))}) VALUES ({', '.join(['%s'] * len(values))})"
    return (f"{text} RETURNING {_selection(e)}" if returning else text), list(values.values())


def update(e, key, values, returning):
    sets = ", ".join(f"{q(c)} = %s" for c in values)
    text = f"UPDATE {table(e)} SET {sets} WHERE {key_match(e)}"
    return (f"{text} RETURNING {_selection(e)}" if returning else text), list(values.values()) + key_args(e, key)


def delete(e, key, returning):
    text = f"DELETE FROM {table(e)} WHERE {key_match(e)}"
    return (f"{text} RETURNING {_selection(e)}" if returning else text), key_args(e, key)


def lock_by_key(e, key):
    """The row with the key, locked for the write that follows in the same transaction."""
    return f"{select_by_key(e)} FOR UPDATE", key_args(e, key)


def by_generated_key(e):
    """The row whose single key column the database just generated (MySQL's LAST_INSERT_ID)."""
    return f"SELECT {_selection(e)} FROM {table(e)} WHERE {q(e['key_columns'][0])} = LAST_INSERT_ID()"
