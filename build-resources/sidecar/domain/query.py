"""The user's own queries: previewed and validated on the open connection.

For PostgreSQL a query runs inside a read-only transaction with a time limit, wrapped as a
sub-select, and only after the server has parsed it as exactly one statement.
"""

import ctypes
import ctypes.util
import datetime
import decimal
import math

from ..engines import mysql
from ..errors import SidecarError
from . import database
from .database import psycopg2, run

if psycopg2 is not None:
    from psycopg2 import sql


def user_query_body(query):
    """The user's query without surrounding blanks and trailing semicolons."""
    if not isinstance(query, str) or not query.strip():
        raise database.invalid("query", "query is required")
    body = query.strip()
    while body.endswith(";"):
        body = body[:-1].rstrip()
    return body


def _user_query(query, limit):
    # The line break keeps a trailing "--" comment from swallowing the closing parenthesis.
    # Executed without bound arguments, so a "%" in the user's text stays literal.
    return sql.SQL("SELECT * FROM (\n{}\n) AS corvane_preview LIMIT {}").format(
        sql.SQL(user_query_body(query)), sql.Literal(int(limit))
    )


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


def _type_names(cur, oids):
    cur.execute("SELECT oid, format_type(oid, NULL) FROM pg_type WHERE oid = ANY(%s)", (list(oids),))
    return dict(cur.fetchall())


class _Libpq:
    """The few libpq calls psycopg2 does not offer: a Parse message takes one statement only,
    where psycopg2's simple queries run any number of them."""

    COMMAND_OK = 1
    SQLSTATE = ord("C")

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        lib.PQprepare.restype = ctypes.c_void_p
        lib.PQprepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        lib.PQresultStatus.argtypes = [ctypes.c_void_p]
        lib.PQresultErrorMessage.restype = ctypes.c_char_p
        lib.PQresultErrorMessage.argtypes = [ctypes.c_void_p]
        lib.PQresultErrorField.restype = ctypes.c_char_p
        lib.PQresultErrorField.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.PQclear.argtypes = [ctypes.c_void_p]
        self.lib = lib


_libpq = None


def _require_one_statement(conn, text):
    """Has the server parse `text` as an unnamed prepared statement; it refuses a second statement
    (and anything that does not parse) without running any of it."""
    global _libpq
    if _libpq is None:
        _libpq = _Libpq()
    lib = _libpq.lib
    res = lib.PQprepare(conn.pgconn_ptr, b"", text.encode("utf-8"), 0, None)
    if not res:
        raise SidecarError("db.query_failed", {"message": "the server did not answer the query check"})
    try:
        if lib.PQresultStatus(res) == _Libpq.COMMAND_OK:
            return
        details = {"message": (lib.PQresultErrorMessage(res) or b"").decode("utf-8", "replace").strip()}
        state = lib.PQresultErrorField(res, _Libpq.SQLSTATE)
        if state:
            details["sqlstate"] = state.decode("ascii", "replace")
        raise SidecarError("db.query_failed", details)
    finally:
        lib.PQclear(res)


def preview(query, limit):
    """(columns, rows) of the user's query, read-only, at most `limit` rows."""
    if database.current_engine() == "mysql":
        body = user_query_body(query)
        cols, rows = run(lambda cur: mysql.preview(cur, body, limit))
        return cols, [[to_json_value(v) for v in r] for r in rows]
    statement = _user_query(query, limit)

    def work(cur):
        text = statement.as_string(cur.connection)
        _require_one_statement(cur.connection, text)
        cur.execute(text)
        desc = cur.description or []
        rows = cur.fetchall() if desc else []
        names = _type_names(cur, {d.type_code for d in desc}) if desc else {}
        cols = [{"name": d.name, "type": names.get(d.type_code, "unknown")} for d in desc]
        return cols, [[to_json_value(v) for v in r] for r in rows]

    return run(work)


def validate(query):
    """{"valid": True, "columns"} for a query the server accepts, else {"valid": False, "error"}."""
    try:
        cols, _ = preview(query, 0)
    except SidecarError as e:
        if e.code != "db.query_failed":
            raise
        return {"valid": False, "error": e.details}
    return {"valid": True, "columns": cols}
