"""JSON Schemas of a column's values, as the OpenAPI document and the MCP manifest state them."""

from .common import WKT_WORDS, base_type, bounds_text, digits_as_text, form_words, int_bounds

_NOT_FINITE = ["NaN", "Infinity", "-Infinity"]
# What the servers write for values that JSON has no type of its own for.
_LOCAL_DATE_TIME = r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?$"
_DURATION = r"^-?\d+:\d{2}:\d{2}(\.\d{1,6})?$"


_FORM_SCHEMAS = {
    "date-time": {"type": "string", "format": "date-time"},
    "date": {"type": "string", "format": "date"},
    "uuid": {"type": "string", "format": "uuid"},
    "local-date-time": {
        "type": "string",
        "pattern": _LOCAL_DATE_TIME,
        "description": "date and time without an offset",
    },
    "time": {"type": "string", "description": "time of day without an offset (03:04:05 or 03:04:05.123456)"},
    "time-offset": {"type": "string", "description": "time of day with its offset (03:04:05+02:00)"},
    "duration": {"type": "string", "pattern": _DURATION, "description": "hours, minutes and seconds"},
    "interval": {
        "type": "string",
        "description": "a duration as the database writes it (1 year 2 mons 3 days 04:05:06)",
    },
    "wkt": {"type": "string", "description": WKT_WORDS},
}


def _text_schema(e, column):
    form = (e.get("forms") or {}).get(column)
    if form == "geometric":
        return {"type": "string", "description": form_words(e, column)}
    return dict(_FORM_SCHEMAS.get(form or "", {"type": "string"}))


def value_schema(e, column, kind):
    """The schema of one value (one element of an array column), without null."""
    db_type = (e.get("db_types") or {}).get(column, "")
    labels = (e.get("enums") or {}).get(column)
    if labels:
        return {"type": "string", "enum": list(labels)}
    bounds = int_bounds(e, column, kind)
    if kind in ("int16", "int32"):
        schema = {"type": "integer", "format": "int32"}
        if bounds:
            schema["minimum"], schema["maximum"] = bounds
        return schema
    if kind == "int64" and not digits_as_text(e, column, kind):
        # An unsigned 32-bit integer: every value is a JSON number a JavaScript client reads whole.
        schema = {"type": "integer", "format": "int64"}
        if bounds:
            schema["minimum"], schema["maximum"] = bounds
        return schema
    unsigned = base_type(db_type).startswith("bigint") and "unsigned" in db_type.lower()
    if kind == "int64" or unsigned:
        # Past 2**53 a JavaScript number loses digits: integers wider than int32 travel as their
        # digits (as GraphQL's BigInt does for the same columns); a bound of a text is its words.
        schema = {"type": "string", "format": "uint64" if unsigned else "int64"}
        if bounds:
            schema["description"] = f"an integer {bounds_text(bounds)}"
        return schema
    if kind == "decimal":
        return {"type": "string", "format": "decimal", "description": "exact decimal text, or NaN, Infinity, -Infinity"}
    if kind == "float":
        single = base_type(db_type) in ("real", "float4", "float")
        return {
            "oneOf": [
                {"type": "number", "format": "float" if single else "double"},
                {"type": "string", "enum": list(_NOT_FINITE)},
            ]
        }
    if kind == "boolean":
        return {"type": "boolean"}
    if kind == "json":
        return {"description": "any JSON value"}
    if kind == "bytes":
        return {"type": "string", "format": "byte", "description": "base64"}
    return _text_schema(e, column)


def _or_null(schema):
    """The schema admitting null too; OpenAPI 3.0 takes `nullable` only beside a `type`."""
    if "oneOf" in schema:
        schema["oneOf"][0]["nullable"] = True
    elif "type" in schema:
        schema["nullable"] = True
        if "enum" in schema:
            schema["enum"] = schema["enum"] + [None]
    return schema  # a schema without a type admits null already


def filter_schema(e, column):
    """The schema of a filter's value on the column: the value in the form the API serves it."""
    kind = e["kinds"].get(column, "string")
    override = e.get("type_overrides", {}).get(column)
    if column in e["masked"] or override == "string":
        return {"type": "string"}
    if override:
        return {"type": override}
    if e["arrays"].get(column):
        return {"type": "string", "description": "the JSON array as served ([1,2]), compared by value"}
    if kind == "json":
        return {"type": "string", "description": "JSON text, compared by value"}
    schema = value_schema(e, column, kind)
    if kind == "decimal":
        schema["description"] = "a number, compared by value (10.5 equals 10.50), or NaN, Infinity, -Infinity"
    return schema


def field_schema(e, column, kind, array, nullable):
    override = e.get("type_overrides", {}).get(column)
    if column in e["masked"] or override == "string":
        schema = {"type": "string"}
    elif override:
        schema = {"type": override}
    else:
        schema = value_schema(e, column, kind)
    if array:
        # Elements may be NULL whatever the column says; each dimension is a level of lists.
        for _ in range((e.get("dims") or {}).get(column, 1)):
            schema = {"type": "array", "items": _or_null(schema)}
    return _or_null(schema) if nullable else schema
