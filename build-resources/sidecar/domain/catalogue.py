"""The catalogue of the open connection: schemas, tables, columns and counts, whatever its engine.

Every answer takes a fixed number of statements, however many tables the schemas hold: the
listing, for a short one the columns' facts, and exact row counts batched into one statement
per COUNT_BATCH tables. A table that cannot be counted (no privilege, a materialized view never
populated, a view whose definition no longer holds) keeps its place and its columns and says why.
"""

from typing import Literal, NotRequired, TypedDict

from ..engines.shapes import DbColumn
from ..errors import SidecarError
from . import database
from .database import run

# Above this the server's estimate stands in for a count: counting would stall the answer.
LARGE_TABLE_ROWS = 1_000_000
# A listing of more tables and views than this gives what the server reads cheaply (estimates and
# column names where it has them); the page asks for exact counts of the rows it shows and the
# columns of those it picks.
EXACT_LISTING_MAX = 200
COUNT_BATCH = 200
_REASON_CHARS = 200


class RowCountFacts(TypedDict):
    rowCount: int | None
    # The server's estimate stands in for a count.
    estimated: NotRequired[bool]
    # Why the rows could not be counted.
    unreadable: NotRequired[str]


class DbTable(TypedDict):
    name: str
    schema: str
    type: Literal["table", "view", "materialized_view"]
    # A long listing carries the columns' names only (or none): the page asks for the columns of a
    # table it picks.
    columns: list[DbColumn] | list[str]
    rowCount: int | None
    rowCountEstimated: NotRequired[bool]
    # Why the rows could not be counted.
    unreadable: NotRequired[str]


class _Unreadable(str):
    """Why a count failed: the server's message, first line."""


def _reason(text):
    line = (text or "").strip().splitlines()[0] if (text or "").strip() else "unreadable"
    return _Unreadable(line[:_REASON_CHARS])


def list_schemas(cur):
    return database.engine_module().list_schemas(cur)


def table_counts(cur):
    return database.engine_module().table_counts(cur)


def columns_of(cur, schemas, names=None):
    """{(schema, table): [column, ...]} for the tables and views of the schemas (of those names)."""
    return database.engine_module().columns_of(cur, schemas, names)


def _count_batch(cur, engine, pairs, out):
    """Counts `pairs` in one statement; when it fails, halves it until the failing tables are
    alone, so k unreadable tables cost about 2k*log2(n) statements more, not one per table."""
    text = " UNION ALL ".join(
        f"SELECT {i}, COUNT(*) FROM {engine.quote_table(cur, s, t)}" for i, (s, t) in enumerate(pairs)
    )
    cur.execute("SAVEPOINT corvane_count")
    try:
        cur.execute(text)
        rows = cur.fetchall()
    except engine.Error as e:
        cur.execute("ROLLBACK TO SAVEPOINT corvane_count")
        if len(pairs) == 1:
            out[pairs[0]] = _reason(engine.error_text(e))
            return
        half = len(pairs) // 2
        _count_batch(cur, engine, pairs[:half], out)
        _count_batch(cur, engine, pairs[half:], out)
        return
    cur.execute("RELEASE SAVEPOINT corvane_count")
    for i, n in rows:
        out[pairs[int(i)]] = int(n)


def _count_exact(cur, engine, pairs, batch=COUNT_BATCH):
    """{(schema, table): row count or _Unreadable}."""
    out: dict = {}
    for start in range(0, len(pairs), batch):
        _count_batch(cur, engine, pairs[start : start + batch], out)
    return out


def _row_count(listed_reason, estimate, counted) -> RowCountFacts:
    """The count members of one answer: rowCount, and estimated or unreadable when they apply."""
    if listed_reason is not None:
        return {"rowCount": None, "unreadable": _reason(listed_reason)}
    if isinstance(counted, _Unreadable):
        return {"rowCount": None, "unreadable": str(counted)}
    if counted is not None:
        return {"rowCount": counted}
    if estimate is not None:
        return {"rowCount": estimate, "estimated": True}
    return {"rowCount": None}


def tables(wanted) -> list[DbTable]:
    """The tables and views of the schemas `wanted` (all of them for None), with their columns
    and row counts: for a short listing every column's facts and exact counts, for a long one
    what the engine reads cheaply (engines' listing(wide=True))."""

    def work(cur):
        engine = database.engine_module()
        chosen = list(wanted) if wanted is not None else engine.list_schemas(cur)
        if not chosen:
            return []
        listed = engine.listing(cur, chosen, wide=True)
        exact = len(listed) <= EXACT_LISTING_MAX
        if exact:
            listed = engine.listing(cur, chosen)
            cols = engine.columns_of(cur, chosen)
        else:
            # The page reads a table's columns when it is chosen.
            cols = {(s, n): names for s, n, *_, names in listed if names is not None}
        countable = [
            (s, n)
            for s, n, _, estimate, reason, _ in listed
            if exact and reason is None and (estimate is None or estimate < LARGE_TABLE_ROWS)
        ]
        counted = _count_exact(cur, engine, countable)
        cache = database.counts_cache()
        out = []
        for schema, name, kind, estimate, reason, _ in listed:
            count = _row_count(reason, estimate, counted.get((schema, name)))
            if (schema, name) in counted:
                cache[("rows", schema, name)] = count
            entry: DbTable = {
                "name": name,
                "schema": schema,
                "type": kind,
                "columns": cols.get((schema, name), []),
                "rowCount": count["rowCount"],
            }
            if "estimated" in count:
                entry["rowCountEstimated"] = True
            if "unreadable" in count:
                entry["unreadable"] = count["unreadable"]
            out.append(entry)
        return out

    return run(work)


def columns(schema, table) -> list[DbColumn]:
    cols = run(lambda cur: columns_of(cur, [schema], [table])).get((schema, table))
    if cols is None:
        raise SidecarError(
            "db.query_failed", {"message": f"table {schema}.{table} not found", "schema": schema, "table": table}
        )
    return cols


def _unique(pairs):
    return list(dict.fromkeys(pairs))


def row_counts(pairs, fresh) -> list[tuple[str, str, RowCountFacts]]:
    """[(schema, table, {rowCount, estimated?, unreadable?})] of the pairs that exist, kept per
    connection unless `fresh`. Large tables get the server's estimate unless `fresh` asks."""

    def work(cur):
        engine = database.engine_module()
        cache = database.counts_cache()
        todo = [p for p in _unique(pairs) if fresh or ("rows", *p) not in cache]
        if todo:
            listed = {
                (s, n): (estimate, reason)
                for s, n, _, estimate, reason, _ in engine.listing(cur, {s for s, _ in todo}, {t for _, t in todo})
            }
            readable = [p for p in todo if p in listed and listed[p][1] is None]
            large = {p for p in readable if listed[p][0] is not None and listed[p][0] >= LARGE_TABLE_ROWS}
            counted = _count_exact(cur, engine, [p for p in readable if p not in large])
            if fresh:
                # One statement each: a count that runs into the time limit costs only itself.
                counted.update(_count_exact(cur, engine, [p for p in readable if p in large], batch=1))
            for p in todo:
                if p in listed:
                    cache[("rows", *p)] = _row_count(listed[p][1], listed[p][0], counted.get(p))
                else:
                    cache.pop(("rows", *p), None)
        return [(s, t, cache[("rows", s, t)]) for s, t in pairs if ("rows", s, t) in cache]

    return run(work)


def column_counts(pairs, fresh) -> list[tuple[str, str, int]]:
    """[(schema, table, column count)] of the pairs that exist, kept per connection unless `fresh`."""

    def work(cur):
        cache = database.counts_cache()
        todo = [p for p in _unique(pairs) if fresh or ("columns", *p) not in cache]
        if todo:
            cols = columns_of(cur, {s for s, _ in todo}, {t for _, t in todo})
            for p in todo:
                if p in cols:
                    cache[("columns", *p)] = len(cols[p])
                else:
                    cache.pop(("columns", *p), None)
        return [(s, t, cache[("columns", s, t)]) for s, t in pairs if ("columns", s, t) in cache]

    return run(work)
