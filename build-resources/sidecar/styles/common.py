"""What every style's documents share: the names they give tables and fields, and the fields an
endpoint shows. A column's kind is engine-neutral ("int16", "int32", "int64", "decimal", "float",
"boolean", "string", "json", "bytes"); the engines map their type texts to it."""

import re

LIB_VERSION = "1.0.0"
KINDS = ("int16", "int32", "int64", "decimal", "float", "boolean", "string", "json", "bytes")


def identifier(text, fallback="api"):
    """A name usable in proto, GraphQL and WSDL documents."""
    cleaned = re.sub(r"[^A-Za-z0-9_]", "_", text or "").strip("_") or fallback
    return cleaned if not cleaned[0].isdigit() else f"_{cleaned}"


def camel(text):
    return "".join(p[:1].upper() + p[1:] for p in identifier(text).split("_") if p) or "Api"


# Names the documents define themselves; a table named like one gets a suffix.
_RESERVED = {
    "Query",
    "Mutation",
    "Subscription",
    "BigInt",
    "UnsignedInt",
    "Decimal",
    "Double",
    "JSON",
    "Int",
    "Float",
    "String",
    "Boolean",
    "ID",
    "Error",
    # the WSDL's own types
    "Base64Text",
    "ShortArray",
    "IntArray",
    "LongArray",
    "DecimalArray",
    "DoubleArray",
    "BooleanArray",
    "Base64BinaryArray",
    "StringArray",
}


def model_name(e):
    name = camel(e["path"])
    return f"{name}Row" if name in _RESERVED else name


def route_segment(text):
    """The REST path segment of a name, as the page's field-mapping preview writes it."""
    return re.sub(r"_+", "_", re.sub(r"[.\s-]+", "_", text or "")).lower()


_JSON_TYPE_OF_KIND = {
    "int16": "integer",
    "int32": "integer",
    "int64": "integer",
    "decimal": "number",
    "float": "number",
    "boolean": "boolean",
    "json": "object",
}


def json_type(kind):
    return _JSON_TYPE_OF_KIND.get(kind, "string")


# What the HTTP styles' servers bound each statement by (preview_runtime/settings.py).
STATEMENT_README = (
    "\nStatements: one runs at most CORVANE_PREVIEW_STATEMENT_TIMEOUT_S seconds (30 by default), waits\n"
    "for a lock or a database connection included; past it the call is answered with a timeout and\n"
    "the statement is stopped, as it is when a caller goes away before its answer. The runtime's\n"
    "settings are listed in preview_runtime/__init__.py.\n"
)


# ---- the fields an endpoint shows ------------------------------------------------------------


def fields(e):
    """[(public name, column, kind, is_array, nullable)] of the columns the API shows."""
    out = []
    for c in e["columns"]:
        if c in e["omitted"]:
            continue
        kind = "string" if c in e["masked"] else e["kinds"].get(c, "string")
        array = e["arrays"].get(c, False) and c not in e["masked"]
        out.append((e["renames"].get(c, c), c, kind, array, e["nullable"].get(c, True)))
    return out


def key_fields(e):
    """[(public name, column, kind)] of the key columns."""
    return [(e["renames"].get(c, c), c, e["kinds"].get(c, "string")) for c in e["key_columns"]]


# JavaScript reads every JSON number as a double; these forms keep every digit for it.
JSON_NUMBERS_README = (
    "\nNumbers: 64-bit integers (bigint, signed or unsigned) and exact decimals (numeric, decimal, money's\n"
    "amount) travel as JSON strings of their digits, NaN, Infinity and -Infinity as those strings;\n"
    "integers of 32 bits or fewer (signed or unsigned) and floating-point numbers stay JSON numbers.\n"
    "Inputs take the string form or a number.\n"
)


def digits_as_text(e, column, kind):
    """Whether JSON carries the column's values as the text of their digits (an endpoint stored
    before the engines said so: every 64-bit integer and decimal)."""
    listed = e.get("digits_as_text")
    if listed is None:
        return kind in ("int64", "decimal")
    return kind in ("int64", "decimal") and column in listed


def served(e):
    """The names every style's server reads of an endpoint."""
    return {
        "model": model_name(e),
        "fields": [
            {
                "name": n,
                "ident": identifier(n),
                "column": c,
                "kind": k,
                "array": a,
                "nullable": nl,
                "digits_as_text": digits_as_text(e, c, k),
                # The text form a filter's value is read in (None: the column's kind says it).
                "form": None if c in e["masked"] else (e.get("forms") or {}).get(c),
            }
            for n, c, k, a, nl in fields(e)
        ],
        "keys": [{"name": n, "ident": identifier(n), "column": c, "kind": k} for n, c, k in key_fields(e)],
    }


# ---- the bounds of integer columns -----------------------------------------------------------

_KIND_BITS = {"int16": 16, "int32": 32, "int64": 64}


def int_bounds(e, column, kind):
    """(lowest, highest) of an integer column: as its engine read them from its type ("bounds"),
    else those of its kind; None for a column shown as no integer (a masked one, say)."""
    if kind not in ("int16", "int32", "int64", "decimal"):
        return None
    bounds = (e.get("bounds") or {}).get(column)
    if bounds:
        return tuple(bounds)
    bits = _KIND_BITS.get(kind)
    return (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if bits else None


def bounds_text(bounds):
    return f"from {bounds[0]} to {bounds[1]}"


def bounds_note(e, column, kind):
    """The words of an integer column's bounds ("from 0 to 255"), or None."""
    bounds = int_bounds(e, column, kind)
    return bounds_text(bounds) if bounds else None


# ---- text forms the documents name ----------------------------------------------------------

WKT_WORDS = "a geometry as WKT, well-known text (POINT(-112.8185647 49.6999986))"
# PostgreSQL's text forms of its geometric types, as it writes them.
_GEOMETRIC_EXAMPLES = {
    "point": "(1,2)",
    "line": "{1,-1,0}",
    "lseg": "[(0,0),(1,1)]",
    "box": "(1,1),(0,0)",
    "path": "((0,0),(1,1),(1,0))",
    "polygon": "((0,0),(1,1),(1,0))",
    "circle": "<(0,0),1>",
}


def base_type(db_type):
    """A type's text without its modifiers and array marks: "numeric(10,2)[]" is "numeric"."""
    t = re.sub(r"(\[\])+$", "", (db_type or "").strip().lower())
    return re.sub(r"\s+", " ", re.sub(r"\(.*?\)", "", t)).strip()


def form_words(e, column):
    """The words of a text form JSON Schema has no format for (WKT, a geometric type's text), or
    None."""
    form = (e.get("forms") or {}).get(column)
    if form == "geometric":
        base = base_type((e.get("db_types") or {}).get(column, ""))
        return f"a {base} in PostgreSQL's text form ({_GEOMETRIC_EXAMPLES.get(base, '(1,2)')})"
    return WKT_WORDS if form == "wkt" else None


def value_note(e, column, kind):
    """What a document without JSON Schema notes beside a field: an integer's bounds, or the text
    form of values that are more than text (a geometry's WKT)."""
    if column in e["masked"]:
        return None
    return bounds_note(e, column, kind) or form_words(e, column)


# What a style answers for a member of Style (styles/__init__.py) it has nothing of its own for:
# its server reads no names beside the shared ones, answers an endpoint by its path, serves any.
def no_served(api_name, e):
    return {}


def no_served_api(api_name):
    return {}


def path_name(e):
    return e["path"]


def serves_any(e):
    pass
