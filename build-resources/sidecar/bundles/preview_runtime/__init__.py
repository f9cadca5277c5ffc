"""What every preview server of a generated bundle shares: settings, one database connection per
worker (psycopg2 for PostgreSQL, PyMySQL for MySQL) and, for PostgreSQL's reads, as many on each
process's event loop (on_loop), rows as the API shows them, exact numbers, the access policy and
checks of input.

Reads api_config.json beside this file. Environment: PORT (0 picks a free port), HOST (one or more
addresses separated by commas, default 127.0.0.1), CORVANE_DB_ENGINE ("postgres", the default, or
"mysql"), CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME, CORVANE_DB_USER, CORVANE_DB_SSLMODE,
CORVANE_DB_PASSWORD (never written into the bundle), CORVANE_DB_ROLE (the database role every
connection switches to; the bundle's own db_role when unset), CORVANE_PREVIEW_WORKERS (default 16),
CORVANE_PREVIEW_PROCESSES (the most processes a server runs), CORVANE_PREVIEW_MIN_PROCESSES (kept
from the start, default 1), CORVANE_PREVIEW_SHRINK_S (idle seconds before an extra process ends,
default 30) and CORVANE_PREVIEW_JWT_SECRET (the HS256 secret that signs callers' tokens; without it every caller
is anonymous to the access rules).
"""

from .access import LEEWAY_S, MASK, REFUSED, authorize, caller, claims_of, has_rules, masked
from .db import DB, check_database, connect, connection, healthy, run, transact
from .queries import delete_row, get_json, get_row, insert_row, json_fields, list_json, list_rows, update_row
from .serving import MAX_BODY, Answer, Request, blocking, health_answer, json_answer, serve
from . import pg_async as on_loop
from .threaded import JsonHandler, serve_http
from .settings import (
    BACKLOG,
    CONFIG,
    EXIT_DATABASE_UNREACHABLE,
    HERE,
    MAX_LIMIT,
    PROCESSES,
    WORKERS,
    ApiError,
    endpoints,
    hosts,
    log,
)
from .values import (
    coerce,
    decimal_text,
    encode,
    json_row,
    key_values,
    no_nul,
    number_text,
    parse_json,
    plain,
    shape,
    shape_dict,
    whole,
    writable_values,
)

__all__ = [
    "Answer",
    "ApiError",
    "authorize",
    "BACKLOG",
    "blocking",
    "caller",
    "check_database",
    "claims_of",
    "coerce",
    "CONFIG",
    "connect",
    "connection",
    "DB",
    "decimal_text",
    "delete_row",
    "encode",
    "endpoints",
    "EXIT_DATABASE_UNREACHABLE",
    "get_json",
    "get_row",
    "has_rules",
    "health_answer",
    "healthy",
    "HERE",
    "hosts",
    "insert_row",
    "json_answer",
    "json_fields",
    "json_row",
    "JsonHandler",
    "key_values",
    "LEEWAY_S",
    "list_json",
    "list_rows",
    "log",
    "MASK",
    "masked",
    "MAX_BODY",
    "MAX_LIMIT",
    "no_nul",
    "on_loop",
    "number_text",
    "parse_json",
    "plain",
    "PROCESSES",
    "REFUSED",
    "Request",
    "run",
    "serve",
    "serve_http",
    "shape",
    "shape_dict",
    "transact",
    "update_row",
    "whole",
    "WORKERS",
    "writable_values",
]
