"""The shapes of what the engines read of a database's catalogue, as the page is answered with them."""

from typing import TypedDict


class DbColumn(TypedDict):
    name: str
    type: str
    nullable: bool
    # The default's expression as the database writes it.
    default: str | None
    primary_key: bool
    # Whether its type has an order (a list may be sorted on it).
    orderable: bool
    # Whether its type compares for equality (a list may be filtered on it).
    comparable: bool


class QueryColumn(TypedDict):
    """A column of a query's preview: its name and its type's name as the database writes it."""

    name: str
    type: str


# {(schema, table): its columns in their order}
ColumnsByTable = dict[tuple[str, str], list[DbColumn]]
