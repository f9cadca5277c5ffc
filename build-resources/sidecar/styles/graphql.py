"""GraphQL: the schema of the GraphQL preview server."""

from .common import bounds_note, value_note, digits_as_text, JSON_NUMBERS_README, STATEMENT_README, fields, identifier
from .common import key_fields, model_name
from .common import no_served_api, path_name, serves_any

_GQL = {
    "int16": "Int",
    "int32": "Int",
    "int64": "BigInt",
    "decimal": "Decimal",
    "float": "Double",
    "boolean": "Boolean",
    "json": "JSON",
}


def graphql_type(e, column, kind):
    # A 64-bit kind whose values all fit 32 bits unsigned travels as a number: Int holds 31 bits.
    if kind == "int64" and not digits_as_text(e, column, kind):
        return "UnsignedInt"
    return _GQL.get(kind, "String")


def graphql_by_key_field(e):
    return f"{identifier(e['path'])}ByKey"


def graphql(endpoints):
    lines = [
        "schema {",
        "  query: Query",
        "}",
        "",
        "# A whole number of up to 64 bits, written as a JSON string of its digits (a JSON number is",
        "# taken too).",
        "scalar BigInt",
        "",
        "# A whole number from 0 to 4294967295, written as a JSON number.",
        "scalar UnsignedInt",
        "",
        "# An exact decimal number written as a JSON string, or the text NaN, Infinity or -Infinity.",
        "scalar Decimal",
        "",
        "# A floating-point number written as a JSON number, or the text NaN, Infinity or -Infinity.",
        "scalar Double",
        "",
        "# Any JSON value.",
        "scalar JSON",
        "",
    ]
    queries = []
    for e in endpoints:
        model = model_name(e)
        lines.append(f"type {model} {{")
        for name, c, kind, array, nullable in fields(e):
            t = graphql_type(e, c, kind)
            for _ in range((e.get("dims") or {}).get(c, 1) if array else 0):
                t = f"[{t}]"
            note = value_note(e, c, kind)
            if note:
                lines.append(f"  # {note}")
            lines.append(f"  {identifier(name)}: {t}{'' if nullable else '!'}")
        lines += ["}", ""]
        queries.append(f"  {identifier(e['path'])}(limit: Int = 100, offset: Int = 0): [{model}!]!")
        if e["key_columns"]:
            args = ", ".join(f"{identifier(n)}: {graphql_type(e, c, k)}!" for n, c, k in key_fields(e))
            # Comments, as the servers' GraphQL reads no descriptions.
            notes = [f"{identifier(n)} {bounds_note(e, c, k)}" for n, c, k in key_fields(e) if bounds_note(e, c, k)]
            if notes:
                queries.append(f"  # {'; '.join(notes)}")
            queries.append(f"  {graphql_by_key_field(e)}({args}): {model}")
    return "\n".join(lines + ["type Query {"] + queries + ["}", ""])


ID = "graphql"
SERVER = "graphql_server.py"
TOKEN_ROAD = 'the header "Authorization: Bearer <token>"'
# The limits graphql_server.py holds queries to.
README_NOTES = (
    JSON_NUMBERS_README
    + (
        "\nLimits: a query's selections and values may nest 32 levels deep, fragments expanded; a\n"
        "deeper query, a fragment that spreads itself and a literal its type cannot hold are refused with\n"
        "400 and the reason. A request whose fields may read more rows than CORVANE_PREVIEW_MAX_ROWS\n"
        "(10,000 by default; each list its limit, each row by key one) is refused with the error code\n"
        '"too_many_rows" before anything is read.\n'
    )
    + STATEMENT_README
)


def files(api_name, endpoints, policy, template):
    return {"schema.graphql": graphql(endpoints)}


def served(api_name, e):
    return {"graphql_list": identifier(e["path"]), "graphql_by_key": graphql_by_key_field(e)}


# The members of Style this style has nothing of its own for.
served_api = no_served_api
endpoint_name = path_name
check_endpoint = serves_any
