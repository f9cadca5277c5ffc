"""Column kinds by database engine, and the description documents of a generated bundle.

A column's kind is engine-neutral ("int16", "int32", "int64", "decimal", "float", "boolean",
"string", "json", "bytes"); each engine has its own function from the catalogue's type text to a
kind. The documents (OpenAPI, proto, GraphQL schema, WSDL, MCP manifest) say what the preview
servers of bundles/ serve, so both read the same endpoint records.
"""

import re

from ..engines import mysql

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


# ---- kinds by engine -------------------------------------------------------------------------

_POSTGRES_KINDS = {
    "smallint": "int16",
    "int2": "int16",
    "integer": "int32",
    "int": "int32",
    "int4": "int32",
    "serial": "int32",
    "bigint": "int64",
    "int8": "int64",
    "bigserial": "int64",
    "oid": "int64",
    "numeric": "decimal",
    "decimal": "decimal",
    "real": "float",
    "float4": "float",
    "double precision": "float",
    "float8": "float",
    "boolean": "boolean",
    "bool": "boolean",
    "json": "json",
    "jsonb": "json",
    "bytea": "bytes",
}


def postgres_kind(type_text):
    """(kind, is_array) of a PostgreSQL type as format_type or information_schema writes it."""
    t = (type_text or "").strip().lower()
    array = t.endswith("[]") or t == "array"
    t = re.sub(r"\[\]$", "", t)
    t = re.sub(r"\(.*\)", "", t).strip()
    if t.startswith("_"):  # udt names of arrays
        array, t = True, t[1:]
    return _POSTGRES_KINDS.get(t, "string"), array


KIND_BY_ENGINE = {"postgresql": postgres_kind, "postgres": postgres_kind, "mysql": mysql.column_kind}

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


# ---- OpenAPI ---------------------------------------------------------------------------------

_NOT_FINITE = ["NaN", "Infinity", "-Infinity"]
# What the servers write for values that JSON has no type of its own for.
_LOCAL_DATE_TIME = r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?$"
_DURATION = r"^-?\d+:\d{2}:\d{2}(\.\d{1,6})?$"


def enum_labels(types):
    """{column: [labels]} of the enum columns among MySQL type texts ("enum('a','b')")."""
    out = {}
    for column, text in types.items():
        m = re.fullmatch(r"\s*enum\((.*)\)\s*", text or "", re.I | re.S)
        if m:
            out[column] = [v.replace("''", "'") for v in re.findall(r"'((?:[^']|'')*)'", m.group(1))]
    return out


def _base_type(db_type):
    t = re.sub(r"(\[\])+$", "", (db_type or "").strip().lower())
    return re.sub(r"\s+", " ", re.sub(r"\(.*?\)", "", t)).strip()


def _text_schema(db_type):
    base = _base_type(db_type)
    if base in ("timestamp with time zone", "timestamptz"):
        return {"type": "string", "format": "date-time"}
    if base == "date":
        return {"type": "string", "format": "date"}
    if base == "uuid":
        return {"type": "string", "format": "uuid"}
    if base in ("timestamp without time zone", "timestamp", "datetime"):
        return {"type": "string", "pattern": _LOCAL_DATE_TIME, "description": "date and time without an offset"}
    if base == "time":  # MySQL's, which may be negative or past a day
        return {"type": "string", "pattern": _DURATION, "description": "hours, minutes and seconds"}
    if base == "interval" or base.startswith("interval "):
        return {"type": "string", "description": "a duration as the database writes it (1 year 2 mons 3 days 04:05:06)"}
    return {"type": "string"}


def _value_schema(e, column, kind):
    """The schema of one value (one element of an array column), without null."""
    db_type = (e.get("db_types") or {}).get(column, "")
    labels = (e.get("enums") or {}).get(column)
    if labels:
        return {"type": "string", "enum": list(labels)}
    if kind in ("int16", "int32"):
        return {"type": "integer", "format": "int32"}
    unsigned = _base_type(db_type).startswith("bigint") and "unsigned" in db_type.lower()
    if kind == "int64" or unsigned:
        # Past 2**53 a JavaScript number loses digits: integers wider than int32 travel as their
        # digits (as GraphQL's BigInt does for the same columns).
        return {"type": "string", "format": "uint64" if unsigned else "int64"}
    if kind == "decimal":
        return {"type": "string", "format": "decimal", "description": "exact decimal text, or NaN, Infinity, -Infinity"}
    if kind == "float":
        single = _base_type(db_type) in ("real", "float4", "float")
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
    return _text_schema(db_type)


def _or_null(schema):
    """The schema admitting null too; OpenAPI 3.0 takes `nullable` only beside a `type`."""
    if "oneOf" in schema:
        schema["oneOf"][0]["nullable"] = True
    elif "type" in schema:
        schema["nullable"] = True
        if "enum" in schema:
            schema["enum"] = schema["enum"] + [None]
    return schema  # a schema without a type admits null already


def _field_schema(e, column, kind, array, nullable):
    override = e.get("type_overrides", {}).get(column)
    if column in e["masked"] or override == "string":
        schema = {"type": "string"}
    elif override:
        schema = {"type": override}
    else:
        schema = _value_schema(e, column, kind)
    if array:
        # Elements may be NULL whatever the column says; each dimension is a level of lists.
        for _ in range((e.get("dims") or {}).get(column, 1)):
            schema = {"type": "array", "items": _or_null(schema)}
    return _or_null(schema) if nullable else schema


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
_READ_ONLY = {"405": "The endpoint is read-only"}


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


def openapi(api_name, endpoints, ruled=False):
    """ruled: the bundle has access rules, so every operation may answer 401 and 403."""
    paths, schemas = {}, {}
    for e in endpoints:
        model = model_name(e)
        props = {name: _field_schema(e, c, k, a, n) for name, c, k, a, n in fields(e)}
        schemas[model] = {"type": "object", "properties": props}
        # Masked columns are always sent (as the mask), omitted ones never.
        required = [name for name, c, k, a, n in fields(e)]
        if required:
            schemas[model]["required"] = required
        ref = {"$ref": f"#/components/schemas/{model}"}
        # What a write may send: any of the fields that are not masked.
        schemas[f"{model}Input"] = {
            "type": "object",
            "properties": {name: props[name] for name, c, k, a, n in fields(e) if c not in e["masked"]},
            "additionalProperties": False,
        }
        params = _paging_params()
        for column in e["filterable"]:
            name = e["renames"].get(column, column)
            required = column in e["mandatory_filters"]
            params.append(
                {
                    "name": name,
                    "in": "query",
                    "required": required,
                    "schema": {"type": "string"},
                    "description": f"{'Mandatory' if required else 'Optional'} filter: {name}",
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
        writable = e["policy"] == "read_write" and not e.get("custom_query")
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
        if writable:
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
        else:  # a query endpoint refuses writes as a read-only table does
            ops["post"] = {
                "summary": f"Create {e['path']} (refused: read-only)",
                "operationId": f"create{model}",
                "responses": _responses({}, _READ_ONLY, ruled),
            }
        base = f"/api/{e['route']}"
        paths[base] = ops
        if e["key_columns"]:
            key_params = [
                {"name": name, "in": "path", "required": True, "schema": _value_schema(e, column, kind)}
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
            for verb in ("put", "patch", "delete"):
                op = {"operationId": f"{verb}{model}", "parameters": key_params}
                if writable:
                    refusals = dict(missing, **{"409": "The change conflicts with existing data"})
                    if verb != "delete":
                        op["requestBody"] = body
                        refusals.update(_BODY_REFUSALS)
                    op["responses"] = _responses({"200": ("OK", ref)}, refusals, ruled)
                else:
                    op["summary"] = f"{verb.capitalize()} one {e['path']} (refused: read-only)"
                    op["responses"] = _responses({}, dict(_READ_ONLY, **{"400": missing["400"]}), ruled)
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
    doc = {
        "openapi": "3.0.3",
        "info": {
            "title": api_name,
            "version": LIB_VERSION,
            "description": "64-bit integers and exact decimals travel as JSON strings of their digits "
            "(format int64, uint64, decimal); NaN, Infinity and -Infinity as those strings.",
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


# ---- proto -----------------------------------------------------------------------------------

_PROTO_SCALAR = {
    "int16": "int32",
    "int32": "int32",
    "int64": "int64",
    "float": "double",
    "boolean": "bool",
    "bytes": "bytes",
}
_PROTO_WRAPPER = {
    "int32": "Int32Value",
    "int64": "Int64Value",
    "double": "DoubleValue",
    "bool": "BoolValue",
    "bytes": "BytesValue",
    "string": "StringValue",
}


def proto_scalar(kind):
    """Decimals travel as text so no digit is lost; JSON as its text."""
    return _PROTO_SCALAR.get(kind, "string")


def proto_package(api_name):
    return identifier(api_name).lower()


def proto_service(api_name):
    # Its own suffix, so a bundle named after its one table does not clash with the row message.
    return f"{camel(api_name)}Service"


def proto(api_name, endpoints):
    lines = [
        'syntax = "proto3";',
        "",
        f"package {proto_package(api_name)};",
        "",
        'import "google/protobuf/wrappers.proto";',
        "",
    ]
    rpcs = []
    elements = _proto_elements(endpoints)
    for e in endpoints:
        model = model_name(e)
        lines.append(f"message {model} {{")
        for i, (name, _, kind, array, nullable) in enumerate(fields(e), start=1):
            scalar = proto_scalar(kind)
            if array:
                # A message, so that a NULL array (absent) differs from an empty one.
                lines.append(f"  {elements[scalar][1]} {identifier(name)} = {i};")
            elif nullable:
                lines.append(f"  google.protobuf.{_PROTO_WRAPPER[scalar]} {identifier(name)} = {i};")
            else:
                lines.append(f"  {scalar} {identifier(name)} = {i};")
        lines += [
            "}",
            "",
            f"message List{model}Request {{",
            "  int32 limit = 1;",
            "  int32 offset = 2;",
            "}",
            "",
            f"message List{model}Response {{",
            f"  repeated {model} items = 1;",
            "}",
            "",
        ]
        rpcs.append(f"  rpc List{model}(List{model}Request) returns (List{model}Response);")
        rpcs.append(f"  rpc Stream{model}(List{model}Request) returns (stream {model});")
        if e["key_columns"]:
            lines.append(f"message Get{model}Request {{")
            for i, (name, _, kind) in enumerate(key_fields(e), start=1):
                lines.append(f"  {proto_scalar(kind)} {identifier(name)} = {i};")
            lines += ["}", ""]
            rpcs.append(f"  rpc Get{model}(Get{model}Request) returns ({model});")
            rpcs.append(f"  rpc Collect{model}(stream Get{model}Request) returns (List{model}Response);")
            rpcs.append(f"  rpc Lookup{model}(stream Get{model}Request) returns (stream {model});")
    for scalar, (element, array) in sorted(elements.items(), key=lambda item: item[1]):
        lines += [
            "// The value of an array column, absent when the column is NULL: its elements in order.",
            f"message {array} {{",
            f"  repeated {element} items = 1;",
            "}",
            "",
            "// One element of an array: without a value and an array it is a NULL element; the elements",
            "// of a multidimensional array are the arrays of its next dimension.",
            f"message {element} {{",
            f"  optional {scalar} value = 1;",
            f"  {array} array = 2;",
            "}",
            "",
        ]
    lines += [f"service {proto_service(api_name)} {{"] + rpcs + ["}", ""]
    return "\n".join(lines)


def _proto_elements(endpoints):
    """{scalar: (element, array message names)} of the array columns' element kinds, clear of the models' names."""
    # Only a row message can end in "Element" or "Array", and none ends in "_".
    taken = {model_name(e) for e in endpoints}
    out = {}
    for e in endpoints:
        for _, _, kind, array, _ in fields(e):
            scalar = proto_scalar(kind)
            if array and scalar not in out:
                names = []
                for suffix in ("Element", "Array"):
                    name = f"{camel(scalar)}{suffix}"
                    while name in taken:
                        name += "_"
                    names.append(name)
                out[scalar] = tuple(names)
    return out


# ---- GraphQL ---------------------------------------------------------------------------------

_GQL = {
    "int16": "Int",
    "int32": "Int",
    "int64": "BigInt",
    "decimal": "Decimal",
    "float": "Double",
    "boolean": "Boolean",
    "json": "JSON",
}


def graphql_type(kind):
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
            t = graphql_type(kind)
            for _ in range((e.get("dims") or {}).get(c, 1) if array else 0):
                t = f"[{t}]"
            lines.append(f"  {identifier(name)}: {t}{'' if nullable else '!'}")
        lines += ["}", ""]
        queries.append(f"  {identifier(e['path'])}(limit: Int = 100, offset: Int = 0): [{model}!]!")
        if e["key_columns"]:
            args = ", ".join(f"{identifier(n)}: {graphql_type(k)}!" for n, _, k in key_fields(e))
            queries.append(f"  {graphql_by_key_field(e)}({args}): {model}")
    return "\n".join(lines + ["type Query {"] + queries + ["}", ""])


# ---- WSDL ------------------------------------------------------------------------------------

_XSD = {
    "int16": "xsd:short",
    "int32": "xsd:int",
    "int64": "xsd:long",
    "decimal": "tns:Decimal",
    "float": "xsd:double",
    "boolean": "xsd:boolean",
    "bytes": "xsd:base64Binary",
}
# Element types of the array wrappers, one per kind that occurs.
_XSD_ARRAY = {
    "int16": "ShortArray",
    "int32": "IntArray",
    "int64": "LongArray",
    "decimal": "DecimalArray",
    "float": "DoubleArray",
    "boolean": "BooleanArray",
    "bytes": "Base64BinaryArray",
    "json": "StringArray",
    "string": "StringArray",
}
_WSDL_NOTE = (
    "Every answer validates against this schema. NULL is an element with xsi:nil=&quot;true&quot;, also "
    "inside an array (an array is one element holding an item element per value, in order; the items "
    "of a multidimensional array are the arrays of its next dimension). Exact "
    "numbers keep every digit (Decimal: a plain decimal, or NaN, Infinity, -Infinity); doubles use "
    "NaN, INF and -INF. A text holding characters that XML 1.0 cannot carry (control characters "
    "other than tab, line feed and carriage return) is sent as the base64 of its UTF-8 bytes, its "
    "element marked xsi:type=&quot;tns:Base64Text&quot;; a request may mark a key the same way. "
    "Requests are the Request elements of the operations; SOAPAction may be left out, and when "
    "given must name the operation of the body."
)


def xsd_type(kind):
    return _XSD.get(kind, "xsd:string")


def soap_namespace(api_name):
    return f"urn:corvane:{identifier(api_name)}"


def soap_action(api_name, operation):
    return f"{soap_namespace(api_name)}#{operation}"


def _xsd_shared(array_types):
    types = [
        f"<xsd:annotation><xsd:documentation>{_WSDL_NOTE}</xsd:documentation></xsd:annotation>",
        # Exact decimals of any length (validators may cap xsd:decimal's digits) and the non-finite names.
        '<xsd:simpleType name="Decimal"><xsd:union memberTypes="xsd:decimal">'
        '<xsd:simpleType><xsd:restriction base="xsd:string">'
        '<xsd:pattern value="[+\\-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)|NaN|Infinity|-Infinity"/>'
        "</xsd:restriction></xsd:simpleType></xsd:union></xsd:simpleType>",
        '<xsd:simpleType name="Base64Text"><xsd:annotation><xsd:documentation>A text as the base64 of its '
        "UTF-8 bytes, for characters XML 1.0 cannot carry.</xsd:documentation></xsd:annotation>"
        '<xsd:restriction base="xsd:string"><xsd:pattern value="[A-Za-z0-9+/]*={0,2}"/></xsd:restriction>'
        "</xsd:simpleType>",
    ]
    for wrapper, (item, nillable) in sorted(array_types.items()):
        types.append(
            f'<xsd:complexType name="{wrapper}"><xsd:sequence>'
            f'<xsd:element name="item" type="{item}"{nillable} minOccurs="0" maxOccurs="unbounded"/>'
            "</xsd:sequence></xsd:complexType>"
        )
    return types


def wsdl(api_name, endpoints, location="http://127.0.0.1:8080/soap"):
    service = f"{camel(api_name)}Service"
    ns = soap_namespace(api_name)
    types, messages, ops, bindings = [], [], [], []
    array_types = {}

    def operation(name, request, response):
        messages.append(f'<message name="{name}Input"><part name="parameters" element="tns:{request}"/></message>')
        messages.append(f'<message name="{name}Output"><part name="parameters" element="tns:{response}"/></message>')
        ops.append(
            f'<operation name="{name}"><input message="tns:{name}Input"/>'
            f'<output message="tns:{name}Output"/></operation>'
        )
        bindings.append(
            f'<operation name="{name}"><soap:operation soapAction="{soap_action(api_name, name)}" style="document"/>'
            '<input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation>'
        )

    for e in endpoints:
        model = model_name(e)
        elements = []
        for name, column, kind, array, nullable in fields(e):
            if array:
                wrapper = _XSD_ARRAY.get(kind, "StringArray")
                array_types[wrapper] = (xsd_type(kind), ' nillable="true"')
                # A multidimensional array holds an item per array of its next dimension.
                for d in range(2, (e.get("dims") or {}).get(column, 1) + 1):
                    inner, wrapper = wrapper, f"{wrapper[: -len('Array')]}Array{d}D"
                    array_types[wrapper] = (f"tns:{inner}", "")
                typed = f"tns:{wrapper}"
            else:
                typed = xsd_type(kind)
            attrs = [f'name="{identifier(name)}"', f'type="{typed}"']
            if nullable:
                attrs.append('nillable="true"')
            elements.append(f'<xsd:element {" ".join(attrs)}/>')
        types.append(
            f'<xsd:complexType name="{model}"><xsd:sequence>{"".join(elements)}</xsd:sequence>' "</xsd:complexType>"
        )
        types.append(
            f'<xsd:element name="List{model}Request"><xsd:complexType><xsd:sequence>'
            '<xsd:element name="limit" type="xsd:int" minOccurs="0"/>'
            '<xsd:element name="offset" type="xsd:int" minOccurs="0"/>'
            "</xsd:sequence></xsd:complexType></xsd:element>"
        )
        types.append(
            f'<xsd:element name="List{model}Response"><xsd:complexType><xsd:sequence>'
            f'<xsd:element name="item" type="tns:{model}" minOccurs="0" maxOccurs="unbounded"/>'
            "</xsd:sequence></xsd:complexType></xsd:element>"
        )
        operation(f"List{model}", f"List{model}Request", f"List{model}Response")
        if e["key_columns"]:
            keys = "".join(f'<xsd:element name="{identifier(n)}" type="{xsd_type(k)}"/>' for n, _, k in key_fields(e))
            types.append(
                f'<xsd:element name="Get{model}Request"><xsd:complexType><xsd:sequence>{keys}'
                "</xsd:sequence></xsd:complexType></xsd:element>"
            )
            types.append(
                f'<xsd:element name="Get{model}Response"><xsd:complexType><xsd:sequence>'
                f'<xsd:element name="item" type="tns:{model}"/>'
                "</xsd:sequence></xsd:complexType></xsd:element>"
            )
            operation(f"Get{model}", f"Get{model}Request", f"Get{model}Response")
    types = _xsd_shared(array_types) + types
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<definitions name="{service}" targetNamespace="{ns}" xmlns="http://schemas.xmlsoap.org/wsdl/" '
        f'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="{ns}" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema">\n'
        f'<types><xsd:schema targetNamespace="{ns}" xmlns:tns="{ns}" elementFormDefault="qualified">'
        f'{"".join(types)}</xsd:schema></types>\n' + "\n".join(messages) + "\n"
        f'<portType name="{service}PortType">{"".join(ops)}</portType>\n'
        f'<binding name="{service}Binding" type="tns:{service}PortType">'
        '<soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>'
        f'{"".join(bindings)}</binding>\n'
        f'<service name="{service}"><port name="{service}Port" binding="tns:{service}Binding">'
        f'<soap:address location="{location}"/></port></service>\n'
        "</definitions>\n"
    )


# ---- MCP -------------------------------------------------------------------------------------


def mcp_manifest(api_name, endpoints):
    tools = []
    for e in endpoints:
        tools.append(
            {
                "name": f"search_{e['path']}",
                "description": f"Search {e['path']}",
                "inputSchema": {
                    "type": "object",
                    "properties": {"limit": {"type": "integer", "minimum": 1, "maximum": 1000}},
                },
            }
        )
        if e["policy"] == "read_write":
            tools.append(
                {
                    "name": f"insert_{e['path']}",
                    "description": f"Insert into {e['path']}",
                    "inputSchema": {
                        "type": "object",
                        "properties": {name: _field_schema(e, c, k, a, n) for name, c, k, a, n in fields(e)},
                    },
                }
            )
    return {"name": api_name, "version": LIB_VERSION, "tools": tools}


# ---- what the preview servers read -----------------------------------------------------------


def served(api_name, e):
    """The names an endpoint's documents use, so the servers need none of the rules above."""
    return {
        "model": model_name(e),
        "fields": [
            {"name": n, "ident": identifier(n), "column": c, "kind": k, "array": a, "nullable": nl}
            for n, c, k, a, nl in fields(e)
        ],
        "keys": [{"name": n, "ident": identifier(n), "column": c, "kind": k} for n, c, k in key_fields(e)],
        "graphql_list": identifier(e["path"]),
        "graphql_by_key": graphql_by_key_field(e),
    }


def served_api(api_name):
    return {
        "proto_package": proto_package(api_name),
        "proto_service": proto_service(api_name),
        "soap_namespace": soap_namespace(api_name),
        "soap_service": f"{camel(api_name)}Service",
    }
