"""Preview server of a generated REST bundle (standard library HTTP server; psycopg2 or PyMySQL).

Routes: /api/<endpoint> (list: page and per_page, or limit and offset; filters by field name;
sort and order) and /api/<endpoint>/<key>... with one path part per key column. Settings as
the preview_runtime package describes them. Prints "listening on <port>" once ready.
"""

import json
import sys
from urllib.parse import parse_qsl, unquote, urlsplit

import preview_runtime as rt
from preview_runtime import ApiError

OPENAPI = json.loads((rt.HERE / "openapi.json").read_text(encoding="utf-8"))
ROUTES = {e["route"]: e for e in rt.endpoints()}
_PAGING = ("page", "per_page", "limit", "offset", "sort", "order")
_ACTIONS = {"GET": "search", "POST": "insert", "PUT": "update", "PATCH": "update", "DELETE": "delete"}


def _query(url):
    try:
        pairs = parse_qsl(url.query, keep_blank_values=True, strict_parsing=False, errors="strict")
    except UnicodeDecodeError:
        raise ApiError(400, "bad_request", "the query is not UTF-8") from None
    out = {}
    for name, value in pairs:
        rt.no_nul(name, "a parameter name")
        out[name] = rt.no_nul(value, name)
    return out


def _page(query):
    if "page" in query or "per_page" in query:
        per_page = min(rt.whole("per_page", query.get("per_page"), 20, 1), rt.MAX_LIMIT)
        return per_page, (rt.whole("page", query.get("page"), 1, 1) - 1) * per_page
    return min(rt.whole("limit", query.get("limit"), 100), rt.MAX_LIMIT), rt.whole("offset", query.get("offset"), 0)


def _column(e, name):
    for f in e["served"]["fields"]:
        if f["name"] == name:
            return f["column"]
    return None


def _list(e, query):
    filters = {}
    for field in e["mandatory_filters"]:
        if e["renames"].get(field, field) not in query:
            raise ApiError(400, "missing_filter", f"the filter {e['renames'].get(field, field)} is required")
    for name, value in query.items():
        if name in _PAGING:
            continue
        column = _column(e, name)
        if column is None or column in e["masked"] or (e["filterable"] and column not in e["filterable"]):
            raise ApiError(400, "bad_filter", f"cannot filter on {name}")
        filters[column] = value
    sort = query.get("sort") or (e["default_sort"] or {}).get("column")
    column = None
    if sort:
        column = _column(e, sort) or (sort if e["default_sort"] and sort == e["default_sort"].get("column") else None)
        if column is None or column in e["masked"] or (e["sortable"] and column not in e["sortable"]):
            raise ApiError(400, "bad_sort", f"cannot sort on {sort}")
    order = (query.get("order") or (e["default_sort"] or {}).get("order") or "asc").lower()
    if order not in ("asc", "desc"):
        raise ApiError(400, "bad_sort", "order must be asc or desc")
    limit, offset = _page(query)
    if e.get("custom_query") and (filters or column):
        raise ApiError(400, "bad_filter", "a query endpoint takes paging only")
    rows = rt.list_rows(e, filters, column, order, limit, offset)
    return [rt.shape_dict(e, r) for r in rows]


class Handler(rt.JsonHandler):
    def _route(self):
        url = urlsplit(self.path)
        parts = [rt.no_nul(unquote(p, errors="strict"), "the path") for p in url.path.split("/") if p]
        return url, parts

    def _handle(self, method):
        try:
            try:
                url, parts = self._route()
            except UnicodeDecodeError:
                raise ApiError(400, "bad_request", "the path is not UTF-8") from None
            if method == "GET" and parts in ([], ["health"]):
                if not rt.healthy():
                    return self.send_json(503, {"status": "database_unavailable", "api": rt.CONFIG["api_name"]})
                return self.send_json(200, {"status": "ok", "api": rt.CONFIG["api_name"]})
            if method == "GET" and parts == ["openapi.json"]:
                return self.send_json(200, OPENAPI)
            e = ROUTES.get(parts[1]) if len(parts) >= 2 and parts[0] == "api" else None
            if e is None:
                raise ApiError(404, "not_found", "no such endpoint")
            key_parts = parts[2:]
            action = "read" if method == "GET" and key_parts else _ACTIONS[method]
            if method == "POST" and key_parts:
                raise ApiError(405, "method_not_allowed", "create on the collection path")
            if method in ("PUT", "PATCH", "DELETE") and not key_parts:
                raise ApiError(405, "method_not_allowed", "address a row by its key")
            key = rt.key_values(e, key_parts) if key_parts else None
            rt.authorize(e, action, self.headers.get("authorization"))
            if method == "GET":
                if key is None:
                    items = _list(e, _query(url))
                    return self.send_json(200, {"items": items, "count": len(items)})
                row = rt.get_row(e, key)
                if row is None:
                    raise ApiError(404, "not_found", "no such row")
                return self.send_json(200, rt.shape_dict(e, row))
            if e.get("custom_query") or e["policy"] != "read_write":
                raise ApiError(405, "read_only", "this endpoint is read-only")
            if method == "DELETE":
                row = rt.delete_row(e, key)
            else:
                values = rt.writable_values(e, rt.parse_json(self.read_body()))
                row = rt.insert_row(e, values) if method == "POST" else rt.update_row(e, key, values)
            if row is None:
                raise ApiError(404, "not_found", "no such row")
            return self.send_json(201 if method == "POST" else 200, rt.shape_dict(e, row))
        except ApiError as err:
            if err.status == 405:
                return self.send_json(405, {"error": {"code": err.code, "message": err.message}}, [("allow", "GET")])
            return self.send_json(err.status, {"error": {"code": err.code, "message": err.message}})
        except Exception as err:  # keep serving; the log holds the details
            rt.log(f"internal error: {type(err).__name__}: {err}")
            return self.send_json(500, {"error": {"code": "internal", "message": "internal error"}})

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


if __name__ == "__main__":
    sys.exit(rt.serve_http(Handler))
