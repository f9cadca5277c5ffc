"""What every preview server of a generated bundle shares: settings, the database behind one
asynchronous API per engine (db.py: `DB`, PostgreSQL and MySQL on each process's event loop), rows
as the API shows them, exact numbers, the access policy and checks of input; every server starts
by entry.py.

Reads api_config.json beside this file. Environment: PORT (0, the default, picks a free port),
HOST (one or more addresses separated by commas, default 127.0.0.1), CORVANE_DB_ENGINE
("postgres", the default, or "mysql"), CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME,
CORVANE_DB_USER, CORVANE_DB_SSLMODE, CORVANE_DB_PASSWORD (never written into the bundle),
CORVANE_DB_ROLE (the database role every connection switches to; the bundle's own db_role when
unset), CORVANE_PREVIEW_JWT_SECRET (the HS256 secret that signs callers' tokens; without it every
caller is anonymous to the access rules), and these numbers, each refused outside its bounds:
  CORVANE_PREVIEW_WORKERS              16      1-1024   the database connections of a server, shared
                                                        out over its processes (each keeps one more)
  CORVANE_PREVIEW_PROCESSES            min(8, processors)  1-1024, at most WORKERS: the most
                                                        processes a server runs
  CORVANE_PREVIEW_MIN_PROCESSES        1       1-1024   kept from the start (at most PROCESSES)
  CORVANE_PREVIEW_SHRINK_S             30      0.001-86400   idle seconds before an extra one ends
  CORVANE_PREVIEW_STATEMENT_TIMEOUT_S  30      0.001-2147483.647   the longest a statement may run,
                                                        waits for a lock or a connection included,
                                                        before its call is answered with a timeout
  CORVANE_PREVIEW_MAX_ROWS             10000   1-1e9    the most rows one GraphQL request may ask
                                                        for, its fields' limits summed
  CORVANE_PREVIEW_IDLE_S               5       0.001-86400   an HTTP connection without a request
  CORVANE_PREVIEW_HEADER_S             10      0.001-86400   a request's headers, from its first byte
  CORVANE_PREVIEW_BODY_S               30      0.001-86400   a request's body, from its headers
  CORVANE_PREVIEW_MAX_CALLS_PER_PEER   256     1-1e6    gRPC calls of one address at once
A refused setting is printed ("setting refused: ...") and the server ends with exit code 4.
"""

from .access import MASK, authorize, caller, masked
from .db import DB
from .queries import filter_values
from .serving import Answer, blocking, health_answer, json_answer, serve
from .settings import CONFIG, HERE, MAX_LIMIT, MAX_ROWS, ApiError, endpoints, hosts, log
from .values import (
    decimal_text,
    encode,
    json_row,
    json_value,
    key_values,
    no_nul,
    parse_json,
    plain,
    shape,
    whole,
    writable_values,
)

__all__ = [
    "Answer",
    "ApiError",
    "authorize",
    "blocking",
    "caller",
    "CONFIG",
    "DB",
    "decimal_text",
    "encode",
    "endpoints",
    "filter_values",
    "health_answer",
    "HERE",
    "hosts",
    "json_answer",
    "json_row",
    "json_value",
    "key_values",
    "log",
    "MASK",
    "masked",
    "MAX_LIMIT",
    "MAX_ROWS",
    "no_nul",
    "parse_json",
    "plain",
    "serve",
    "shape",
    "whole",
    "writable_values",
]
