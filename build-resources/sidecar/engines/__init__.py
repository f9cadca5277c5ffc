"""The database engines the stand-in drives, one module each behind the Engine interface, and the
catalogue of every engine the page offers (config/engines.json, which the page reads too).

Nothing outside this package asks which engine it talks to: it asks the engine module.
"""

from typing import Any, Optional, Protocol

from . import catalogue as _catalogue, mysql, postgres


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

    def listing(self, cur: Any, schemas: Any, names: Any = None, wide: bool = False) -> list:
        ...

    def columns_of(self, cur: Any, schemas: Any, names: Any = None) -> dict:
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

    def preview(self, cur: Any, body: str, limit: int) -> tuple:
        ...

    def value(self, v: Any) -> Any:
        ...

    # column kinds
    def column_kind(self, type_text: str) -> tuple:
        ...

    def enum_labels(self, types: dict) -> dict:
        ...

    def int_bounds(self, type_text: str) -> Optional[list]:
        ...


# The engines with a driver module here; a new engine is a module added to this list.
_DRIVEN: tuple[Engine, ...] = (postgres, mysql)
# By every id and alias the page or a stored record may use.
MODULES: dict[str, Engine] = {
    name: m for m in _DRIVEN for name, engine_id in _catalogue.ids_by_name().items() if engine_id == m.ID
}
DEFAULT: Engine = postgres


def catalogue() -> list:
    """The rows of config/engines.json: every engine the page offers."""
    return _catalogue.ENTRIES


def module(engine_id: Optional[str]) -> Optional[Engine]:
    """The engine module of an id or alias, or None for an engine without one."""
    return MODULES.get(engine_id or "")


def engine_id(name: Optional[str]) -> Optional[str]:
    """The catalogue's id of an engine id or alias; another name as it is."""
    return _catalogue.ids_by_name().get(name or "", name)
