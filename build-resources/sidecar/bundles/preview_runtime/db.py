"""The database of a bundle, one engine class per database kind behind one asynchronous API.

`DB` is the engine of this bundle, picked once from CORVANE_DB_ENGINE ("postgres" by default) in
ENGINES. Every style's server reads and writes through it; e is an endpoint of api_config.json.

Rows are tuples of the served fields' values, in the order of e["served"]["fields"] (the order of
queries.served_columns(e)); a custom query's rows are its own columns, in its order. A value is
None for NULL, an int, a float, a bool or a str; exact decimals are the text of their digits
("12.50", "NaN", "Infinity"); dates and times are ISO text (Python's isoformat where a datetime
holds the value, else the database's own text: BC, infinities); JSON is its text; binary data is
bytes (or a memoryview); arrays are lists, nested for more dimensions, with None for a NULL element;
intervals, ranges and the rest are the database's text.

    await DB.rows(e, filters=None, sort=None, order="asc", limit=100, offset=0) -> list[tuple]
        filters: {column: value}, as queries.filter_values reads a list's query, each compared
        in its column's own type; sort: a column or None. Every page is a slice of one total order
        (the sort, then the key, or every orderable column shown where there is no key).
    await DB.row(e, key) -> tuple | None
        key: {column: value} of every key column, as values.key_values() makes it; {} names no row.
    await DB.rows_json(e, fields, filters=None, sort=None, order="asc", limit=100, offset=0)
        -> (count, bytes): the JSON array of the page's objects, as REST and GraphQL show them
        (masks, text overrides, 64-bit integers and decimals as text, bytes as base64);
        fields: [(output name, served field)], None for every served field under its name.
    await DB.row_json(e, fields, key) -> bytes | None: the JSON object of the row with the key.
    await DB.insert(e, values) -> tuple; await DB.update(e, key, values) -> tuple | None;
    await DB.delete(e, key) -> tuple | None
        values: {column: value} from values.writable_values(); the row as written (deleted), in
        one transaction; None when no row has the key.
    await DB.healthy() -> bool

Errors: every failure is an ApiError: 400 a value that does not fit, 409 a conflict, 503 the
database cannot be reached, 504 a statement past the bound (STATEMENT_TIMEOUT_S, waiting for a
lock or a connection included), 502 any other refusal of the database. The database's own text
goes to the log only.

Cancellation: cancelling the task that awaits a call (a client that went away, a deadline that
passed) stops its statement in the database (PostgreSQL's cancel, MySQL's KILL QUERY); the
connection serves the next call once the database has let go of it. The call's place is held
until then, so a process never holds more than CONNECTIONS connections.

Each process has CONNECTIONS connections, opened when calls come and kept. Calls of one table
never take the last free one: while any number of a table's calls wait on a lock, calls of other
tables still get a connection. PostgreSQL's are asynchronous connections watched by the event
loop, each statement prepared once per connection; MySQL's too, each answer read once it has come
(the driver connects on a thread), with one more connection that sends KILL QUERY.
"""

import sys
from typing import Callable

from preview_common import EXIT_DATABASE_UNREACHABLE

from .db_types import Engine
from .mysql import MySql
from .postgres import Postgres
from .settings import DB_ENGINE

# Each maker is held against Engine, so a method an engine lacks or misnames fails the type check.
ENGINES: dict[str, Callable[[], Engine]] = {"postgres": Postgres, "mysql": MySql}
DB: Engine = ENGINES[DB_ENGINE]()


def check_database():
    """Exits with EXIT_DATABASE_UNREACHABLE when the database cannot be reached at start; learns
    what the engine needs to know of the endpoints' columns once, before any process forks."""
    try:
        DB.start()
    except DB.errors as e:
        print(
            f"database unreachable: {type(e).__name__}: {str(e).strip().splitlines()[0] if str(e).strip() else ''}",
            flush=True,
        )
        sys.exit(EXIT_DATABASE_UNREACHABLE)
