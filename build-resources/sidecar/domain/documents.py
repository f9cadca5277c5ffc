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
    "JSON",
    "Int",
    "Float",
    "String",
    "Boolean",
    "ID",
    "Error",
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

_NOT_FINITE = {"type": "string", "enum": ["NaN", "Infinity", "-Infinity"]}


def _json_schema(kind, override=None):
    if override:
        return {"type": override}
    if kind in ("int16", "int32"):
        return {"type": "integer", "format": "int32"}
    if kind == "int64":
        return {"type": "integer", "format": "int64"}
    if kind in ("decimal", "float"):
        return {"oneOf": [{"type": "number"}, dict(_NOT_FINITE)]}
    if kind == "boolean":
        return {"type": "boolean"}
    if kind == "json":
        return {"description": "any JSON value"}
    if kind == "bytes":
        return {"type": "string", "format": "byte"}
    return {"type": "string"}


def _field_schema(e, column, kind, array, nullable):
    override = e.get("type_overrides", {}).get(column) if column not in e["masked"] else None
    schema = _json_schema(kind, override)
    if array:
        schema = {"type": "array", "items": schema}
    if nullable:
        schema["nullable"] = True
    return schema


def openapi(api_name, endpoints, secured=False):
    """secured: the bundle has access rules, so callers present a bearer token."""
    paths, schemas = {}, {}
    for e in endpoints:
        model = model_name(e)
        props = {name: _field_schema(e, c, k, a, n) for name, c, k, a, n in fields(e)}
        schemas[model] = {
            "type": "object",
            "properties": props,
            "required": [name for name, c, k, a, n in fields(e) if not n],
        }
        if not schemas[model]["required"]:
            del schemas[model]["required"]
        ref = {"$ref": f"#/components/schemas/{model}"}
        params = [
            {
                "name": "page",
                "in": "query",
                "required": False,
                "schema": {"type": "integer", "default": 1, "minimum": 1},
                "description": "Page number (1-based)",
            },
            {
                "name": "per_page",
                "in": "query",
                "required": False,
                "schema": {"type": "integer", "default": 20, "minimum": 1},
                "description": "Results per page",
            },
        ]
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
            "properties": {"items": {"type": "array", "items": ref}, "count": {"type": "integer"}},
        }
        error = {
            "description": "Refused",
            "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}},
        }
        ops = {
            "get": {
                "summary": f"List {e['path']}",
                "operationId": f"list{model}",
                "parameters": params,
                "responses": {
                    "200": {"description": "OK", "content": {"application/json": {"schema": listing}}},
                    "400": error,
                    "403": error,
                },
            }
        }
        writable = e["policy"] == "read_write" and not e.get("custom_query")
        if writable:
            ops["post"] = {
                "summary": f"Create {e['path']}",
                "operationId": f"create{model}",
                "requestBody": {"required": True, "content": {"application/json": {"schema": ref}}},
                "responses": {
                    "201": {"description": "Created", "content": {"application/json": {"schema": ref}}},
                    "400": error,
                    "403": error,
                    "409": error,
                },
            }
        base = f"/api/{e['route']}"
        paths[base] = ops
        if e["key_columns"]:
            key_params = [
                {"name": name, "in": "path", "required": True, "schema": _json_schema(kind)}
                for name, _, kind in key_fields(e)
            ]
            item = {
                "get": {
                    "summary": f"Get one {e['path']}",
                    "operationId": f"get{model}",
                    "parameters": key_params,
                    "responses": {
                        "200": {"description": "OK", "content": {"application/json": {"schema": ref}}},
                        "403": error,
                        "404": error,
                    },
                }
            }
            if writable:
                for verb in ("put", "patch", "delete"):
                    op = {
                        "operationId": f"{verb}{model}",
                        "parameters": key_params,
                        "responses": {
                            "200": {"description": "OK", "content": {"application/json": {"schema": ref}}},
                            "400": error,
                            "403": error,
                            "404": error,
                        },
                    }
                    if verb != "delete":
                        op["requestBody"] = {"required": True, "content": {"application/json": {"schema": ref}}}
                    item[verb] = op
            paths[base + "".join(f"/{{{name}}}" for name, _, _ in key_fields(e))] = item
    schemas["Error"] = {
        "type": "object",
        "properties": {
            "error": {"type": "object", "properties": {"code": {"type": "string"}, "message": {"type": "string"}}}
        },
    }
    doc = {
        "openapi": "3.0.3",
        "info": {"title": api_name, "version": LIB_VERSION},
        "paths": paths,
        "components": {"schemas": schemas},
    }
    if secured:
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
    for e in endpoints:
        model = model_name(e)
        lines.append(f"message {model} {{")
        for i, (name, _, kind, array, nullable) in enumerate(fields(e), start=1):
            scalar = proto_scalar(kind)
            if array:
                lines.append(f"  repeated {scalar} {identifier(name)} = {i};")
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
    lines += [f"service {proto_service(api_name)} {{"] + rpcs + ["}", ""]
    return "\n".join(lines)


# ---- GraphQL ---------------------------------------------------------------------------------

_GQL = {
    "int16": "Int",
    "int32": "Int",
    "int64": "BigInt",
    "decimal": "Decimal",
    "float": "Decimal",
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
        "# A whole number of up to 64 bits, written as a JSON number.",
        "scalar BigInt",
        "",
        "# An exact decimal number, or the text NaN, Infinity or -Infinity.",
        "scalar Decimal",
        "",
        "# Any JSON value.",
        "scalar JSON",
        "",
    ]
    queries = []
    for e in endpoints:
        model = model_name(e)
        lines.append(f"type {model} {{")
        for name, _, kind, array, nullable in fields(e):
            t = graphql_type(kind)
            t = f"[{t}]" if array else t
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


def xsd_type(kind):
    return _XSD.get(kind, "xsd:string")


def soap_namespace(api_name):
    return f"urn:corvane:{identifier(api_name)}"


def wsdl(api_name, endpoints, location="http://127.0.0.1:8080/soap"):
    service = f"{camel(api_name)}Service"
    ns = soap_namespace(api_name)
    # Exact decimals of any length (validators may cap xsd:decimal's digits) and the non-finite names.
    types = [
        '<xsd:simpleType name="Decimal"><xsd:union memberTypes="xsd:decimal">'
        '<xsd:simpleType><xsd:restriction base="xsd:string">'
        '<xsd:pattern value="[+\\-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)|NaN|Infinity|-Infinity"/>'
        "</xsd:restriction></xsd:simpleType></xsd:union></xsd:simpleType>"
    ]
    messages, ops, bindings = [], [], []

    def operation(name, request, response):
        messages.append(f'<message name="{name}Input"><part name="parameters" element="tns:{request}"/></message>')
        messages.append(f'<message name="{name}Output"><part name="parameters" element="tns:{response}"/></message>')
        ops.append(
            f'<operation name="{name}"><input message="tns:{name}Input"/>'
            f'<output message="tns:{name}Output"/></operation>'
        )
        bindings.append(
            f'<operation name="{name}"><soap:operation soapAction="{ns}#{name}"/>'
            '<input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation>'
        )

    for e in endpoints:
        model = model_name(e)
        elements = []
        for name, _, kind, array, nullable in fields(e):
            attrs = [f'name="{identifier(name)}"', f'type="{xsd_type(kind)}"']
            if array:
                attrs += ['minOccurs="0"', 'maxOccurs="unbounded"']
            elif nullable:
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
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<definitions name="{service}" targetNamespace="{ns}" xmlns="http://schemas.xmlsoap.org/wsdl/" '
        f'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="{ns}" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema">\n'
        f'<types><xsd:schema targetNamespace="{ns}" xmlns:tns="{ns}" elementFormDefault="qualified">{"".join(types)}</xsd:schema></types>\n'
        + "\n".join(messages)
        + "\n"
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
