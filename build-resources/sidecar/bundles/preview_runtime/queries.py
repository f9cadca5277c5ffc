"""The statements of an endpoint's reads and writes, composed once per shape. Each engine holds a
Statements of its own dialect: how it quotes names, casts, reads a column as text, and marks an
argument in its driver's style."""

import threading
from typing import Any, Callable

from .db_types import Dialect, Endpoint, Filters, Key, Values


def served_columns(e: Endpoint) -> list[str]:
    """The columns of the served fields, in their order: the order of every row's values."""
    return [f["column"] for f in e["served"]["fields"]]


def list_args(filters: dict[str, str], limit: int, offset: int) -> list:
    return list(filters.values()) + [int(limit), int(offset)]


def key_args(e: Endpoint, key: Key) -> list:
    return [key[c] for c in e["key_columns"]]


# Callers choose the shapes (filters, GraphQL selections and aliases): the cache is bounded.
_MAX_STATEMENTS = 1024


class Statements:
    def __init__(self, dialect: Dialect):
        self.dialect = dialect
        if dialect.paramstyle == "format":
            # "%" starts an argument: a literal one in a name is doubled.
            self.mark, self._literal = "%s", lambda text: text.replace("%", "%%")
        elif dialect.paramstyle == "qmark":
            self.mark, self._literal = "?", lambda text: text
        else:
            raise ValueError(f"no statements for the parameter style {dialect.paramstyle}")
        self._statements: dict[Any, str] = {}
        self._lock = threading.Lock()

    def q(self, name: str) -> str:
        """A quoted name for a statement with arguments."""
        return self._literal(self.dialect.quote(name))

    def table(self, e: Endpoint) -> str:
        return f"{self.q(e['schema'])}.{self.q(e['table'])}"

    def read(self, e: Endpoint, column: str) -> str:
        """The SQL of a column's value as the API reads it: the column, or the column read as the type
        generation chose where its own text is not its value (PostgreSQL's money as numeric)."""
        target = (e.get("read_as") or {}).get(column)
        return self.dialect.cast(self.q(column), target) if target else self.q(column)

    def selection(self, e: Endpoint) -> str:
        read_as = e.get("read_as") or {}
        return ", ".join(f"{self.read(e, c)} AS {self.q(c)}" if c in read_as else self.q(c) for c in served_columns(e))

    def statement(self, key, build: Callable[[], str]) -> str:
        """The SQL text of a statement shape, composed once."""
        text = self._statements.get(key)
        if text is None:
            text = build()
            with self._lock:
                if len(self._statements) >= _MAX_STATEMENTS:
                    self._statements.clear()
                self._statements[key] = text
        return text

    def list_statement(self, e: Endpoint, filters, sort: str | None, order: str, selection: str | None = None) -> str:
        """SELECT of a page: filters compare the column's text, then the order, LIMIT and OFFSET."""
        where = " AND ".join(f"{self.dialect.as_text(self.read(e, column))} = {self.mark}" for column in filters)
        if sort:
            ordering = f" ORDER BY {self.q(sort)} {'DESC' if order == 'desc' else 'ASC'}"
        elif e["key_columns"]:
            ordering = " ORDER BY " + ", ".join(map(self.q, e["key_columns"]))
        else:
            ordering = ""
        selection = selection or self.selection(e)
        return (
            f"SELECT {selection} FROM {self.table(e)}{' WHERE ' + where if where else ''}{ordering}"
            f" LIMIT {self.mark} OFFSET {self.mark}"
        )

    def rows_read(
        self,
        e: Endpoint,
        filters: Filters = None,
        sort: str | None = None,
        order: str = "asc",
        limit: int = 100,
        offset: int = 0,
    ) -> tuple[str, list | None]:
        """(statement, args) of a page of rows; args None for a custom query, whose text is run as it is."""
        filters = filters or {}
        if e.get("custom_query"):
            body = e["custom_query"].strip().rstrip(";")
            # Without bound arguments, so the query's text and names stay as written.
            casts = e.get("read_as") or {}
            quote, cast = self.dialect.quote, self.dialect.cast
            shown = ", ".join(
                (cast(quote(c), casts[c]) if c in casts else quote(c)) + " AS " + quote(c) for c in e["columns"]
            )
            return (
                f"SELECT {shown if casts else '*'} FROM (\n{body}\n) AS q LIMIT {int(limit)} OFFSET {int(offset)}",
                None,
            )
        key = ("list", e["path"], tuple(filters), sort, order)
        return self.statement(key, lambda: self.list_statement(e, filters, sort, order)), list_args(
            filters, limit, offset
        )

    def key_match(self, e: Endpoint) -> str:
        return " AND ".join(f"{self.q(c)} = {self.mark}" for c in e["key_columns"])

    def select_by_key(self, e: Endpoint, selection: str | None = None) -> str:
        return f"SELECT {selection or self.selection(e)} FROM {self.table(e)} WHERE {self.key_match(e)}"

    def row_read(self, e: Endpoint, key: Key) -> tuple[str, list]:
        """(statement, args) of the row with the key; key must not be empty."""
        return self.statement(("get", e["path"]), lambda: self.select_by_key(e)), key_args(e, key)

    # ---- writes ------------------------------------------------------------------------------

    def _returning(self, text: str, e: Endpoint, returning: bool) -> str:
        return f"{text} RETURNING {self.selection(e)}" if returning else text

    def insert(self, e: Endpoint, values: Values, returning: bool) -> tuple[str, list]:
        columns, marks = ", ".join(map(self.q, values)), ", ".join([self.mark] * len(values))
        text = f"INSERT INTO {self.table(e)} ({columns}) VALUES ({marks})"
        return self._returning(text, e, returning), list(values.values())

    def update(self, e: Endpoint, key: Key, values: Values, returning: bool) -> tuple[str, list]:
        sets = ", ".join(f"{self.q(c)} = {self.mark}" for c in values)
        text = f"UPDATE {self.table(e)} SET {sets} WHERE {self.key_match(e)}"
        return self._returning(text, e, returning), list(values.values()) + key_args(e, key)

    def delete(self, e: Endpoint, key: Key, returning: bool) -> tuple[str, list]:
        text = f"DELETE FROM {self.table(e)} WHERE {self.key_match(e)}"
        return self._returning(text, e, returning), key_args(e, key)

    def lock_by_key(self, e: Endpoint, key: Key) -> tuple[str, list]:
        """The row with the key, locked for the write that follows in the same transaction."""
        return f"{self.select_by_key(e)} FOR UPDATE", key_args(e, key)
