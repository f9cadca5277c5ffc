"""Preview server of a generated REST bundle (the runtime's uvicorn serving and database API).

Routes: /api/<endpoint> (list: page and per_page, or limit and offset; filters by field name;
sort and order) and /api/<endpoint>/<key>... with one path part per key column. Settings as
the preview_runtime package describes them. Prints "listening on <port>" once ready.
"""

import json
import sys
from urllib.parse import parse_qsl, unquote_to_bytes

import preview_runtime as rt
from preview_runtime import ApiError

OPENAPI = json.loads((rt.HERE / "openapi.json").read_text(encoding="utf-8"))
ROUTES = {e["route"]: e for e in rt.endpoints()}
_PAGING = ("page", "per_page", "limit", "offset", "sort", "order")
_ACTIONS = {"GET": "search", "POST": "insert", "PUT": "update", "PATCH": "update", "DELETE": "delete"}


def _query(query):
    try:
        pairs = parse_qsl(query.decode("latin-1"), keep_blank_values=True, strict_parsing=False, errors="strict")
    except UnicodeDecodeError:
        raise ApiError(400, "bad_request", "the query is not UTF-8") from None
    out = {}
    for name, value in pairs:
        rt.no_nul(name, "a parameter name")
        out[name] = rt.no_nul(value, name)
    return out


def _page(query):
    """(limit, offset): page and per_page as the document says (1 and 20 by default); limit and
    offset when a caller gives them instead."""
    if ("limit" in query or "offset" in query) and not ("page" in query or "per_page" in query):
        return min(rt.whole("limit", query.get("limit"), 100), rt.MAX_LIMIT), rt.whole("offset", query.get("offset"), 0)
    per_page = min(rt.whole("per_page", query.get("per_page"), 20, 1), rt.MAX_LIMIT)
    return per_page, (rt.whole("page", query.get("page"), 1, 1) - 1) * per_page


def _column(e, name):
    for f in e["served"]["fields"]:
        if f["name"] == name:
            return f["column"]
    return None


def _lists_by(e):
    """(columns a list may be filtered on, columns it may be sorted on), decided once: those the
    mapping names, else every column whose type compares for equality (filters) or has an order
    (sorts) in the database; never a masked one."""
    served = [f["column"] for f in e["served"]["fields"]]
    comparable, orderable = e.get("comparable", served), e.get("orderable", served)
    hidden = set(rt.masked(e))
    filters = {c for c in (e["filterable"] or comparable) if c in comparable and c not in hidden}
    sorts = {c for c in (e["sortable"] or orderable) if c in orderable and c not in hidden}
    return filters, sorts


LISTS_BY = {e["route"]: _lists_by(e) for e in rt.endpoints()}


def _refusal(e, code, name, column, verb, lacks):
    """Why a column cannot filter or sort a list, naming its type where that is the reason."""
    db_type = (e.get("db_types") or {}).get(column)
    allowed = e.get("comparable" if verb == "filter" else "orderable")
    if column is not None and db_type and allowed is not None and column not in allowed:
        return ApiError(400, code, f"cannot {verb} on {name}: its type ({db_type}) has no {lacks}")
    return ApiError(400, code, f"cannot {verb} on {name}")


def _list(e, query):
    filters = {}
    filterable, sortable = LISTS_BY[e["route"]]
    for field in e["mandatory_filters"]:
        if e["renames"].get(field, field) not in query:
            raise ApiError(400, "missing_filter", f"the filter {e['renames'].get(field, field)} is required")
    for name, value in query.items():
        if name in _PAGING:
            continue
        column = _column(e, name)
        if column not in filterable:
            raise _refusal(e, "bad_filter", name, column, "filter", "equality")
        filters[column] = value
    sort = query.get("sort") or (e["default_sort"] or {}).get("column")
    column = None
    if sort:
        column = _column(e, sort) or (sort if e["default_sort"] and sort == e["default_sort"].get("column") else None)
        if column not in sortable:
            raise _refusal(e, "bad_sort", sort, column, "sort", "order")
    order = (query.get("order") or (e["default_sort"] or {}).get("order") or "asc").lower()
    if order not in ("asc", "desc"):
        raise ApiError(400, "bad_sort", "order must be asc or desc")
    limit, offset = _page(query)
    if e.get("custom_query") and (filters or column):
        raise ApiError(400, "bad_filter", "a query endpoint takes paging only")
    return rt.filter_values(e, filters), column, order, limit, offset


async def _page_body(e, query):
    filters, column, order, limit, offset = _list(e, query)
    try:
        count, items = await rt.DB.rows_json(e, None, filters, column, order, limit, offset)
    except ApiError as err:
        # A type the database reads from its own text (an interval, a range) refused the value.
        if filters and err.code in ("bad_value", "out_of_range"):
            names = ", ".join(e["renames"].get(c, c) for c in filters)
            raise ApiError(400, "bad_filter", f"filter {names}: a value does not read as its column's type") from None
        raise
    return b'{"items":' + items + b',"count":%d}' % count


async def _write(e, method, key, values):
    if method == "DELETE":
        row = await rt.DB.delete(e, key)
    elif method == "POST":
        row = await rt.DB.insert(e, values)
    else:
        row = await rt.DB.update(e, key, values)
    return None if row is None else rt.encode(rt.json_row(e, row)).encode("utf-8")


def _parts(path):
    try:
        if b"%" not in path:  # nothing to unquote: the parts are the path's own
            return [p for p in rt.no_nul(path.decode("utf-8"), "the path").split("/") if p]
        return [rt.no_nul(unquote_to_bytes(p).decode("utf-8"), "the path") for p in path.split(b"/") if p]
    except UnicodeDecodeError:
        raise ApiError(400, "bad_request", "the path is not UTF-8") from None


OPENAPI_BODY = rt.encode(OPENAPI).encode("utf-8")


async def handle(request):
    method = request.method
    if method == "HEAD":
        method = "GET"
    if method not in _ACTIONS:
        raise ApiError(405, "method_not_allowed", "use GET, POST, PUT, PATCH or DELETE")
    parts = _parts(request.path)
    if method == "GET" and parts in ([], ["health"]):
        return rt.health_answer(await rt.DB.healthy())
    if method == "GET" and parts == ["openapi.json"]:
        return rt.Answer(200, OPENAPI_BODY)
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
    rt.authorize(e, action, request.header("authorization"))
    if method == "GET":
        if key is None:
            return rt.Answer(200, await _page_body(e, _query(request.query)))
        body = await rt.DB.row_json(e, None, key)
        if body is None:
            raise ApiError(404, "not_found", "no such row")
        return rt.Answer(200, body)
    if e.get("custom_query") or e["policy"] != "read_write":
        raise ApiError(405, "read_only", "this endpoint is read-only")
    values = None
    if method != "DELETE":
        values = rt.writable_values(e, rt.parse_json(await request.body()))
    body = await _write(e, method, key, values)
    if body is None:
        raise ApiError(404, "not_found", "no such row")
    return rt.Answer(201 if method == "POST" else 200, body)


def refusal(err):
    headers = [(b"allow", b"GET")] if err.status == 405 else []
    return rt.json_answer(err.status, {"error": {"code": err.code, "message": err.message}}, headers)


if __name__ == "__main__":
    sys.exit(rt.serve(handle, refusal))
