"""Preview server of a generated REST bundle (standard library HTTP server and psycopg2).

Reads api_config.json beside this file. Environment: PORT (0 picks a free port), HOST (default
127.0.0.1), CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME, CORVANE_DB_USER, CORVANE_DB_SSLMODE
and CORVANE_DB_PASSWORD (never written into the bundle). Prints "listening on <port>" once ready.
"""

import datetime
import decimal
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlsplit

import psycopg2
from psycopg2 import sql

HERE = Path(__file__).resolve().parent
CONFIG = json.loads((HERE / "api_config.json").read_text(encoding="utf-8"))
OPENAPI_PATH = HERE / "openapi.json"
MAX_LIMIT = 1000
MAX_BODY = 1024 * 1024

_local = threading.local()


def _connection():
    conn = getattr(_local, "conn", None)
    if conn is None or conn.closed:
        conn = psycopg2.connect(
            host=os.environ.get("CORVANE_DB_HOST", "127.0.0.1"),
            port=int(os.environ.get("CORVANE_DB_PORT", "5432")),
            dbname=os.environ.get("CORVANE_DB_NAME", ""),
            user=os.environ.get("CORVANE_DB_USER", ""),
            password=os.environ.get("CORVANE_DB_PASSWORD", ""),
            sslmode=os.environ.get("CORVANE_DB_SSLMODE", "prefer"),
            connect_timeout=10,
        )
        _local.conn = conn
    return conn


def _json_value(v):
    if isinstance(v, decimal.Decimal):
        return float(v)
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, (bytes, memoryview)):
        return bytes(v).hex()
    return v


class ApiError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def _shape(endpoint, row):
    """A database row as the API shows it: omitted columns dropped, masked ones hidden, renamed."""
    out = {}
    for column, value in row.items():
        if column in endpoint["omitted"]:
            continue
        name = endpoint["renames"].get(column, column)
        out[name] = "****" if column in endpoint["masked"] else _json_value(value)
    return out


def _run(statement, args=(), write=False):
    conn = _connection()
    try:
        with conn.cursor() as cur:
            if not write:
                cur.execute("SET TRANSACTION READ ONLY")
            cur.execute(statement, args)
            names = [d.name for d in cur.description] if cur.description else []
            rows = [dict(zip(names, r)) for r in cur.fetchall()] if names else []
        conn.commit() if write else conn.rollback()
        return rows
    except psycopg2.Error as e:
        conn.rollback()
        if isinstance(e, psycopg2.IntegrityError):
            raise ApiError(409, "conflict", (e.pgerror or str(e)).strip()) from None
        if isinstance(e, (psycopg2.DataError, psycopg2.ProgrammingError)):
            raise ApiError(400, "bad_request", (e.pgerror or str(e)).strip()) from None
        raise ApiError(502, "database_error", (e.pgerror or str(e)).strip()) from None


def _table(endpoint):
    return sql.Identifier(endpoint["schema"], endpoint["table"])


def _column_of(endpoint, api_name):
    """The database column behind an API field name, or None."""
    for column in endpoint["columns"]:
        if endpoint["renames"].get(column, column) == api_name and column not in endpoint["omitted"]:
            return column
    return None


def _list(endpoint, query):
    if endpoint.get("custom_query"):
        limit = _limit(query)
        body = endpoint["custom_query"].strip().rstrip(";")
        stmt = sql.SQL("SELECT * FROM (\n{}\n) AS q LIMIT {}").format(sql.SQL(body), sql.Literal(limit))
        return [_shape(endpoint, r) for r in _run(stmt)]
    where, args = [], []
    for field in endpoint["mandatory_filters"]:
        if field not in query:
            raise ApiError(400, "missing_filter", f"the filter {field} is required")
    for field, values in query.items():
        if field in ("limit", "offset", "sort", "order"):
            continue
        column = _column_of(endpoint, field)
        if column is None or (endpoint["filterable"] and column not in endpoint["filterable"]):
            raise ApiError(400, "bad_filter", f"cannot filter on {field}")
        where.append(sql.SQL("{}::text = %s").format(sql.Identifier(column)))
        args.append(values[-1])
    order = sql.SQL("")
    sort = query.get("sort", [None])[-1] or (endpoint["default_sort"] or {}).get("column")
    if sort:
        column = _column_of(endpoint, sort) or (sort if sort in endpoint["columns"] else None)
        if column is None or (endpoint["sortable"] and column not in endpoint["sortable"]):
            raise ApiError(400, "bad_sort", f"cannot sort on {sort}")
        direction = (query.get("order", [None])[-1] or (endpoint["default_sort"] or {}).get("order") or "asc")
        direction = sql.SQL("DESC" if str(direction).lower() == "desc" else "ASC")
        order = sql.SQL(" ORDER BY {} {}").format(sql.Identifier(column), direction)
    elif endpoint["primary_key"]:
        order = sql.SQL(" ORDER BY {}").format(sql.Identifier(endpoint["primary_key"]))
    stmt = sql.SQL("SELECT * FROM {}{}{} LIMIT %s OFFSET %s").format(
        _table(endpoint),
        sql.SQL(" WHERE ") + sql.SQL(" AND ").join(where) if where else sql.SQL(""),
        order,
    )
    offset = _int(query, "offset", 0)
    return [_shape(endpoint, r) for r in _run(stmt, args + [_limit(query), offset])]


def _int(query, key, default):
    try:
        value = int(query.get(key, [default])[-1])
    except (TypeError, ValueError):
        raise ApiError(400, "bad_request", f"{key} must be a whole number") from None
    if value < 0:
        raise ApiError(400, "bad_request", f"{key} must not be negative")
    return value


def _limit(query):
    return min(_int(query, "limit", 100), MAX_LIMIT)


def _by_key(endpoint, key):
    pk = endpoint["primary_key"]
    if not pk:
        raise ApiError(404, "not_found", "this table has no primary key")
    stmt = sql.SQL("SELECT * FROM {} WHERE {}::text = %s").format(_table(endpoint), sql.Identifier(pk))
    rows = _run(stmt, [key])
    if not rows:
        raise ApiError(404, "not_found", f"no row with {pk} = {key}")
    return _shape(endpoint, rows[0])


def _writable_values(endpoint, body):
    if not isinstance(body, dict) or not body:
        raise ApiError(400, "bad_request", "the body must be a JSON object of fields")
    values = {}
    for field, value in body.items():
        column = _column_of(endpoint, field)
        if column is None or column in endpoint["masked"]:
            raise ApiError(400, "bad_field", f"unknown or read-only field {field}")
        values[column] = json.dumps(value) if isinstance(value, (dict, list)) else value
    return values


def _mutate(endpoint, method, key, body):
    if endpoint["policy"] != "read_write":
        raise ApiError(405, "read_only", "this endpoint is read-only")
    pk = endpoint["primary_key"]
    table = _table(endpoint)
    if method == "POST":
        values = _writable_values(endpoint, body)
        stmt = sql.SQL("INSERT INTO {} ({}) VALUES ({}) RETURNING *").format(
            table, sql.SQL(", ").join(map(sql.Identifier, values)), sql.SQL(", ").join(sql.Placeholder() * len(values)))
        return 201, _shape(endpoint, _run(stmt, list(values.values()), write=True)[0])
    if not pk or key is None:
        raise ApiError(404, "not_found", "a row key is required")
    if method == "DELETE":
        stmt = sql.SQL("DELETE FROM {} WHERE {}::text = %s RETURNING *").format(table, sql.Identifier(pk))
        rows = _run(stmt, [key], write=True)
    else:
        values = _writable_values(endpoint, body)
        sets = sql.SQL(", ").join(sql.SQL("{} = %s").format(sql.Identifier(c)) for c in values)
        stmt = sql.SQL("UPDATE {} SET {} WHERE {}::text = %s RETURNING *").format(table, sets, sql.Identifier(pk))
        rows = _run(stmt, list(values.values()) + [key], write=True)
    if not rows:
        raise ApiError(404, "not_found", f"no row with {pk} = {key}")
    return 200, _shape(endpoint, rows[0])


ENDPOINTS = {e["path"]: e for e in CONFIG["endpoints"]}


class Handler(BaseHTTPRequestHandler):
    server_version = "CorvanePreview/1"

    def _send(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        if length > MAX_BODY:
            raise ApiError(413, "too_large", "request body too large")
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            raise ApiError(400, "bad_request", "the body is not JSON") from None

    def _handle(self, method):
        try:
            url = urlsplit(self.path)
            parts = [unquote(p) for p in url.path.split("/") if p]
            if method == "GET" and parts in ([], ["health"]):
                return self._send(200, {"status": "ok", "api": CONFIG["api_name"]})
            if method == "GET" and parts == ["openapi.json"]:
                return self._send(200, json.loads(OPENAPI_PATH.read_text(encoding="utf-8")))
            endpoint = ENDPOINTS.get(parts[0]) if parts else None
            if endpoint is None or len(parts) > 2:
                raise ApiError(404, "not_found", "no such endpoint")
            key = parts[1] if len(parts) == 2 else None
            if method == "GET":
                if key is None:
                    items = _list(endpoint, parse_qs(url.query))
                    return self._send(200, {"items": items, "count": len(items)})
                return self._send(200, _by_key(endpoint, key))
            if endpoint.get("custom_query"):
                raise ApiError(405, "read_only", "a query endpoint is read-only")
            status, value = _mutate(endpoint, method, key, self._body() if method != "DELETE" else None)
            return self._send(status, value)
        except ApiError as e:
            return self._send(e.status, {"error": {"code": e.code, "message": e.message}})
        except Exception as e:  # keep serving; report the failure to the caller
            return self._send(500, {"error": {"code": "internal", "message": str(e)}})

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_PATCH(self):
        self._handle("PATCH")

    def do_DELETE(self):
        self._handle("DELETE")

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))


def main():
    server = ThreadingHTTPServer((os.environ.get("HOST", "127.0.0.1"), int(os.environ.get("PORT", "0"))), Handler)
    server.daemon_threads = True
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
