"""The user's own queries: previewed and validated on the open connection.

Each engine runs a query inside a read-only transaction with a time limit, wrapped as a
sub-select, as one statement only (engines/).
"""

import datetime
import decimal
import math
from typing import Any, NotRequired, TypedDict

from ..engines.shapes import QueryColumn
from ..errors import SidecarError
from . import database
from .database import run


def user_query_body(query):
    """The user's query without surrounding blanks and trailing semicolons."""
    if not isinstance(query, str) or not query.strip():
        raise database.invalid("query", "query is required")
    body = query.strip()
    while body.endswith(";"):
        body = body[:-1].rstrip()
    return body


_INT64 = (-(2**63), 2**63 - 1)


def _special_number(v):
    """NaN and the infinities as text: JSON has no number for them."""
    if v != v:
        return "NaN"
    return "Infinity" if v > 0 else "-Infinity"


def to_json_value(v):
    """A database value as JSON that keeps it exact: decimals and integers beyond 64 bits become
    text with every digit, since the program reads numbers as 64-bit integers or doubles."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, int):
        return v if _INT64[0] <= v <= _INT64[1] else str(v)
    if isinstance(v, float):
        return v if math.isfinite(v) else _special_number(v)
    if isinstance(v, decimal.Decimal):
        if not v.is_finite():
            return "NaN" if v.is_nan() else _special_number(v)
        return str(v)
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, (bytes, memoryview)):
        return bytes(v).hex()
    if isinstance(v, (list, tuple)):
        return [to_json_value(x) for x in v]
    if isinstance(v, dict):
        return {str(k): to_json_value(x) for k, x in v.items()}
    return str(v)


def preview(query, limit) -> tuple[list[QueryColumn], list[list[Any]]]:
    """(columns, rows) of the user's query, read-only, at most `limit` rows."""
    body = user_query_body(query)
    cols, rows = run(lambda cur: database.engine_module().preview(cur, body, limit))
    return cols, [[to_json_value(v) for v in r] for r in rows]


class ValidateQueryReply(TypedDict):
    valid: bool
    # The query's columns, when it is valid.
    columns: NotRequired[list[QueryColumn]]
    # The server's refusal (db.query_failed's details), when it is not.
    error: NotRequired[Any]


def validate(query) -> ValidateQueryReply:
    """{"valid": True, "columns"} for a query the server accepts, else {"valid": False, "error"}."""
    try:
        cols, _ = preview(query, 0)
    except SidecarError as e:
        if e.code != "db.query_failed":
            raise
        return {"valid": False, "error": e.details}
    return {"valid": True, "columns": cols}
