"""The shapes the database API of db.py takes and gives, for the engines and their callers."""

from typing import Any, Optional, Protocol

Endpoint = dict[str, Any]  # an endpoint of api_config.json
Row = tuple  # the served fields' values, in their order
Key = dict[str, Any]  # {column: value} of every key column; {} names no row
Values = dict[str, Any]  # {column: value} of a write
Filters = Optional[dict[str, Any]]  # {column: value}, as queries.filter_values reads them
Fields = Optional[list[tuple[str, dict[str, Any]]]]  # [(output name, served field)], None for all


class Dialect(Protocol):
    """How an engine writes SQL: what its statements (queries.Statements) are composed with."""

    # The driver's argument marks: "format" (%s, a literal % doubled) or "qmark" (?).
    paramstyle: str

    def quote(self, name: str) -> str:
        ...

    def cast(self, column_sql: str, target: str) -> str:
        ...

    def compare(self, column_sql: str, mark: str, e: Endpoint, column: str) -> str:
        """The condition that the column equals the argument at mark, compared in the column's own
        type (so an index of the column serves it)."""
        ...

    def value_mark(self, mark: str, e: Endpoint, column: str) -> str:
        """The SQL of a written value at mark: the mark, or the column's type read from its text."""
        ...


class Engine(Dialect, Protocol):
    """What every engine class offers the servers (see db.py for the semantics)."""

    async def rows(
        self,
        e: Endpoint,
        filters: Filters = None,
        sort: str | None = None,
        order: str = "asc",
        limit: int = 100,
        offset: int = 0,
    ) -> list[Row]:
        ...

    async def row(self, e: Endpoint, key: Key) -> Row | None:
        ...

    async def rows_json(
        self,
        e: Endpoint,
        fields: Fields,
        filters: Filters = None,
        sort: str | None = None,
        order: str = "asc",
        limit: int = 100,
        offset: int = 0,
    ) -> tuple[int, bytes]:
        ...

    async def row_json(self, e: Endpoint, fields: Fields, key: Key) -> bytes | None:
        ...

    async def insert(self, e: Endpoint, values: Values) -> Row:
        ...

    async def update(self, e: Endpoint, key: Key, values: Values) -> Row | None:
        ...

    async def delete(self, e: Endpoint, key: Key) -> Row | None:
        ...

    async def healthy(self) -> bool:
        ...

    def writes_json(self, e: Endpoint, fields: Fields = None) -> bool:
        ...

    def columns(self, e: Endpoint) -> list[str]:
        ...

    def array_items(self, text: str) -> list:
        """The items of an array the driver left as its text."""
        ...

    # What the start of a server asks of an engine.
    errors: type[Exception] | tuple[type[Exception], ...]

    def start(self) -> None:
        """Reaches the database once and learns what the engine needs of the endpoints' columns."""
        ...

    def connect(self) -> Any:
        """A connection of the driver's own, outside the engine's pool."""
        ...
