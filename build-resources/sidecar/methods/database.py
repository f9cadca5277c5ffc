"""Database methods: validate, connect, schemas, tables, columns, counts, query preview and
validation over the one open connection (domain/database.py, catalogue.py, query.py)."""

from typing import Any, TypedDict

from ..domain import catalogue, database, query
from ..domain.catalogue import DbTable, RowCountFacts
from ..domain.database import ConnectReply, SupportedReply, ValidateReply, invalid
from ..domain.query import ValidateQueryReply
from ..engines.shapes import DbColumn, QueryColumn
from ..params import is_int
from ..registry import method


class SchemasReply(TypedDict):
    schemas: list[str]
    # How many tables and views each schema holds, so a page can say where the tables are.
    table_counts: dict[str, int]


class TablesReply(TypedDict):
    tables: list[DbTable]


class ColumnsReply(TypedDict):
    schema: str
    table: str
    columns: list[DbColumn]


class RowCount(RowCountFacts):
    schema: str
    name: str


class RowCountsReply(TypedDict):
    counts: list[RowCount]


class ColumnCount(TypedDict):
    schema: str
    name: str
    columnCount: int


class ColumnCountsReply(TypedDict):
    counts: list[ColumnCount]


class PreviewQueryReply(TypedDict):
    columns: list[QueryColumn]
    rows: list[list[Any]]
    row_count: int


@method("db.list_supported")
def list_supported(params, ctx) -> SupportedReply:
    return database.supported()


@method("db.validate")
def validate(params, ctx) -> ValidateReply:
    return database.validate(params)


@method("db.connect")
def connect(params, ctx) -> ConnectReply:
    return database.connect(params.get("database_type"), params.get("connection_params"))


def _schemas_param(schemas):
    if schemas is None:
        return None
    if isinstance(schemas, str):
        return [schemas]
    if not isinstance(schemas, list) or not all(isinstance(s, str) for s in schemas):
        raise invalid("schemas", "schemas must be a list of schema names")
    return schemas


@method("db.schemas")
def schemas(params, ctx) -> SchemasReply:
    names, counts = database.run(lambda cur: (catalogue.list_schemas(cur), catalogue.table_counts(cur)))
    # How many tables and views each schema holds, so a page can say where the tables are.
    return {"schemas": names, "table_counts": {s: counts.get(s, 0) for s in names}}


@method("db.tables")
def tables(params, ctx) -> TablesReply:
    return {"tables": catalogue.tables(_schemas_param(params.get("schemas")))}


@method("db.columns")
def columns(params, ctx) -> ColumnsReply:
    table = params.text("table_name", nonempty=True, error=lambda _: invalid("table_name", "table_name is required"))
    schema = params.get("schema")
    if schema is not None and not isinstance(schema, str):
        raise invalid("schema", "schema must be text")
    schema = schema or database.default_schema()
    return {"schema": schema, "table": table, "columns": catalogue.columns(schema, table)}


def _pairs(params):
    value = params.get("pairs")
    if value is None:
        return []
    if not isinstance(value, list):
        raise invalid("pairs", "pairs must be a list of {schema, table}")
    out = []
    for p in value:
        if isinstance(p, dict) and isinstance(p.get("table"), str):
            schema = p.get("schema") if isinstance(p.get("schema"), str) and p.get("schema") else None
            out.append((schema or database.default_schema(), p["table"]))
    return out


def _row_count(schema, name, facts: RowCountFacts) -> RowCount:
    out: RowCount = {"schema": schema, "name": name, "rowCount": facts["rowCount"]}
    if "estimated" in facts:
        out["estimated"] = facts["estimated"]
    if "unreadable" in facts:
        out["unreadable"] = facts["unreadable"]
    return out


@method("db.row_counts")
def row_counts(params, ctx) -> RowCountsReply:
    rows = catalogue.row_counts(_pairs(params), params.get("no_cache") is True)
    return {"counts": [_row_count(s, t, count) for s, t, count in rows]}


@method("db.column_counts")
def column_counts(params, ctx) -> ColumnCountsReply:
    rows = catalogue.column_counts(_pairs(params), params.get("no_cache") is True)
    return {"counts": [{"schema": s, "name": t, "columnCount": n} for s, t, n in rows]}


@method("db.preview_query")
def preview_query(params, ctx) -> PreviewQueryReply:
    limit = params.get("limit")
    if limit is None:
        limit = 5
    if not is_int(limit) or limit < 0:
        raise invalid("limit", "limit must be a non-negative integer")
    cols, rows = query.preview(params.get("query"), limit)
    return {"columns": cols, "rows": rows, "row_count": len(rows)}


@method("db.validate_query")
def validate_query(params, ctx) -> ValidateQueryReply:
    return query.validate(params.get("query"))
