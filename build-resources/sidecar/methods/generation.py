"""API generation, artifacts, publishing, pickup and regeneration.

Bundle layout (for the server starter). A generation writes <data>/bundles/<generation_id>/:
  manifest.json     generation_id, api_type, api_name, bundle_name, tables, files, and for REST
                    "preview": {"argv": ["{python}", "server.py"], "cwd": "{bundle}",
                                "env": {CORVANE_DB_ENGINE, CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME,
                                        CORVANE_DB_USER, CORVANE_DB_SSLMODE},
                                "secret_env": {"CORVANE_DB_PASSWORD": "password"},
                                "port_env": "PORT", "health_path": "/health"}
                    "{python}" is the interpreter with psycopg2, "{bundle}" this folder; the starter
                    sets PORT and CORVANE_DB_PASSWORD (from the page's db_config "password"), which
                    is never written into the bundle. The server prints "listening on <port>".
  api_config.json   the endpoints the server serves (tables, columns, key, mapping, masks, policy)
  openapi.json | service.proto | service.wsdl | schema.graphql | mcp_manifest.json   by api_type
  server.py         REST only: the preview server
  README.md
and the archive <data>/bundles/<generation_id>.zip (the reply's artifact_path).
"""

import base64
import hashlib
import io
import json
import re
import shutil
import urllib.parse
import urllib.request
import uuid
import zipfile
from pathlib import Path

from .. import cloud, session
from ..bundle_files import bundles_dir
from ..engines import mysql
from ..errors import SidecarError
from ..paths import sidecar_data_dir
from ..registry import method
from . import database, history

API_TYPES = ("rest", "soap", "graphql", "grpc", "mcp")
LIB_VERSION = "1.0.0"
# The only language the bundles are written in; the page's choice is not sent with the request.
BUNDLE_LANGUAGE = "python"
TEMPLATES = Path(__file__).resolve().parent.parent / "bundles"
MAX_PICKUP_BYTES = 64 * 1024 * 1024
_SAFE_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$")


def _identifier(text, fallback="api"):
    """A name usable in proto, GraphQL and WSDL documents."""
    cleaned = re.sub(r"[^A-Za-z0-9_]", "_", text or "").strip("_") or fallback
    return cleaned if not cleaned[0].isdigit() else f"_{cleaned}"


def _camel(text):
    return "".join(p[:1].upper() + p[1:] for p in _identifier(text).split("_") if p) or "Api"


def _json_type(pg_type):
    t = (pg_type or "").lower()
    if t in ("integer", "bigint", "smallint", "int2", "int4", "int8", "serial", "bigserial", "oid"):
        return "integer"
    if t in ("numeric", "real", "double precision", "float4", "float8", "money", "decimal"):
        return "number"
    if t in ("boolean", "bool"):
        return "boolean"
    if t in ("json", "jsonb"):
        return "object"
    return "string"


def _column_json_type(type_text):
    """The document type of a column of the open connection's engine."""
    return mysql.json_type(type_text) if database.current_engine() == "mysql" else _json_type(type_text)


def _text_list(value):
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []


def _dict(value):
    return value if isinstance(value, dict) else {}


# ---- what to generate ------------------------------------------------------------------------

def _sources(params):
    """[(schema, table)] chosen by the page, in its order."""
    names = params.get("table_names")
    if isinstance(names, list) and names:
        schemas = params.get("schemas") if isinstance(params.get("schemas"), list) else []
        out = []
        for i, name in enumerate(names):
            if not isinstance(name, str) or not name:
                continue
            schema = schemas[i] if i < len(schemas) and isinstance(schemas[i], str) and schemas[i] else None
            out.append((schema or params.get("schema") or None, name))
        return out
    name = params.get("table_name")
    if isinstance(name, str) and name:
        return [(params.get("schema") or None, name)]
    return []


def _endpoint_for_table(params, schema, table, columns):
    masks_by_table = _dict(params.get("masked_columns_by_table"))
    policy_masks = _dict(_dict(params.get("abac_policy")).get("masks_by_table"))
    mapping = _dict(_dict(params.get("field_mapping_by_table")).get(table))
    selected = _text_list(_dict(params.get("selected_columns_by_table")).get(table))
    if not selected and not isinstance(params.get("table_names"), list):
        selected = _text_list(params.get("selected_columns"))
    known = [c["name"] for c in columns]
    missing = [c for c in selected if c not in known]
    if missing:
        raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "missing_columns": missing})
    chosen = [c for c in columns if not selected or c["name"] in selected]
    pk = next((c["name"] for c in columns if c.get("primary_key")), None)
    overrides = _dict(mapping.get("type_overrides"))
    renames = {k: v for k, v in _dict(mapping.get("column_renames")).items() if isinstance(v, str) and v}
    policy = _dict(params.get("mutation_policy_by_table")).get(table)
    return {
        "path": _identifier(mapping.get("endpoint_name") if isinstance(mapping.get("endpoint_name"), str) else table,
                            "items"),
        "schema": schema,
        "table": table,
        "columns": [c["name"] for c in chosen],
        "types": {c["name"]: overrides.get(c["name"]) or _column_json_type(c.get("type")) for c in chosen},
        "primary_key": pk if pk in [c["name"] for c in chosen] else None,
        "renames": renames,
        "masked": sorted(set(_text_list(masks_by_table.get(table))) | set(_text_list(policy_masks.get(table)))),
        "omitted": _text_list(_dict(params.get("omitted_columns_by_table")).get(table)),
        "filterable": _text_list(mapping.get("filterable_columns")),
        "mandatory_filters": _text_list(mapping.get("mandatory_filters")),
        "sortable": _text_list(mapping.get("sortable_columns")),
        "default_sort": mapping.get("default_sort") if isinstance(mapping.get("default_sort"), dict) else None,
        "policy": policy if policy in ("read_only", "read_write", "locked") else "read_only",
    }


def _endpoints(params):
    query = params.get("custom_query")
    sources = _sources(params)
    if isinstance(query, str) and query.strip() and not sources:
        cols, _ = database.preview(query, 0)
        if not cols:
            raise SidecarError("gen.schema_incompatible", {"reason": "the query returns no columns"})
        selected = _text_list(params.get("selected_columns"))
        chosen = [c for c in cols if not selected or c["name"] in selected]
        return [{
            "path": _identifier(params.get("endpoint_name") or "custom_query"),
            "schema": None, "table": None, "custom_query": query,
            "columns": [c["name"] for c in chosen],
            "types": {c["name"]: _column_json_type(c["type"]) for c in chosen},
            "primary_key": None, "renames": {}, "masked": [], "omitted": [], "filterable": [],
            "mandatory_filters": [], "sortable": [], "default_sort": None, "policy": "read_only",
        }]
    if not sources:
        raise SidecarError("gen.no_tables_selected", {"reason": "choose a table, several tables or a custom query"})
    found = database.run(lambda cur: database.columns_of(cur, database.list_schemas(cur)))
    out = []
    for schema, table in sources:
        if schema is None:
            # A table named without its schema: the default one ("public", or MySQL's connected
            # database) first, else the first schema that has it.
            candidates = sorted(s for s, t in found if t == table)
            default = database.default_schema()
            schema = default if default in candidates else (candidates[0] if candidates else default)
        columns = found.get((schema, table))
        if columns is None:
            raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "reason": "not found"})
        out.append(_endpoint_for_table(params, schema, table, columns))
    paths = [e["path"] for e in out]
    if len(set(paths)) != len(paths):
        raise SidecarError("gen.bundle_name_taken", {"reason": "two tables map to one endpoint name", "paths": paths})
    return out


# ---- documents -------------------------------------------------------------------------------

def _fields(e):
    return [(e["renames"].get(c, c), e["types"][c]) for c in e["columns"] if c not in e["omitted"]]


def _openapi(api_name, endpoints):
    paths, schemas = {}, {}
    for e in endpoints:
        model = _camel(e["path"])
        schemas[model] = {"type": "object",
                          "properties": {n: {"type": t} for n, t in _fields(e)}}
        ref = {"$ref": f"#/components/schemas/{model}"}
        params = [{"name": "limit", "in": "query", "schema": {"type": "integer"}},
                  {"name": "offset", "in": "query", "schema": {"type": "integer"}}]
        for column in (e["filterable"] or []):
            params.append({"name": e["renames"].get(column, column), "in": "query",
                           "required": column in e["mandatory_filters"], "schema": {"type": "string"}})
        if e["sortable"] or e["default_sort"]:
            params.append({"name": "sort", "in": "query", "schema": {"type": "string"}})
            params.append({"name": "order", "in": "query", "schema": {"type": "string", "enum": ["asc", "desc"]}})
        listing = {"type": "object", "properties": {"items": {"type": "array", "items": ref},
                                                     "count": {"type": "integer"}}}
        ops = {"get": {"summary": f"List {e['path']}", "parameters": params,
                       "responses": {"200": {"description": "OK", "content": {"application/json": {"schema": listing}}}}}}
        if e["policy"] == "read_write" and not e.get("custom_query"):
            ops["post"] = {"summary": f"Create {e['path']}",
                           "requestBody": {"content": {"application/json": {"schema": ref}}},
                           "responses": {"201": {"description": "Created"}}}
        paths[f"/{e['path']}"] = ops
        if e["primary_key"]:
            key_param = [{"name": "id", "in": "path", "required": True, "schema": {"type": "string"}}]
            item = {"get": {"summary": f"Get one {e['path']}", "parameters": key_param,
                            "responses": {"200": {"description": "OK",
                                                  "content": {"application/json": {"schema": ref}}},
                                          "404": {"description": "Not found"}}}}
            if e["policy"] == "read_write":
                for verb in ("put", "patch", "delete"):
                    item[verb] = {"parameters": key_param, "responses": {"200": {"description": "OK"}}}
            paths[f"/{e['path']}/{{id}}"] = item
    return {"openapi": "3.0.3", "info": {"title": api_name, "version": LIB_VERSION},
            "paths": paths, "components": {"schemas": schemas}}


_PROTO_TYPES = {"integer": "int64", "number": "double", "boolean": "bool", "object": "string", "string": "string"}
_GQL_TYPES = {"integer": "Int", "number": "Float", "boolean": "Boolean", "object": "String", "string": "String"}
_XSD_TYPES = {"integer": "xsd:long", "number": "xsd:double", "boolean": "xsd:boolean", "object": "xsd:string",
              "string": "xsd:string"}


def _proto(api_name, endpoints):
    service = _camel(api_name)
    lines = ['syntax = "proto3";', "", f"package {_identifier(api_name).lower()};", ""]
    rpcs = []
    for e in endpoints:
        model = _camel(e["path"])
        lines.append(f"message {model} {{")
        for i, (name, t) in enumerate(_fields(e), start=1):
            lines.append(f"  {_PROTO_TYPES[t]} {_identifier(name)} = {i};")
        lines += ["}", "", f"message List{model}Request {{", "  int32 limit = 1;", "  int32 offset = 2;", "}", "",
                  f"message List{model}Response {{", f"  repeated {model} items = 1;", "}", ""]
        rpcs.append(f"  rpc List{model}(List{model}Request) returns (List{model}Response);")
        rpcs.append(f"  rpc Stream{model}(List{model}Request) returns (stream {model});")
    lines += [f"service {service} {{"] + rpcs + ["}", ""]
    return "\n".join(lines)


def _graphql(endpoints):
    lines, queries = [], []
    for e in endpoints:
        model = _camel(e["path"])
        lines.append(f"type {model} {{")
        lines += [f"  {_identifier(n)}: {_GQL_TYPES[t]}" for n, t in _fields(e)]
        lines += ["}", ""]
        queries.append(f"  {_identifier(e['path'])}(limit: Int = 100, offset: Int = 0): [{model}!]!")
    return "\n".join(lines + ["type Query {"] + queries + ["}", ""])


def _wsdl(api_name, endpoints):
    service = _camel(api_name)
    ns = f"urn:corvane:{_identifier(api_name)}"
    types, messages, ops, bindings = [], [], [], []
    for e in endpoints:
        model = _camel(e["path"])
        fields = "".join(f'<xsd:element name="{_identifier(n)}" type="{_XSD_TYPES[t]}" minOccurs="0"/>'
                         for n, t in _fields(e))
        types.append(f'<xsd:complexType name="{model}"><xsd:sequence>{fields}</xsd:sequence></xsd:complexType>')
        types.append(f'<xsd:element name="List{model}Request"><xsd:complexType><xsd:sequence>'
                     '<xsd:element name="limit" type="xsd:int" minOccurs="0"/>'
                     '<xsd:element name="offset" type="xsd:int" minOccurs="0"/>'
                     '</xsd:sequence></xsd:complexType></xsd:element>')
        types.append(f'<xsd:element name="List{model}Response"><xsd:complexType><xsd:sequence>'
                     f'<xsd:element name="item" type="tns:{model}" minOccurs="0" maxOccurs="unbounded"/>'
                     '</xsd:sequence></xsd:complexType></xsd:element>')
        messages.append(f'<message name="List{model}Input"><part name="parameters" element="tns:List{model}Request"/></message>')
        messages.append(f'<message name="List{model}Output"><part name="parameters" element="tns:List{model}Response"/></message>')
        ops.append(f'<operation name="List{model}"><input message="tns:List{model}Input"/>'
                   f'<output message="tns:List{model}Output"/></operation>')
        bindings.append(f'<operation name="List{model}"><soap:operation soapAction="{ns}#List{model}"/>'
                        '<input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation>')
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<definitions name="{service}" targetNamespace="{ns}" xmlns="http://schemas.xmlsoap.org/wsdl/" '
        f'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="{ns}" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema">\n'
        f'<types><xsd:schema targetNamespace="{ns}">{"".join(types)}</xsd:schema></types>\n'
        + "\n".join(messages) + "\n"
        f'<portType name="{service}PortType">{"".join(ops)}</portType>\n'
        f'<binding name="{service}Binding" type="tns:{service}PortType">'
        '<soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>'
        f'{"".join(bindings)}</binding>\n'
        f'<service name="{service}"><port name="{service}Port" binding="tns:{service}Binding">'
        '<soap:address location="http://127.0.0.1:8080/soap"/></port></service>\n'
        '</definitions>\n'
    )


def _mcp_manifest(api_name, endpoints):
    tools = []
    for e in endpoints:
        tools.append({"name": f"search_{e['path']}", "description": f"Search {e['path']}",
                      "input_schema": {"type": "object", "properties": {"limit": {"type": "integer"}}}})
        if e["policy"] == "read_write":
            tools.append({"name": f"insert_{e['path']}", "description": f"Insert into {e['path']}",
                          "input_schema": {"type": "object",
                                           "properties": {n: {"type": t} for n, t in _fields(e)}}})
    return {"name": api_name, "version": LIB_VERSION, "tools": tools}


# ---- writing the bundle ----------------------------------------------------------------------

def _bundle_files(params, api_name, endpoints, cfg):
    api_type = params["api_type"]
    api_config = {"api_name": api_name, "api_type": api_type, "endpoints": endpoints,
                  "abac_policy": params.get("abac_policy"), "enable_audit": params.get("enable_audit"),
                  "enable_rollback": params.get("enable_rollback"), "db_role": params.get("db_role")}
    files = {"api_config.json": json.dumps(api_config, indent=2, sort_keys=True) + "\n"}
    if api_type == "rest":
        files["openapi.json"] = json.dumps(_openapi(api_name, endpoints), indent=2) + "\n"
        files["server.py"] = (TEMPLATES / "rest_server.py").read_text(encoding="utf-8")
    elif api_type == "grpc":
        files[f"{_identifier(api_name).lower()}.proto"] = _proto(api_name, endpoints)
    elif api_type == "soap":
        files["service.wsdl"] = _wsdl(api_name, endpoints)
    elif api_type == "graphql":
        files["schema.graphql"] = _graphql(endpoints)
    elif api_type == "mcp":
        files["mcp_manifest.json"] = json.dumps(_mcp_manifest(api_name, endpoints), indent=2) + "\n"
    files["README.md"] = (
        f"# {api_name}\n\nA {api_type.upper()} API over "
        + ", ".join(f"{e['schema']}.{e['table']}" if e["table"] else "a custom query" for e in endpoints)
        + ".\n" + ("\nRun: PORT=8080 CORVANE_DB_PASSWORD=... python3 server.py\n" if api_type == "rest" else "")
    )
    return files


def _manifest(gen_id, params, api_name, endpoints, cfg, names):
    manifest = {
        "generation_id": gen_id, "api_type": params["api_type"], "api_name": api_name,
        "bundle_name": params.get("bundle_name") or api_name, "lib_version": LIB_VERSION, "language": BUNDLE_LANGUAGE,
        "tables": [e["table"] for e in endpoints if e["table"]],
        "schemas": [e["schema"] for e in endpoints if e["table"]],
        "endpoints": [e["path"] for e in endpoints], "files": sorted(names + ["manifest.json"]),
    }
    if params["api_type"] == "rest":
        manifest["preview"] = {
            "argv": ["{python}", "server.py"], "cwd": "{bundle}",
            "env": {"CORVANE_DB_ENGINE": database.current_engine() or "postgres",
                    "CORVANE_DB_HOST": cfg.get("host", ""), "CORVANE_DB_PORT": str(cfg.get("port", "")),
                    "CORVANE_DB_NAME": cfg.get("database", ""), "CORVANE_DB_USER": cfg.get("username", ""),
                    "CORVANE_DB_SSLMODE": cfg.get("sslmode", "prefer")},
            "secret_env": {"CORVANE_DB_PASSWORD": "password"},
            "port_env": "PORT", "health_path": "/health",
        }
    return manifest


def _zip_dir(folder):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(Path(folder).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                z.write(path, path.relative_to(folder).as_posix())
    return buf.getvalue()


def _digest(files):
    h = hashlib.sha256()
    for name in sorted(files):
        h.update(name.encode() + b"\0" + files[name].encode() + b"\0")
    return h.hexdigest()


def generate(params, source="local", extra=None):
    if not isinstance(params, dict):
        raise SidecarError("gen.template_error", {"reason": "parameters must be an object"})
    api_type = params.get("api_type")
    if api_type not in API_TYPES:
        raise SidecarError("gen.template_error", {"reason": "unknown api_type", "api_type": api_type,
                                                  "supported": list(API_TYPES)})
    gen_id = str(uuid.uuid4())
    cfg = database.current_config() or {}
    inputs = {k: v for k, v in params.items() if k != "_endpoints"}
    base = {
        "generation_id": gen_id, "user_sub": None, "generator_type": api_type,
        "db_kind": database.current_kind() or "postgres",
        "created_at": history.now_iso(), "source": source, "custom_query": params.get("custom_query"),
        "selected_columns": json.dumps(params.get("selected_columns") or []),
        "endpoint_name": params.get("endpoint_name"), "bundle_name": params.get("bundle_name"),
        "selected_schemas": json.dumps([s for s, _ in _sources(params)]),  # null: looked up
        "selected_language": BUNDLE_LANGUAGE,
        "options": json.dumps(inputs, sort_keys=True),
        "inputs_hash": hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest(),
        "db_config_sanitized": json.dumps(database.sanitized(cfg)),
        "table_selections": json.dumps([t for _, t in _sources(params)]),
    }
    base.update(extra or {})
    try:
        endpoints = params["_endpoints"] if isinstance(params.get("_endpoints"), list) else _endpoints(params)
    except SidecarError as e:
        history.record(dict(base, status="error", error_code=e.code,
                            error_message=json.dumps(e.details) if e.details is not None else e.code))
        raise
    first = endpoints[0]
    api_name = params.get("bundle_name") or first["table"] or first["path"]
    files = _bundle_files(params, api_name, endpoints, cfg)
    manifest = _manifest(gen_id, params, api_name, endpoints, cfg, list(files))
    files["manifest.json"] = json.dumps(manifest, indent=2, sort_keys=True) + "\n"

    folder = bundles_dir() / gen_id
    folder.mkdir(parents=True)
    for name, content in files.items():
        (folder / name).write_text(content, encoding="utf-8")
    archive = bundles_dir() / f"{gen_id}.zip"
    data = _zip_dir(folder)
    archive.write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    history.record(dict(base, status="success", local_path=str(folder), display_name=api_name,
                        generation_hash=_digest(files), bundle_name=params.get("bundle_name") or api_name,
                        artifact_path=str(archive)), files)
    return {
        "generation_id": gen_id, "api_type": api_type, "api_name": api_name,
        "artifact_path": str(archive), "source_path": str(folder),
        "files": sorted(files), "tables": manifest["tables"], "endpoints": manifest["endpoints"],
        "columns_count": sum(len(e["columns"]) - len([c for c in e["omitted"] if c in e["columns"]])
                             for e in endpoints),
        "bundle_digest": digest, "bundle_size": len(data), "lib_version": LIB_VERSION,
        "supported_targets": [BUNDLE_LANGUAGE], "incompatible_targets": [],
    }


@method("gen.generate")
def gen_generate(params, ctx):
    return generate(params)


@method("history.regenerate")
def regenerate(params, ctx):
    gen_id = params.get("generation_id") if isinstance(params, dict) else None
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    try:
        options = json.loads(rec.get("options") or "null")
    except ValueError:
        options = None
    if not isinstance(options, dict):
        raise SidecarError("history.not_regenerable", {"generation_id": gen_id, "reason": "no stored options"})
    # Rebuild from the endpoints the bundle was made of, so no open connection is needed.
    config_path = Path(rec.get("local_path") or "") / "api_config.json"
    stored = history.generated_files(gen_id).get("api_config.json")
    text = config_path.read_text(encoding="utf-8") if config_path.is_file() else stored
    if text:
        options = dict(options, _endpoints=json.loads(text)["endpoints"])
    kind = rec.get("db_kind") or database.current_kind() or "postgres"
    reply = generate(options, source=rec.get("source") or "local", extra={"regenerated_from": gen_id, "db_kind": kind})
    return dict(reply, new_generation_id=reply["generation_id"], previous_generation_id=gen_id)


# ---- artifacts -------------------------------------------------------------------------------

def _artifact_bytes(path):
    if not isinstance(path, str) or not path:
        raise SidecarError("gen.artifact_not_found", {"artifact_path": path})
    p = Path(path)
    if p.is_dir():
        return _zip_dir(p), p.name + ".zip"
    try:
        return p.read_bytes(), p.name
    except FileNotFoundError:
        raise SidecarError("gen.artifact_not_found", {"artifact_path": path}) from None
    except OSError as e:
        raise SidecarError("gen.artifact_unreadable", {"artifact_path": path, "message": str(e)}) from None


@method("gen.read_artifact_zip")
def read_artifact_zip(params, ctx):
    data, name = _artifact_bytes(params.get("artifact_path") if isinstance(params, dict) else None)
    return {"zip_base64": base64.b64encode(data).decode("ascii"), "size": len(data), "file_name": name}


@method("gen.save_artifact")
def save_artifact(params, ctx):
    params = params if isinstance(params, dict) else {}
    data, name = _artifact_bytes(params.get("artifact_path"))
    dest = params.get("destination")
    if not isinstance(dest, str) or not dest:
        raise SidecarError("gen.invalid_destination", {"destination": dest})
    target = Path(dest)
    if target.is_dir():
        target = target / name
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    except OSError as e:
        raise SidecarError("gen.save_failed", {"destination": dest, "message": str(e)}) from None
    return {"saved_path": str(target), "size": len(data)}


@method("gen.publish")
def publish(params, ctx):
    params = params if isinstance(params, dict) else {}
    gen_id = params.get("generation_id")
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    cloud.base_url()  # "velloc.not_configured" before anything is read or sent
    jwt, _ = session.current_jwt()
    if jwt is None:
        raise SidecarError("auth.not_signed_in")
    data, _ = _artifact_bytes(rec.get("artifact_path") or rec.get("local_path"))
    body = {"generation_id": gen_id, "bundle_name": params.get("bundle_name"), "api_type": params.get("api_type"),
            "user_sub": params.get("user_sub"), "archive": base64.b64encode(data).decode("ascii")}
    reply = cloud.call("POST", "/api/generations/publish", body, jwt=jwt)
    cloud_id = reply.get("generation_id") if isinstance(reply, dict) else None
    history.record(dict(rec, published=True, cloud_generation_id=cloud_id or gen_id,
                        cloud_s3_key=reply.get("s3_key") if isinstance(reply, dict) else None))
    return {"published": True, "generation_id": gen_id, "cloud": reply}


def _extract(data, folder):
    """Unpacks a zip archive into `folder`, refusing members that would land outside it."""
    root = folder.resolve()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        total = 0
        for info in z.infolist():
            target = (root / info.filename).resolve()
            if target != root and root not in target.parents:
                raise SidecarError("gen.pickup_failed", {"reason": "archive member outside the bundle",
                                                         "member": info.filename})
            total += info.file_size
            if total > MAX_PICKUP_BYTES:
                raise SidecarError("gen.pickup_failed", {"reason": "archive too large"})
        for info in z.infolist():
            if info.is_dir():
                continue
            target = (root / info.filename).resolve()
            target.parent.mkdir(parents=True, exist_ok=True)
            with z.open(info) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst)


@method("gen.pickup")
def pickup(params, ctx):
    params = params if isinstance(params, dict) else {}
    url, gen_id, api_type = params.get("download_url"), params.get("generation_id"), params.get("type")
    if not isinstance(gen_id, str) or not _SAFE_ID.match(gen_id):
        raise SidecarError("gen.pickup_failed", {"reason": "invalid generation id", "generation_id": gen_id})
    scheme = urllib.parse.urlsplit(url).scheme if isinstance(url, str) else ""
    if scheme not in ("http", "https"):
        raise SidecarError("gen.pickup_failed", {"reason": "the download URL must be http or https"})
    try:
        with urllib.request.urlopen(url, timeout=60) as resp:
            data = resp.read(MAX_PICKUP_BYTES + 1)
    except OSError as e:
        raise SidecarError("gen.pickup_failed", {"reason": "download failed", "message": str(e)}) from None
    if len(data) > MAX_PICKUP_BYTES:
        raise SidecarError("gen.pickup_failed", {"reason": "archive too large"})
    folder = sidecar_data_dir() / "pickups" / gen_id
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    try:
        _extract(data, folder)
    except zipfile.BadZipFile:
        raise SidecarError("gen.pickup_failed", {"reason": "the download is not a zip archive"}) from None
    archive = folder.parent / f"{gen_id}.zip"
    archive.write_bytes(data)
    manifest = {}
    for name in ("manifest.json", "pickup_manifest.json"):
        if (folder / name).is_file():
            try:
                manifest = json.loads((folder / name).read_text(encoding="utf-8"))
            except ValueError:
                manifest = {}
            break
    tables = manifest.get("tables") if isinstance(manifest.get("tables"), list) else []
    table_name = tables[0] if tables and isinstance(tables[0], str) else manifest.get("bundle_name")
    api_type = api_type if isinstance(api_type, str) and api_type else manifest.get("api_type") or "rest"
    now = history.now_iso()
    history.record({
        "generation_id": gen_id, "cloud_generation_id": gen_id, "generator_type": api_type, "status": "success",
        "created_at": now, "picked_up_at": now, "source": "cloud-pickup", "local_path": str(folder),
        "bundle_name": manifest.get("bundle_name"), "display_name": manifest.get("bundle_name") or table_name,
        "table_selections": json.dumps(tables), "artifact_path": str(archive),
    })
    return {"generation_id": gen_id, "api_type": api_type, "table_name": table_name,
            "artifact_path": str(archive), "pickup_dir": str(folder), "db_hint": None}
