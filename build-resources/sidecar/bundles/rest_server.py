"""Preview server of a generated REST bundle (standard library HTTP server; psycopg2 for
PostgreSQL, PyMySQL for MySQL).

Reads api_config.json beside this file. Environment: PORT (0 picks a free port), HOST (default
127.0.0.1), CORVANE_DB_ENGINE ("postgres", the default, or "mysql"), CORVANE_DB_HOST,
CORVANE_DB_PORT, CORVANE_DB_NAME, CORVANE_DB_USER, CORVANE_DB_SSLMODE and CORVANE_DB_PASSWORD
(never written into the bundle). Prints "listening on <port>" once ready.
"""

import datetime
import decimal
import importlib
import json
import math
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlsplit

HERE = Path(__file__).resolve().parent
CONFIG = json.loads((HERE / "api_config.json").read_text(encoding="utf-8"))
OPENAPI_PATH = HERE / "openapi.json"
MAX_LIMIT = 1000
MAX_BODY = 1024 * 1024

_local = threading.local()
ENGINE = os.environ.get("CORVANE_DB_ENGINE", "postgres")


def _driver(name):
    """(module, None) or (None, the import error): a missing driver is reported when the first
    request needs the database, so the server still starts and answers /health."""
    try:
        return importlib.import_module(name), None
    except ImportError as e:
        return None, e


class _Postgres:
    driver, import_error = _driver("psycopg2")

    @staticmethod
    def quote(name):
        return '"' + name.replace('"', '""') + '"'

    @staticmethod
    def as_text(column_sql):
        return f"{column_sql}::text"

    returning = True

    @classmethod
    def connect(cls):
        return cls.driver.connect(
            host=os.environ.get("CORVANE_DB_HOST", "127.0.0.1"), port=int(os.environ.get("CORVANE_DB_PORT", "5432")),
            dbname=os.environ.get("CORVANE_DB_NAME", ""), user=os.environ.get("CORVANE_DB_USER", ""),
            password=os.environ.get("CORVANE_DB_PASSWORD", ""),
            sslmode=os.environ.get("CORVANE_DB_SSLMODE", "prefer"), connect_timeout=10,
        )

    @staticmethod
    def is_open(conn):
        return not conn.closed

    @staticmethod
    def begin(cur, write):
        if not write:
            cur.execute("SET TRANSACTION READ ONLY")

    @classmethod
    def api_error(cls, e):
        text = (getattr(e, "pgerror", None) or str(e)).strip()
        if isinstance(e, cls.driver.IntegrityError):
            return ApiError(409, "conflict", text)
        if isinstance(e, (cls.driver.DataError, cls.driver.ProgrammingError)):
            return ApiError(400, "bad_request", text)
        return ApiError(502, "database_error", text)


class _MySql:
    driver, import_error = _driver("pymysql")

    @staticmethod
    def quote(name):
        return "`" + name.replace("`", "``") + "`"

    @staticmethod
    def as_text(column_sql):
        return f"CAST({column_sql} AS CHAR)"

    # MySQL has no RETURNING: written rows are read back by their key.
    returning = False

    @classmethod
    def connect(cls):
        sslmode = os.environ.get("CORVANE_DB_SSLMODE", "prefer")
        context = None
        if sslmode != "disable":
            import ssl
            context = ssl.create_default_context()
            if sslmode not in ("verify-ca", "verify-full"):
                context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
            else:
                context.check_hostname = sslmode == "verify-full"
        return cls.driver.connect(
            host=os.environ.get("CORVANE_DB_HOST", "127.0.0.1"), port=int(os.environ.get("CORVANE_DB_PORT", "3306")),
            database=os.environ.get("CORVANE_DB_NAME", ""), user=os.environ.get("CORVANE_DB_USER", ""),
            password=os.environ.get("CORVANE_DB_PASSWORD", ""), connect_timeout=10, read_timeout=60,
            charset="utf8mb4", autocommit=False, ssl=context,
        )

    @staticmethod
    def is_open(conn):
        return conn.open

    @staticmethod
    def begin(cur, write):
        cur.execute("START TRANSACTION" if write else "START TRANSACTION READ ONLY")

    @classmethod
    def api_error(cls, e):
        code = e.args[0] if e.args and isinstance(e.args[0], int) else None
        text = str(e.args[1] if len(e.args) > 1 else e).strip()
        if isinstance(e, cls.driver.err.IntegrityError):
            return ApiError(409, "conflict", text)
        if isinstance(e, (cls.driver.err.DataError, cls.driver.err.ProgrammingError)) or code == 1064:
            return ApiError(400, "bad_request", text)
        return ApiError(502, "database_error", text)


DB = _MySql if ENGINE == "mysql" else _Postgres


def _connection():
    if DB.driver is None:
        raise ApiError(502, "database_error", f"no database driver: {DB.import_error}")
    conn = getattr(_local, "conn", None)
    if conn is None or not DB.is_open(conn):
        conn = DB.connect()
        _local.conn = conn
    return conn


def _json_value(v):
    # Decimals and integers beyond 64 bits keep every digit as text; most readers of a JSON number
    # would round them to a double.
    if isinstance(v, decimal.Decimal) and v.is_finite():
        return str(v)
    if isinstance(v, int) and not isinstance(v, bool) and not -(2 ** 63) <= v < 2 ** 63:
        return str(v)
    if isinstance(v, (decimal.Decimal, float)) and not math.isfinite(v):
        return "NaN" if v != v else ("Infinity" if v > 0 else "-Infinity")
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, datetime.timedelta):
        total = int(v.total_seconds())
        return f"{'-' if total < 0 else ''}{abs(total) // 3600:02d}:{abs(total) % 3600 // 60:02d}:{abs(total) % 60:02d}"
    if isinstance(v, (bytes, memoryview)):
        return bytes(v).hex()
    if isinstance(v, (set, frozenset)):
        return ",".join(sorted(v))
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


def _rows(cur):
    names = [d[0] for d in cur.description] if cur.description else []
    return [dict(zip(names, r)) for r in cur.fetchall()] if names else []


def _run(statements, write=False):
    """Runs (statement, args) pairs in one transaction and returns the rows of the last one that
    returned rows; args None leaves a "%" in the statement alone. A read never commits."""
    conn = _connection()
    try:
        rows = []
        with conn.cursor() as cur:
            DB.begin(cur, write)
            for statement, args in statements:
                cur.execute(statement, args)
                if cur.description:
                    rows = _rows(cur)
        conn.commit() if write else conn.rollback()
        return rows
    except ApiError:
        conn.rollback()
        raise
    except DB.driver.Error as e:
        try:
            conn.rollback()
        except DB.driver.Error:
            pass
        raise DB.api_error(e) from None


def _one(statement, args=None, write=False):
    return _run([(statement, args)], write)


def _table(endpoint):
    return f"{DB.quote(endpoint['schema'])}.{DB.quote(endpoint['table'])}"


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
        return [_shape(endpoint, r) for r in _one(f"SELECT * FROM (\n{body}\n) AS q LIMIT {int(limit)}")]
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
        where.append(f"{DB.as_text(DB.quote(column))} = %s")
        args.append(values[-1])
    order = ""
    sort = query.get("sort", [None])[-1] or (endpoint["default_sort"] or {}).get("column")
    if sort:
        column = _column_of(endpoint, sort) or (sort if sort in endpoint["columns"] else None)
        if column is None or (endpoint["sortable"] and column not in endpoint["sortable"]):
            raise ApiError(400, "bad_sort", f"cannot sort on {sort}")
        direction = (query.get("order", [None])[-1] or (endpoint["default_sort"] or {}).get("order") or "asc")
        order = f" ORDER BY {DB.quote(column)} {'DESC' if str(direction).lower() == 'desc' else 'ASC'}"
    elif endpoint["primary_key"]:
        order = f" ORDER BY {DB.quote(endpoint['primary_key'])}"
    filters = " WHERE " + " AND ".join(where) if where else ""
    stmt = f"SELECT * FROM {_table(endpoint)}{filters}{order} LIMIT %s OFFSET %s"
    offset = _int(query, "offset", 0)
    return [_shape(endpoint, r) for r in _one(stmt, args + [_limit(query), offset])]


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


def _select_by_key(endpoint):
    return f"SELECT * FROM {_table(endpoint)} WHERE {DB.as_text(DB.quote(endpoint['primary_key']))} = %s"


def _by_key(endpoint, key):
    pk = endpoint["primary_key"]
    if not pk:
        raise ApiError(404, "not_found", "this table has no primary key")
    rows = _one(_select_by_key(endpoint), [key])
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


def _insert(endpoint, values):
    table, pk = _table(endpoint), endpoint["primary_key"]
    columns = ", ".join(map(DB.quote, values))
    marks = ", ".join(["%s"] * len(values))
    stmt = f"INSERT INTO {table} ({columns}) VALUES ({marks})"
    if DB.returning:
        return _one(stmt + " RETURNING *", list(values.values()), write=True)
    if not pk:
        _one(stmt, list(values.values()), write=True)
        return [{c: v for c, v in values.items()}]
    # The new row's key: the one given, else the one the server just generated.
    key = values.get(pk)
    read_back = (_select_by_key(endpoint), [str(key)]) if key is not None else (
        f"SELECT * FROM {table} WHERE {DB.quote(pk)} = LAST_INSERT_ID()", None)
    return _run([(stmt, list(values.values())), read_back], write=True)


def _mutate(endpoint, method, key, body):
    if endpoint["policy"] != "read_write":
        raise ApiError(405, "read_only", "this endpoint is read-only")
    pk = endpoint["primary_key"]
    table = _table(endpoint)
    if method == "POST":
        return 201, _shape(endpoint, _insert(endpoint, _writable_values(endpoint, body))[0])
    if not pk or key is None:
        raise ApiError(404, "not_found", "a row key is required")
    where = f"{DB.as_text(DB.quote(pk))} = %s"
    if method == "DELETE":
        if DB.returning:
            rows = _one(f"DELETE FROM {table} WHERE {where} RETURNING *", [key], write=True)
        else:
            rows = _run([(_select_by_key(endpoint) + " FOR UPDATE", [key]),
                         (f"DELETE FROM {table} WHERE {where}", [key])], write=True)
    else:
        values = _writable_values(endpoint, body)
        sets = ", ".join(f"{DB.quote(c)} = %s" for c in values)
        update = f"UPDATE {table} SET {sets} WHERE {where}"
        if DB.returning:
            rows = _one(update + " RETURNING *", list(values.values()) + [key], write=True)
        else:
            # Read back under the key the row has after the update.
            new_key = str(values[pk]) if values.get(pk) is not None else key
            rows = _run([(update, list(values.values()) + [key]), (_select_by_key(endpoint), [new_key])], write=True)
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
