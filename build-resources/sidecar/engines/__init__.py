"""The database engines the stand-in drives, one module each behind the Engine interface, and the
catalogue of every engine the page offers (config/engines.json, which the page reads too).

Nothing outside this package asks which engine it talks to: it asks the engine module.
"""

from typing import Any, Optional, Protocol

from . import catalogue as _catalogue, mysql, postgres
from .shapes import ColumnsByTable, QueryColumn


class Engine(Protocol):
    ID: str
    DEFAULT_PORT: int
    Error: type[Exception]

    def available(self) -> bool:
        ...

    # connecting and transactions
    def connect(self, cfg: dict) -> tuple:
        ...

    def close(self, conn: Any) -> None:
        ...

    def is_open(self, conn: Any) -> bool:
        ...

    def link_lost(self, conn: Any, e: BaseException) -> bool:
        ...

    def rollback(self, conn: Any) -> None:
        ...

    def begin(self, conn: Any, cur: Any, read_only: bool) -> None:
        ...

    def error_text(self, e: BaseException) -> str:
        ...

    def query_failed(self, e: BaseException) -> Exception:
        ...

    # the catalogue
    def default_schema(self, cfg: Optional[dict]) -> str:
        ...

    def list_schemas(self, cur: Any) -> list:
        ...

    def table_counts(self, cur: Any) -> dict:
        ...

    def listing(self, cur: Any, schemas: Any, names: Any = None, wide: bool = False) -> list:
        ...

    # A column of columns_of, and the facts of column_facts, say what its type allows as the
    # database decides it: "orderable" (a list may be sorted on it) and "comparable" (it compares
    # for equality: a list may be filtered on it).
    def columns_of(self, cur: Any, schemas: Any, names: Any = None) -> ColumnsByTable:
        ...

    def column_facts(self, cur: Any, schema: str, table: str) -> dict:
        ...

    def locate(self, cur: Any, names: Any) -> list:
        ...

    # SQL text and values
    def quote_identifier(self, name: str) -> str:
        ...

    def table_name(self, schema: str, table: str) -> str:
        ...

    def quote_table(self, cur: Any, schema: str, table: str) -> str:
        ...

    def preview(self, cur: Any, body: str, limit: int) -> tuple[list[QueryColumn], list]:
        ...

    def value(self, v: Any) -> Any:
        ...

    # column kinds: the JSON form of a type's values
    def column_kind(self, type_text: str) -> tuple:
        ...

    def read_as(self, type_text: str) -> Optional[str]:
        """The type a column is read as (a cast in its reads) where its own text is not its value."""

    def enum_labels(self, types: dict) -> dict:
        ...

    def value_form(self, type_text: str) -> Optional[str]:
        """The text form of a text-kind type's values where it is more than plain text ("date",
        "date-time", "local-date-time", "time", "time-offset", "duration", "interval", "uuid",
        "wkt", "geometric"), for the documents and the servers' filters."""

    def int_bounds(self, type_text: str) -> Optional[list]:
        ...


# The engines with a driver module here; a new engine is a module added to this list.
_DRIVEN: tuple[Engine, ...] = (postgres, mysql)
# By every id and alias the page or a stored record may use.
MODULES: dict[str, Engine] = {
    name: m for m in _DRIVEN for name, engine_id in _catalogue.ids_by_name().items() if engine_id == m.ID
}
DEFAULT: Engine = postgres


# The widest integers a JSON number carries in every client: 32 bits, signed or unsigned.
_JSON_WHOLE = (-(2**31), 2**32 - 1)


def digits_as_text(engine: Engine, type_text: str) -> bool:
    """Whether JSON carries a type's values as the text of their digits: exact decimals, and
    integers that may pass 32 bits (a JavaScript client reads a JSON number as a double)."""
    kind, _ = engine.column_kind(type_text)
    if kind == "decimal":
        return True
    if kind != "int64":
        return False
    bounds = engine.int_bounds(type_text)
    return not (bounds and bounds[0] >= _JSON_WHOLE[0] and bounds[1] <= _JSON_WHOLE[1])


def catalogue() -> list:
    """The rows of config/engines.json: every engine the page offers."""
    return _catalogue.ENTRIES


def module(engine_id: Optional[str]) -> Optional[Engine]:
    """The engine module of an id or alias, or None for an engine without one."""
    return MODULES.get(engine_id or "")


def engine_id(name: Optional[str]) -> Optional[str]:
    """The catalogue's id of an engine id or alias; another name as it is."""
    return _catalogue.ids_by_name().get(name or "", name)
