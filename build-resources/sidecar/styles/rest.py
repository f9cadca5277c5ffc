"""REST: the OpenAPI document of the REST preview server."""

import json

from .common import JSON_NUMBERS_README, LIB_VERSION, STATEMENT_README, fields, key_fields, model_name
from .common import no_served, no_served_api, serves_any
from .json_schema import field_schema, filter_schema, value_schema


def _error_response(description):
    return {
        "description": description,
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}},
    }


def _responses(ok, refusals, ruled):
    """ok: {status: (description, schema or None)}; refusals: {status: description}."""
    out = {}
    for status, (description, schema) in ok.items():
        out[status] = {"description": description}
        if schema is not None:
            out[status]["content"] = {"application/json": {"schema": schema}}
    codes = dict(refusals)
    if ruled:
        codes.update(
            {
                "401": "The bearer token is missing, unreadable or not signed for this server",
                "403": "No access rule allows this request",
            }
        )
    codes["5XX"] = "The server or its database failed (500 internal, 502 refused, 503 unreachable, 504 timeout)"
    for status in sorted(codes):
        out[status] = _error_response(codes[status])
    return out


_BODY_REFUSALS = {
    "400": "The body or a value does not fit",
    "411": "The body was sent without a content-length",
    "413": "The body is larger than 1 MiB",
    "415": "The body is not application/json",
}


def _paging_params():
    def whole(name, default, description, low=0):
        schema = {"type": "integer", "minimum": low}
        if default is not None:
            schema["default"] = default
        return {"name": name, "in": "query", "required": False, "schema": schema, "description": description}

    return [
        whole("page", 1, "Page number (1-based)", 1),
        whole("per_page", 20, "Rows per page (at most 1000)", 1),
        whole("limit", None, "Rows to return (at most 1000; 100 with offset alone), in place of page and per_page"),
        whole("offset", 0, "Rows to skip, with limit, in place of page and per_page"),
    ]


def _some_rule_allows(policy, e, action):
    """Whether any allow rule of the access policy names this action on the endpoint's table (as
    the servers match them); without a policy everything is allowed. A caller's conditions are
    the caller's: only a write no rule can ever allow is known from the document."""
    if not isinstance(policy, dict):
        return True
    for rule in policy.get("rules") or []:
        if not isinstance(rule, dict) or rule.get("effect", "allow") != "allow":
            continue
        tables = (rule.get("resource") or {}).get("table") or []
        if action in (rule.get("action") or []) and (not tables or e.get("table") in tables):
            return True
    return False


def openapi(api_name, endpoints, policy=None):
    """policy: the bundle's access rules, under which every operation may answer 401 and 403 and
    a write no rule allows is left out."""
    ruled = isinstance(policy, dict)
    paths: dict = {}
    schemas: dict = {}
    for e in endpoints:
        model = model_name(e)
        props: dict = {name: field_schema(e, c, k, a, n) for name, c, k, a, n in fields(e)}
        schemas[model] = {"type": "object", "properties": props}
        # Masked columns are always sent (as the mask), omitted ones never.
        required = [name for name, c, k, a, n in fields(e)]
        if required:
            schemas[model]["required"] = required
        ref = {"$ref": f"#/components/schemas/{model}"}
        writable = e["policy"] == "read_write" and not e.get("custom_query")
        if writable:
            # What a write may send: any of the fields that are not masked.
            schemas[f"{model}Input"] = {
                "type": "object",
                "properties": {name: props[name] for name, c, k, a, n in fields(e) if c not in e["masked"]},
                "additionalProperties": False,
            }
        params = _paging_params()
        for column in e["filterable"]:
            name = e["renames"].get(column, column)
            mandatory = column in e["mandatory_filters"]
            params.append(
                {
                    "name": name,
                    "in": "query",
                    "required": mandatory,
                    "schema": filter_schema(e, column),
                    "description": f"{'Mandatory' if mandatory else 'Optional'} filter: {name}",
                }
            )
        if e["sortable"]:
            params.append(
                {
                    "name": "sort",
                    "in": "query",
                    "required": False,
                    "description": "Sort column",
                    "schema": {"type": "string", "enum": [e["renames"].get(c, c) for c in e["sortable"]]},
                }
            )
            params.append(
                {
                    "name": "order",
                    "in": "query",
                    "required": False,
                    "description": "Sort direction",
                    "schema": {
                        "type": "string",
                        "enum": ["asc", "desc"],
                        "default": (e["default_sort"] or {}).get("order") or "asc",
                    },
                }
            )
        listing = {
            "type": "object",
            "properties": {"items": {"type": "array", "items": ref}, "count": {"type": "integer", "minimum": 0}},
            "required": ["items", "count"],
        }
        body = {
            "required": True,
            "content": {"application/json": {"schema": {"$ref": f"#/components/schemas/{model}Input"}}},
        }
        ops = {
            "get": {
                "summary": f"List {e['path']}",
                "operationId": f"list{model}",
                "parameters": params,
                "responses": _responses(
                    {"200": ("OK", listing)}, {"400": "A filter, sort or paging value does not fit"}, ruled
                ),
            }
        }
        if writable and _some_rule_allows(policy, e, "insert"):
            ops["post"] = {
                "summary": f"Create {e['path']}",
                "operationId": f"create{model}",
                "requestBody": body,
                "responses": _responses(
                    {"201": ("Created", ref)},
                    dict(_BODY_REFUSALS, **{"409": "The row conflicts with existing data"}),
                    ruled,
                ),
            }
        base = f"/api/{e['route']}"
        paths[base] = ops
        if e["key_columns"]:
            key_params = [
                {"name": name, "in": "path", "required": True, "schema": value_schema(e, column, kind)}
                for name, column, kind in key_fields(e)
            ]
            missing = {"400": "A key value does not fit its column", "404": "No row has this key"}
            item = {
                "get": {
                    "summary": f"Get one {e['path']}",
                    "operationId": f"get{model}",
                    "parameters": key_params,
                    "responses": _responses({"200": ("OK", ref)}, missing, ruled),
                }
            }
            # A read-only endpoint's writes can only be refused: they are not offered at all.
            verbs = [("put", "update"), ("patch", "update"), ("delete", "delete")] if writable else []
            for verb in [v for v, action in verbs if _some_rule_allows(policy, e, action)]:
                op: dict = {"operationId": f"{verb}{model}", "parameters": key_params}
                refusals = dict(missing, **{"409": "The change conflicts with existing data"})
                if verb != "delete":
                    op["requestBody"] = body
                    refusals.update(_BODY_REFUSALS)
                op["responses"] = _responses({"200": ("OK", ref)}, refusals, ruled)
                item[verb] = op
            paths[base + "".join(f"/{{{name}}}" for name, _, _ in key_fields(e))] = item
    schemas["Error"] = {
        "type": "object",
        "properties": {
            "error": {
                "type": "object",
                "properties": {"code": {"type": "string"}, "message": {"type": "string"}},
                "required": ["code", "message"],
            }
        },
        "required": ["error"],
    }
    doc: dict = {
        "openapi": "3.0.3",
        "info": {
            "title": api_name,
            "version": LIB_VERSION,
            "description": "64-bit integers and exact decimals travel as JSON strings of their digits "
            "(type string, format int64, uint64 or decimal); integers of 32 bits, unsigned ones too, as "
            "JSON numbers; NaN, Infinity and -Infinity as those strings.",
        },
        "paths": paths,
        "components": {"schemas": schemas},
    }
    if ruled:
        # The token is optional to the document: rules marked public admit anonymous callers.
        doc["components"]["securitySchemes"] = {
            "bearerAuth": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT"}
        }
        doc["security"] = [{"bearerAuth": []}, {}]
        for item in paths.values():
            for op in item.values():
                op["responses"].setdefault("401", {"description": "The token is not valid"})
    return doc


ID = "rest"
SERVER = "rest_server.py"
TOKEN_ROAD = 'the header "Authorization: Bearer <token>"'
README_NOTES = JSON_NUMBERS_README + STATEMENT_README


def endpoint_name(e):
    # The server answers /api/<route>: the table's own name, quotes and semicolons included.
    return e["route"]


def files(api_name, endpoints, policy, template):
    return {"openapi.json": json.dumps(openapi(api_name, endpoints, policy), indent=2) + "\n"}


# The members of Style this style has nothing of its own for.
served = no_served
served_api = no_served_api
check_endpoint = serves_any
