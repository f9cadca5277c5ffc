"""What every preview server of a generated bundle shares: settings, the database behind one
asynchronous API per engine (db.py: `DB`, PostgreSQL on each process's event loop, MySQL on threads),
rows as the API shows them, exact numbers, the access policy and checks of input.

Reads api_config.json beside this file. Environment: PORT (0 picks a free port), HOST (one or more
addresses separated by commas, default 127.0.0.1), CORVANE_DB_ENGINE ("postgres", the default, or
"mysql"), CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME, CORVANE_DB_USER, CORVANE_DB_SSLMODE,
CORVANE_DB_PASSWORD (never written into the bundle), CORVANE_DB_ROLE (the database role every
connection switches to; the bundle's own db_role when unset), CORVANE_PREVIEW_WORKERS (default 16:
the database connections of a server, shared out over its processes, each of which keeps one more),
CORVANE_PREVIEW_STATEMENT_TIMEOUT_S (default 30: the longest a statement may run, waits for a lock
or a connection included, before its call is answered with a timeout and the statement stopped),
CORVANE_PREVIEW_MAX_ROWS (default 10000: the most rows one GraphQL request may ask for, its fields'
limits summed), CORVANE_PREVIEW_PROCESSES (the most processes a server runs),
CORVANE_PREVIEW_MIN_PROCESSES (kept from the start, default 1), CORVANE_PREVIEW_SHRINK_S (idle
seconds before an extra process ends, default 30) and CORVANE_PREVIEW_JWT_SECRET (the HS256 secret
that signs callers' tokens; without it every caller is anonymous to the access rules).
"""

from .access import LEEWAY_S, MASK, REFUSED, authorize, caller, claims_of, has_rules, masked
from .db import DB, check_database
from .queries import filter_values
from .serving import MAX_BODY, Answer, Request, blocking, health_answer, json_answer, serve
from .settings import (
    BACKLOG,
    CONFIG,
    CONNECTIONS,
    EXIT_DATABASE_UNREACHABLE,
    HERE,
    MAX_LIMIT,
    MAX_ROWS,
    PROCESSES,
    STATEMENT_TIMEOUT_S,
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
    json_value,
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
    "CONNECTIONS",
    "DB",
    "decimal_text",
    "encode",
    "endpoints",
    "filter_values",
    "EXIT_DATABASE_UNREACHABLE",
    "has_rules",
    "health_answer",
    "HERE",
    "hosts",
    "json_answer",
    "json_row",
    "json_value",
    "key_values",
    "LEEWAY_S",
    "log",
    "MASK",
    "masked",
    "MAX_BODY",
    "MAX_LIMIT",
    "MAX_ROWS",
    "no_nul",
    "number_text",
    "parse_json",
    "plain",
    "PROCESSES",
    "REFUSED",
    "Request",
    "serve",
    "shape",
    "shape_dict",
    "STATEMENT_TIMEOUT_S",
    "whole",
    "WORKERS",
    "writable_values",
]
