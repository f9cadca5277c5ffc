"""The statements of an endpoint's reads and writes, composed once per shape, and the values of a
list's filters. Each engine holds a Statements of its own dialect: how it quotes names, casts,
compares a column with an argument in the column's own type, and marks an argument in its
driver's style."""

import datetime
import decimal
import json
import re
import threading
from typing import Any, Callable

from .db_types import Dialect, Endpoint, Filters, Key, Values
from .settings import ApiError
from .values import JsonText, OutOfRange, coerce, encode


def served_columns(e: Endpoint) -> list[str]:
    """The columns of the served fields, in their order: the order of every row's values."""
    return [f["column"] for f in e["served"]["fields"]]


def list_args(filters: dict[str, Any], limit: int, offset: int) -> list:
    return list(filters.values()) + [int(limit), int(offset)]


def key_args(e: Endpoint, key: Key) -> list:
    return [key[c] for c in e["key_columns"]]


# ---- filters: a value in the form the API serves the column's values ---------------------------

_DATE = r"\d{4}-\d{2}-\d{2}"
_TIME = r"\d{2}:\d{2}:\d{2}(\.\d{1,6})?"
_OFFSET = r"(Z|[+-]\d{2}:\d{2}(:\d{2})?)"
# The database's own text where no Python value holds one (PostgreSQL's BC dates, years past
# 9999, infinities): the database reads those itself.
_BEYOND = re.compile(
    rf"-?infinity|\d{{4}}-\d{{2}}-\d{{2}}([T ]{_TIME}{_OFFSET}?)? BC|\d{{5,}}-\d{{2}}-\d{{2}}([T ]{_TIME}{_OFFSET}?)?( BC)?"
)
# form: (pattern, Python's reader of the form or None, the words a refusal names it by)
_FORMS: dict[str, tuple[re.Pattern, Callable[[str], Any] | None, str]] = {
    "date": (re.compile(_DATE), datetime.date.fromisoformat, "a date (ISO 8601, 2024-01-02)"),
    "date-time": (
        re.compile(f"{_DATE}[T ]{_TIME}{_OFFSET}"),
        datetime.datetime.fromisoformat,
        "a date and time with its offset (ISO 8601, 2024-01-02T03:04:05+00:00)",
    ),
    "local-date-time": (
        re.compile(f"{_DATE}[T ]{_TIME}"),
        datetime.datetime.fromisoformat,
        "a date and time without an offset (ISO 8601, 2024-01-02T03:04:05)",
    ),
    "time": (re.compile(_TIME), datetime.time.fromisoformat, "a time of day without an offset (03:04:05)"),
    "time-offset": (
        re.compile(f"{_TIME}{_OFFSET}"),
        datetime.time.fromisoformat,
        "a time of day with its offset (03:04:05+02:00)",
    ),
    "duration": (
        re.compile(r"-?\d{1,3}:[0-5]\d:[0-5]\d(\.\d{1,6})?"),
        None,
        "hours, minutes and seconds (-838:59:59 to 838:59:59)",
    ),
    "uuid": (
        re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"),
        None,
        "a UUID (a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11)",
    ),
}
_KIND_WORDS = {
    "int16": "a whole number",
    "int32": "a whole number",
    "int64": "a whole number",
    "decimal": "a number",
    "float": "a number",
    "boolean": "true or false",
    "bytes": "base64 text",
}


def _bad_filter(name: str, words: str) -> ApiError:
    return ApiError(400, "bad_filter", f"filter {name} must be {words}")


def _text_value(f: dict, labels: list | None, text: str) -> str:
    form = f.get("form")
    if labels is not None:
        if text not in labels:
            raise _bad_filter(f["name"], "one of " + ", ".join(labels))
        return text
    if form not in _FORMS:
        return text  # plain text, or a type the database reads from its own text
    pattern, reader, words = _FORMS[form]
    if not pattern.fullmatch(text):
        if form in ("date", "date-time", "local-date-time") and _BEYOND.fullmatch(text):
            return text
        raise _bad_filter(f["name"], words)
    if reader is not None:
        try:
            reader(text)
        except ValueError:
            raise _bad_filter(f["name"], words) from None
    return text


def _one_value(f: dict, labels: list | None, value: Any) -> Any:
    """A value (an array's element) of a filter: text of a text field, else its kind's value."""
    kind = f["kind"]
    if kind == "json":
        return JsonText(encode(value))
    if kind == "string" or labels is not None:
        if not isinstance(value, str):
            raise _bad_filter(f["name"], "text")
        return _text_value(f, labels, value)
    try:
        return coerce(f["name"], kind, value, True, False, True)
    except OutOfRange:
        raise ApiError(400, "bad_filter", f"filter {f['name']} is out of range for its column") from None
    except ApiError:
        raise _bad_filter(f["name"], _KIND_WORDS.get(kind, "text")) from None


_ARRAY_WORDS = "a JSON array, as the column's values are served ([1,2])"


def _array_value(f: dict, labels: list | None, value: Any) -> Any:
    if not isinstance(value, list):
        raise _bad_filter(f["name"], _ARRAY_WORDS)
    # The elements of a multidimensional array are the arrays of its next dimension.
    return [
        None if v is None else _array_value(f, labels, v) if isinstance(v, list) else _one_value(f, labels, v)
        for v in value
    ]


def filter_value(e: Endpoint, f: dict, text: str) -> Any:
    """A filter's value for the served field f, read from the text in the form the API serves the
    field's values; a 400 naming the field and that form when it is not."""
    labels = (e.get("enums") or {}).get(f["column"])
    if f["array"] or f["kind"] == "json":
        try:
            value = json.loads(text, parse_float=decimal.Decimal)
        except ValueError:
            raise _bad_filter(f["name"], _ARRAY_WORDS if f["array"] else "JSON text") from None
        return _array_value(f, labels, value) if f["array"] else JsonText(encode(value))
    return _one_value(f, labels, text)


def filter_values(e: Endpoint, texts: dict[str, str]) -> dict[str, Any]:
    """{column: value} of a list's filters given as {column: text}."""
    fields = {f["column"]: f for f in e["served"]["fields"]}
    return {column: filter_value(e, fields[column], text) for column, text in texts.items()}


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

    def order_by(self, e: Endpoint, sort: str | None, order: str) -> str:
        """ORDER BY of a total order, so pages cut anywhere hold each row once: the sort, then the
        key (without one, every orderable column shown), all in the sort's direction."""
        direction = " DESC" if order == "desc" else ""
        hidden = e.get("masked") or ()
        tail = e["key_columns"] or [c for c in served_columns(e) if c in e.get("orderable", ()) and c not in hidden]
        columns = ([sort] if sort else []) + [c for c in tail if c != sort]
        return " ORDER BY " + ", ".join(f"{self.q(c)}{direction}" for c in columns) if columns else ""

    def list_statement(self, e: Endpoint, filters, sort: str | None, order: str, selection: str | None = None) -> str:
        """SELECT of a page: filters compare in each column's own type, then the order, LIMIT and OFFSET."""
        where = " AND ".join(self.dialect.compare(self.read(e, column), self.mark, e, column) for column in filters)
        selection = selection or self.selection(e)
        return (
            f"SELECT {selection} FROM {self.table(e)}{' WHERE ' + where if where else ''}{self.order_by(e, sort, order)}"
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
        columns = ", ".join(map(self.q, values))
        marks = ", ".join(self.dialect.value_mark(self.mark, e, c) for c in values)
        text = f"INSERT INTO {self.table(e)} ({columns}) VALUES ({marks})"
        return self._returning(text, e, returning), list(values.values())

    def update(self, e: Endpoint, key: Key, values: Values, returning: bool) -> tuple[str, list]:
        sets = ", ".join(f"{self.q(c)} = {self.dialect.value_mark(self.mark, e, c)}" for c in values)
        text = f"UPDATE {self.table(e)} SET {sets} WHERE {self.key_match(e)}"
        return self._returning(text, e, returning), list(values.values()) + key_args(e, key)

    def delete(self, e: Endpoint, key: Key, returning: bool) -> tuple[str, list]:
        text = f"DELETE FROM {self.table(e)} WHERE {self.key_match(e)}"
        return self._returning(text, e, returning), key_args(e, key)

    def lock_by_key(self, e: Endpoint, key: Key) -> tuple[str, list]:
        """The row with the key, locked for the write that follows in the same transaction."""
        return f"{self.select_by_key(e)} FOR UPDATE", key_args(e, key)
